#include "run/report.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "dos/names.h"
#include "dos/sys.h"
#include "run/run.h"

namespace report {
namespace {

using run_log::Day;
using run_log::Kind;

// ---- The texts the report writes ------------------------------------------------

constexpr std::string_view title_head = "VORKEN report of ";  // + log + title_from + since + title_to + until
constexpr std::string_view title_from = ", ";
constexpr std::string_view title_to = " to ";
constexpr std::string_view total_label = "total     ";
constexpr std::string_view day_label = "day       ";
constexpr std::string_view reasons_head = "\nStops by exit status and reason\n";
constexpr std::string_view files_head = "\nThe files most asked for\n";
constexpr std::string_view senders_head = "\nThe busiest requesters\n";
constexpr std::string_view past_cap_tail = "  (names past the first 100000, together)\n";
constexpr std::string_view stops_head = "\nEvery stop, with its reason\n";
constexpr std::string_view none_line = "  none\n";
constexpr std::string_view undated = "(not dated)             ";
constexpr std::string_view times_head = "  and as often again, ";  // + n + times_tail + last
constexpr std::string_view unreadable_head = "\nLines that are no line of the run log: ";
constexpr std::string_view too_long_line = "(longer than any line of the run log)";
constexpr std::string_view notes_head = "\nLines of the run's own not summed here (warnings, the mailbox's locks): ";

constexpr std::string_view usage_error = "VORKEN: --report: ";  // + what + "\n"
constexpr std::string_view usage_hint =
    "Usage: vorken --report [--log FILE] [--since DAY] [--until DAY] [--csv] [--svg FILE]\n"
    "A DAY is YYYY-MM-DD, today, yesterday or -N (N days before today).\n";
constexpr std::string_view cant_read = "VORKEN: --report: can't read the run log '";  // + name + "': " + why
constexpr std::string_view cant_write = "VORKEN: --report: can't write '";            // + name + "': " + why

constexpr int status_done = 0;
constexpr int status_failed = 255;

// What the report holds of a log of any size: so many distinct names for
// the lists, so many unreadable lines named, so long a line.
constexpr std::size_t names_kept = 100000;
constexpr std::size_t name_words = 32;  // 256 bytes of a name counted; a longer one is counted by its start
constexpr std::size_t unreadable_named = 20;
constexpr std::size_t line_max = 64 * 1024;
constexpr std::size_t block_size = 128 * 1024;  // read at a time: it stays in the cache while it is read
constexpr std::size_t page_size = 4096;
constexpr std::size_t unreadable_shown = 100;  // characters of such a line shown
constexpr int top = 10;
constexpr int default_days = 7;

// ---- Days ----------------------------------------------------------------------

std::chrono::sys_days to_sys(Day day) {
  return std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(day / 10000),
                                                           std::chrono::month(static_cast<unsigned>(day / 100 % 100)),
                                                           std::chrono::day(static_cast<unsigned>(day % 100))));
}

Day from_sys(std::chrono::sys_days days) {
  const std::chrono::year_month_day date(days);
  return static_cast<int>(date.year()) * 10000 + static_cast<int>(static_cast<unsigned>(date.month())) * 100 +
         static_cast<int>(static_cast<unsigned>(date.day()));
}

Day plus_days(Day day, int n) { return from_sys(to_sys(day) + std::chrono::days(n)); }

// Today in local time, as the run's time stamps have it.
Day today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 19700101;
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

std::string day_text(Day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DD, today, yesterday, or -N: 0 where it is none of them.
Day read_day(std::string_view text, Day now) {
  if (text == "today") return now;
  if (text == "yesterday") return plus_days(now, -1);
  if (text.size() > 1 && text[0] == '-' && all_digits(text.substr(1)))
    return plus_days(now, -std::stoi(std::string(text.substr(1))));
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
      !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
    return 0;
  const int y = std::stoi(std::string(text.substr(0, 4))), m = std::stoi(std::string(text.substr(5, 2))),
            d = std::stoi(std::string(text.substr(8, 2)));
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  return date.ok() ? y * 10000 + m * 100 + d : 0;
}

// ---- Summing the lines ---------------------------------------------------------

DayCounts* counts_of(Tally& t, Day day) {
  if (day < t.since || day > t.until) return nullptr;
  return &t.days[day];
}

// A run is counted on its day once the log dates it: at its first request,
// or at the line that ends its stop.
void date_run(Tally& t, Day day, std::string_view stamp) {
  t.run_day = day;
  t.run_stamp.assign(stamp);
  t.today = counts_of(t, day);
  if (!t.run_counted && t.today) ++t.today->runs;
  t.run_counted = true;
}

void begin_run(Tally& t) {
  t.in_run = true;
  t.run_counted = false;
  t.run_stamp.clear();
  t.run_line.clear();
  t.run_day = 0;
  t.today = nullptr;
}

// A run whose next one began without a line of its end was killed, or the
// power failed.
void cut_run(Tally& t) {
  if (t.in_run && t.today) ++t.today->unfinished;
  t.in_run = false;
}

void stop_begins(Tally& t, std::string_view what) {
  if (!t.in_run) begin_run(t);
  if (!t.in_stop || what.substr(0, 8) == "PELDRAN:") t.stop_what.assign(what);
  t.in_stop = true;
}

// The stop is whole: dated by its own line, or by its run's requests, or not
// at all (a log written before stops were dated).
void commit_stop(Tally& t) {
  if (t.stop_has_date) date_run(t, t.stop_day, t.stop_stamp);
  const int status = t.stop_status >= 0 ? t.stop_status : run_log::status_of_reason(t.stop_reason);
  const bool dated = t.run_day != 0;
  if (!dated || (t.run_day >= t.since && t.run_day <= t.until)) {
    if (DayCounts* c = t.today) {
      ++(status == 1 ? c->stops_1 : status == 254 ? c->stops_254 : c->stops_255);
      ++t.stop_reasons[{t.run_day, std::to_string(status) + "  " + std::string(run_log::reason_of(t.stop_reason))}];
    }
    const std::string when = dated ? t.run_stamp : std::string();
    if (!t.stops.empty() && t.stops.back().status == status && t.stops.back().what == t.stop_what &&
        t.stops.back().reason == t.stop_reason) {
      ++t.stops.back().times;
      t.stops.back().last = when;
    } else {
      t.stops.push_back({when, when, 1, status, t.stop_what, t.stop_reason});
    }
  }
  t.in_stop = t.stop_has_reason = t.stop_has_date = false;
  t.stop_what.clear();
  t.stop_reason.clear();
  t.stop_status = -1;
  t.in_run = false;
}

void name_unreadable(Tally& t, std::string_view line) {
  ++t.unreadable;
  if (t.unreadable_named.size() >= unreadable_named) return;
  std::string shown = "  line " + std::to_string(t.lines) + ": ";
  for (char c : line.substr(0, unreadable_shown)) shown += c >= ' ' && c != '\x7f' ? c : '?';
  t.unreadable_named.push_back(shown + "\n");
}

void request(Tally& t, const run_log::Line& line) {
  if (!t.in_run || (t.run_stamp != line.stamp && !t.run_stamp.empty())) {
    cut_run(t);
    begin_run(t);
  }
  if (t.run_stamp.empty()) date_run(t, line.day, line.stamp);
  if (t.today) ++t.today->requests;
}

// A "can't open" line is the apology of its request only where no other
// outcome follows it: the footer that cannot be served is logged the same
// way, before its reply's own outcome (and after the line of a message of too
// many requests). So it is counted once the request's lines are over.
void settle_apology(Tally& t) {
  if (t.pending_apology != nullptr) ++t.pending_apology->cant_open;
  t.pending_apology = nullptr;
}

void outcome(Tally& t, const run_log::Line& line, std::string_view text) {
  DayCounts* c = t.today;
  const bool footer = line.kind == Kind::cant_open && t.after_message_limit;
  t.after_message_limit = false;
  if (line.kind == Kind::wants || line.kind == Kind::message_limit)
    settle_apology(t);
  else if (!footer)
    t.pending_apology = nullptr;
  if (c == nullptr || footer) return;
  switch (line.kind) {
    case Kind::wants:
      count(t.files, line.name, text);
      count(t.senders, line.sender, text);
      break;
    case Kind::sent:
      ++c->sent;
      c->bytes += line.number;
      break;
    case Kind::listed: ++c->listings; break;
    case Kind::cant_open: t.pending_apology = c; break;
    case Kind::too_large: ++c->too_large; break;
    case Kind::no_room: ++c->no_room; break;
    case Kind::changed: ++c->changed; break;
    case Kind::over_limit: ++c->over_limit; break;
    case Kind::message_limit:
      ++c->message_limit;
      t.after_message_limit = true;
      break;
    case Kind::help: ++c->helps; break;
    default: break;
  }
}

// ---- Writing the report ------------------------------------------------------------

// A count right-aligned in its column; one too wide for it still stands
// apart from the count before it.
void cell(std::string& out, long long n, int width) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%*lld", width, n);
  if (length >= width && text[0] != ' ') out += ' ';
  out += text;
}

// The counts of a day, in the order of the table and the CSV: the label
// in each, and whether the text table shows it (the CSV has every one).
struct Column {
  std::string_view label;
  std::string_view csv_label;
  long long DayCounts::*count;  // null: the sum of others
  bool shown;
};
constexpr Column columns[] = {{"requests", "requests", &DayCounts::requests, true},
                              {"sent", "files sent", &DayCounts::sent, true},
                              {"bytes", "bytes sent", &DayCounts::bytes, true},
                              {"listed", "listings", &DayCounts::listings, true},
                              {"help", "help sent", &DayCounts::helps, true},
                              {"", "apologies", nullptr, false},
                              {"not found", "not found", &DayCounts::cant_open, true},
                              {"too large", "too large", &DayCounts::too_large, true},
                              {"no room", "no room", &DayCounts::no_room, true},
                              {"changed", "changed", &DayCounts::changed, true},
                              {"over limit", "over limit", &DayCounts::over_limit, true},
                              {"msg limit", "message limit", &DayCounts::message_limit, true},
                              {"runs", "runs", &DayCounts::runs, true},
                              {"cut", "runs cut", &DayCounts::unfinished, true},
                              {"", "stops", nullptr, false},
                              {"st1", "stops status 1", &DayCounts::stops_1, true},
                              {"st254", "stops status 254", &DayCounts::stops_254, true},
                              {"st255", "stops status 255", &DayCounts::stops_255, true}};
constexpr int bytes_width = 12;

long long value_of(const Column& column, const DayCounts& c) {
  if (column.count != nullptr) return c.*column.count;
  return column.csv_label == "stops" ? c.stops() : c.apologies();
}

int width_of(const Column& c) {
  return std::max(bytes_width * (c.count == &DayCounts::bytes), static_cast<int>(c.label.size()) + 2);
}

void head(std::string& out) {
  out += day_label;
  for (const Column& c : columns) {
    if (!c.shown) continue;
    out += std::string(static_cast<std::size_t>(width_of(c)) - c.label.size(), ' ');
    out += c.label;
  }
  out += "\n";
}

void row(std::string& out, const DayCounts& c) {
  for (const Column& column : columns)
    if (column.shown) cell(out, value_of(column, c), width_of(column));
  out += "\n";
}

DayCounts total_of(const Tally& t) {
  DayCounts sum;
  for (const auto& [day, c] : t.days)
    for (const Column& column : columns)
      if (column.count != nullptr) sum.*column.count += c.*column.count;
  return sum;
}

// The ten largest counts, the larger first, names in order among equals.
void top_ten(std::string& out, const Counter& counter) {
  std::vector<std::pair<long long, std::string_view>> best;
  for (const Counter::Slot& slot : counter.slots) {
    if (slot.count == 0) continue;
    best.emplace_back(-static_cast<long long>(slot.count),
                      std::string_view(reinterpret_cast<const char*>(counter.names.data() + slot.at), slot.size));
    std::sort(best.begin(), best.end());
    if (best.size() > top) best.pop_back();
  }
  if (best.empty()) out += none_line;
  for (const auto& [n, name] : best) {
    cell(out, -n, 9);
    out += "  ";
    out += name;
    out += "\n";
  }
  if (counter.past_cap > 0) {
    cell(out, counter.past_cap, 9);
    out += past_cap_tail;
  }
}

void stop_list(std::string& out, const Tally& t) {
  if (t.stops.empty()) out += none_line;
  for (const StopEntry& s : t.stops) {
    out += "  ";
    out += s.first.empty() ? undated : s.first;
    out += "  status " + std::to_string(s.status) + "  " + s.what + "\n";
    out += "  " + std::string(undated.size(), ' ') + "  " + std::string(10, ' ') + s.reason + "\n";
    if (s.times > 1)
      out += std::string(times_head) + std::to_string(s.times - 1) + " times, the last " +
             (s.last.empty() ? "not dated" : s.last) + "\n";
  }
}

// ---- The chart --------------------------------------------------------------------

constexpr int chart_height = 240;  // of the bars' area
// Above the bars, room for the title, the legend and the marks of stops.
constexpr int chart_left = 60, chart_top = 72, chart_bottom = 70;

std::string number(double n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", n);
  return text;
}

// ---- Reading the log -------------------------------------------------------------

struct Arguments {
  std::string log;
  bool log_given = false;
  Day since = 0, until = 0;
  bool csv = false;
  std::string svg;
};

bool fail(std::string_view what) {
  std::string text = std::string(usage_error) + std::string(what) + "\n" + std::string(usage_hint);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return false;
}

bool read_arguments(int argc, const char* const* argv, Arguments& a) {
  const Day now = today();
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--report") continue;
    if (arg == "--csv") {
      a.csv = true;
      continue;
    }
    const bool takes_value = arg == "--log" || arg == "--since" || arg == "--until" || arg == "--svg";
    if (!takes_value) return fail("unknown argument '" + std::string(arg) + "'");
    if (i + 1 >= argc || argv[i + 1] == nullptr) return fail(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--log") {
      a.log = value;
      a.log_given = true;
    } else if (arg == "--svg") {
      a.svg = value;
    } else {
      Day& day = arg == "--since" ? a.since : a.until;
      day = read_day(value, now);
      if (day == 0) return fail("'" + std::string(value) + "' is no day");
    }
  }
  if (a.until == 0) a.until = a.since != 0 && a.since > now ? a.since : now;
  if (a.since == 0) a.since = plus_days(a.until, 1 - default_days);
  if (a.since > a.until) return fail("--since " + day_text(a.since) + " is after --until " + day_text(a.until));
  return true;
}

bool say_failure(std::string_view head, std::string_view name) {
  std::string text = std::string(head) + std::string(name) + "': " + std::strerror(errno) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return false;
}

// Two of a request's five lines are empty, and the requests of a run all
// bear its one time stamp: where `rest` begins with one of those, whole with
// its line end, it is summed without a search for its end and without
// reading it again. Returns the bytes summed, 0 for any other line.
std::size_t skip_known_line(Tally& t, std::string_view rest) {
  if (t.stop_has_reason) return 0;
  if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
    ++t.lines;
    return 2;
  }
  const std::size_t n = t.run_line.size();
  if (n == 0 || !t.in_run || t.in_stop || rest.size() < n + 2 || rest[n] != '\r' || rest[n + 1] != '\n' ||
      !run_log::same_bytes(rest.data(), t.run_line.data(), n))
    return 0;
  ++t.lines;
  if (t.today) ++t.today->requests;
  return n + 2;
}

void add_whole_line(Tally& t, std::string_view line, bool too_long) {
  if (!too_long) return add_line(t, line);
  ++t.lines;
  name_unreadable(t, too_long_line);
}

// The log is read a megabyte at a time; a line that straddles two blocks is
// joined in `carry`, which holds at most line_max bytes: no line the run
// writes is that long.
bool sum_log(int fd, Tally& t) {
  // The host copies into a page-aligned buffer at its full speed.
  std::vector<char> space(block_size + page_size);
  char* const block = space.data() + (page_size - reinterpret_cast<std::uintptr_t>(space.data()) % page_size);
  std::string carry;
  bool carry_too_long = false;
  for (;;) {
    const ssize_t got = dos::sys::read(fd, block, block_size);
    if (got < 0) return false;
    if (got == 0) break;
    const char* at = block;
    const char* end = at + got;
    while (at < end) {
      if (carry.empty()) {
        if (const std::size_t known = skip_known_line(t, std::string_view(at, static_cast<std::size_t>(end - at)))) {
          at += known;
          continue;
        }
      }
      const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* line_end = lf ? lf : end;
      if (carry.empty() && !carry_too_long && lf && static_cast<std::size_t>(line_end - at) <= line_max) {
        add_line(t, std::string_view(at, static_cast<std::size_t>(line_end - at)));
      } else {
        const std::size_t room = line_max - std::min(line_max, carry.size());
        const std::size_t piece = static_cast<std::size_t>(line_end - at);
        carry.append(at, std::min(room, piece));
        carry_too_long = carry_too_long || piece > room;
        if (lf) {
          add_whole_line(t, carry, carry_too_long);
          carry.clear();
          carry_too_long = false;
        }
      }
      at = lf ? lf + 1 : end;
    }
  }
  if (!carry.empty() || carry_too_long) add_whole_line(t, carry, carry_too_long);
  finish(t);
  return true;
}

bool write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

bool write_chart(const std::string& name, const std::string& chart) {
  const int fd = dos::sys::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return say_failure(cant_write, name);
  std::size_t done = 0;
  while (done < chart.size()) {
    const ssize_t put = dos::sys::write(fd, chart.data() + done, chart.size() - done);
    if (put <= 0) {
      dos::sys::close(fd);
      return say_failure(cant_write, name);
    }
    done += static_cast<std::size_t>(put);
  }
  if (dos::sys::close(fd) != 0) return say_failure(cant_write, name);
  return true;
}

}  // namespace

// A slot of a table of `slots` (a power of two): the top bits of the hash
// times the golden ratio.
inline std::size_t index_of(std::uint32_t hash, std::size_t slots) {
  return static_cast<std::size_t>((hash * 0x9e3779b9u) >> (32 - std::countr_zero(slots)));
}

// Letters a to z in capitals, eight bytes at a time; bytes from 0x80 up
// stay as they are.
inline std::uint64_t capitals(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const std::uint64_t low7 = w & ~high;
  const std::uint64_t from_a = low7 + (0x80 - 'a') * ones, past_z = low7 + (0x80 - 'z' - 1) * ones;
  const std::uint64_t letters = from_a & ~past_z & ~w & high;
  return w - (letters >> 2);
}

// Word i of the first `size` bytes of `name`, padded with zeros. Words are
// loaded as words (a copy of bytes into the key would stall the loads that
// read it back); a last part word is loaded whole from the line around the
// name, `within`, and cut to its bytes, so that no loop over them
// mispredicts.
inline std::uint64_t word_of(std::string_view name, std::size_t size, std::size_t i, std::string_view within) {
  std::uint64_t w = 0;
  const std::size_t rest = size - 8 * i;
  const char* at = name.data() + 8 * i;
  if (rest >= 8) {
    std::memcpy(&w, at, 8);
  } else if (at + 8 <= within.data() + within.size()) {
    std::memcpy(&w, at, 8);
    w &= (std::uint64_t(1) << (8 * rest)) - 1;
  } else if (at + rest >= within.data() + 8) {
    std::memcpy(&w, at + rest - 8, 8);
    w >>= 8 * (8 - rest);
  } else {
    for (std::size_t j = 0; j < rest; ++j)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[j])) << (8 * j);
  }
  return w;
}

// Compared in place: a call of memcmp (what std::equal of words becomes)
// for the two or three words of a name cost more than the comparison.
inline bool same_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void count(Counter& c, std::string_view name, std::string_view within) {
  // The name is folded and hashed eight bytes at a time into a key padded
  // with zeros. Each word is multiplied on its own and the products summed,
  // so that the multiplications of a name's words overlap rather than wait
  // each for the one before; the words' places count through the factors.
  constexpr std::uint64_t factors[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                                        0xd6e8feb86659fd93ull};
  std::uint64_t key[name_words];
  const std::size_t size = std::min(name.size(), name_words * 8), words = (size + 7) / 8;
  std::uint64_t hash = size;
  for (std::size_t i = 0; i < words; ++i) {
    key[i] = capitals(word_of(name, size, i, within));
    hash += (key[i] ^ (key[i] >> 31)) * factors[i % 4];
  }
  hash = (hash ^ (hash >> 29)) * 0x9e3779b97f4a7c15ull;
  const std::uint32_t hash32 = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  if (c.slots.empty()) c.slots.resize(1024);
  for (;;) {
    const std::size_t mask = c.slots.size() - 1;
    for (std::size_t i = index_of(hash32, c.slots.size());; i = (i + 1) & mask) {
      Counter::Slot& slot = c.slots[i];
      if (slot.count == 0) {
        if (c.used >= names_kept) {
          ++c.past_cap;
          return;
        }
        if (2 * (c.used + 1) > c.slots.size()) break;  // grow first
        slot.hash = hash32;
        slot.at = static_cast<std::uint32_t>(c.names.size());
        slot.size = static_cast<std::uint16_t>(size & 0xffff);
        slot.count = 1;
        c.names.insert(c.names.end(), key, key + words);
        ++c.used;
        return;
      }
      if (slot.hash == hash32 && slot.size == size && same_words(key, c.names.data() + slot.at, words)) {
        ++slot.count;
        return;
      }
    }
    std::vector<Counter::Slot> old(c.slots.size() * 2);
    old.swap(c.slots);
    for (const Counter::Slot& slot : old) {
      if (slot.count == 0) continue;
      std::size_t i = index_of(slot.hash, c.slots.size());
      while (c.slots[i].count != 0) i = (i + 1) & (c.slots.size() - 1);
      c.slots[i] = slot;
    }
  }
}

void add_line(Tally& t, std::string_view line) {
  ++t.lines;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\x1a')) line.remove_suffix(1);
  // Two of a request's five lines are empty, and the requests of a run all
  // bear its one time stamp: both are summed without reading them again.
  if (line.empty() && !t.stop_has_reason) return;
  if (t.in_run && !t.in_stop && line.size() == t.run_line.size() && !line.empty() &&
      run_log::same_bytes(line.data(), t.run_line.data(), line.size())) {
    if (t.today) ++t.today->requests;
    return;
  }
  const run_log::Line read = run_log::read_line(line);
  if (read.kind == Kind::accepted) t.run_line.assign(line);
  // A stop ends with the line that dates it and its reason; a log written
  // before stops were dated ends it with the reason alone.
  if (t.stop_has_reason && read.kind != Kind::ended) commit_stop(t);
  switch (read.kind) {
    case Kind::blank: break;
    case Kind::accepted:
      if (t.in_stop) commit_stop(t);
      request(t, read);
      break;
    case Kind::all_processed:
      settle_apology(t);
      t.in_run = false;
      break;
    case Kind::stop:
      settle_apology(t);
      stop_begins(t, line);
      break;
    case Kind::corrupted:
      settle_apology(t);
      stop_begins(t, "Corrupted input file");
      break;
    case Kind::reason:
      if (!t.in_stop) stop_begins(t, "");
      t.stop_reason.assign(line);
      t.stop_has_reason = true;
      if (t.stop_has_date) commit_stop(t);
      break;
    case Kind::ended:
      if (!t.in_stop) stop_begins(t, "");
      t.stop_status = static_cast<int>(read.number);
      t.stop_day = read.day;
      t.stop_stamp.assign(read.stamp);
      t.stop_has_date = true;
      if (t.stop_has_reason) commit_stop(t);
      break;
    case Kind::note:
      ++t.notes;
      if (line.find("a run stopped before its replies were safe") != std::string_view::npos) {
        cut_run(t);
        begin_run(t);
      }
      break;
    case Kind::text:
      if (!t.in_stop) name_unreadable(t, line);
      break;
    case Kind::garbled: name_unreadable(t, line); break;
    default: outcome(t, read, line);
  }
}

void finish(Tally& t) {
  settle_apology(t);
  if (t.in_stop) commit_stop(t);
}

std::string text(const Tally& t, std::string_view log_name) {
  std::string out = std::string(title_head) + std::string(log_name) + std::string(title_from) + day_text(t.since) +
                    std::string(title_to) + day_text(t.until) + "\n\n";
  head(out);
  for (const auto& [day, c] : t.days) {
    out += day_text(day);
    row(out, c);
  }
  out += total_label;
  row(out, total_of(t));
  out += reasons_head;
  if (t.stop_reasons.empty()) out += none_line;
  for (const auto& [key, n] : t.stop_reasons) {
    out += "  " + day_text(key.first);
    cell(out, n, 5);
    out += " x status " + key.second + "\n";
  }
  out += files_head;
  top_ten(out, t.files);
  out += senders_head;
  top_ten(out, t.senders);
  out += stops_head;
  stop_list(out, t);
  out += std::string(unreadable_head) + std::to_string(t.unreadable) + "\n";
  for (const std::string& named : t.unreadable_named) out += named;
  out += std::string(notes_head) + std::to_string(t.notes) + "\n";
  return out;
}

std::string csv(const Tally& t) {
  std::string out = "day";
  for (const Column& column : columns) out += "," + std::string(column.csv_label);
  out += "\r\n";
  for (const auto& [day, c] : t.days) {
    out += day_text(day);
    for (const Column& column : columns) out += "," + std::to_string(value_of(column, c));
    out += "\r\n";
  }
  return out;
}

// Requests as bars, the apologies the lower part of each, a stop as a red
// mark above its day's bar with the count; one day a column.
std::string svg(const Tally& t) {
  long long most = 1;
  for (const auto& [day, c] : t.days) most = std::max(most, c.requests);
  const int bars = static_cast<int>(t.days.size());
  const int column = std::max(6, std::min(48, 720 / std::max(1, bars)));
  const int width = chart_left + bars * column + 20, height = chart_top + chart_height + chart_bottom;
  const double scale = static_cast<double>(chart_height) / static_cast<double>(most);
  const int base = chart_top + chart_height;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out += "<title>VORKEN: requests per day, " + day_text(t.since) + " to " + day_text(t.until) + "</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += "<text x=\"" + std::to_string(chart_left) + "\" y=\"20\" font-size=\"14\">Requests per day, " +
         day_text(t.since) + " to " + day_text(t.until) + "</text>\n";
  out += "<text x=\"" + std::to_string(chart_left) +
         "\" y=\"38\"><tspan fill=\"#4a7ab5\">&#9632; answered</tspan><tspan dx=\"14\" fill=\"#d9822b\">&#9632; "
         "apologies</tspan><tspan dx=\"14\" fill=\"#c0392b\">&#9650; stops</tspan></text>\n";
  // The scale: the axis, the largest count at its top.
  out += "<line x1=\"" + std::to_string(chart_left - 4) + "\" y1=\"" + std::to_string(chart_top) + "\" x2=\"" +
         std::to_string(chart_left - 4) + "\" y2=\"" + std::to_string(base) + "\" stroke=\"black\"/>\n";
  out += "<text x=\"" + std::to_string(chart_left - 8) + "\" y=\"" + std::to_string(chart_top + 4) +
         "\" text-anchor=\"end\">" + std::to_string(most) + "</text>\n";
  out += "<text x=\"" + std::to_string(chart_left - 8) + "\" y=\"" + std::to_string(base) +
         "\" text-anchor=\"end\">0</text>\n";
  int i = 0;
  for (const auto& [day, c] : t.days) {
    const double x = chart_left + i * column + 1, w = column - 2;
    const double all = static_cast<double>(c.requests) * scale;
    const double sorry = static_cast<double>(std::min(c.apologies(), c.requests)) * scale;
    out += "<g><title>" + day_text(day) + ": " + std::to_string(c.requests) + " requests, " +
           std::to_string(c.apologies()) + " apologies, " + std::to_string(c.stops()) + " stops</title>\n";
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(base - all) + "\" width=\"" + number(w) + "\" height=\"" +
           number(all - sorry) + "\" fill=\"#4a7ab5\"/>\n";
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(base - sorry) + "\" width=\"" + number(w) + "\" height=\"" +
           number(sorry) + "\" fill=\"#d9822b\"/>\n";
    if (c.stops() > 0) {
      const double mx = x + w / 2, my = base - all - 6;
      out += "<path d=\"M" + number(mx - 5) + " " + number(my) + " L" + number(mx + 5) + " " + number(my) + " L" +
             number(mx) + " " + number(my - 9) + " Z\" fill=\"#c0392b\"/>\n";
      out += "<text x=\"" + number(mx) + "\" y=\"" + number(my - 12) + "\" text-anchor=\"middle\" fill=\"#c0392b\">" +
             std::to_string(c.stops()) + "</text>\n";
    }
    // The day under its bar, written upwards so that any span fits.
    const double lx = x + w / 2 + 4, ly = base + 8;
    out += "<text x=\"" + number(lx) + "\" y=\"" + number(ly) + "\" transform=\"rotate(-90 " + number(lx) + " " +
           number(ly) + ")\" text-anchor=\"end\" font-size=\"10\">" + day_text(day).substr(5) + "</text>\n</g>\n";
    ++i;
  }
  out += "</svg>\n";
  return out;
}

int run_report(int argc, const char* const* argv) {
  Arguments a;
  if (!read_arguments(argc, argv, a)) return status_failed;
  // The run log as a run finds it: in any letter case, in the current directory.
  std::string path = a.log;
  if (!a.log_given && !dos::host_path(run_log_name, path)) path = std::string(run_log_name);
  const std::string shown = a.log_given ? a.log : std::string(run_log_name);
  const int fd = dos::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_failure(cant_read, shown);
    return status_failed;
  }
  Tally t;
  t.since = a.since;
  t.until = a.until;
  for (Day day = a.since; day <= a.until; day = plus_days(day, 1)) t.days[day];
  const bool read = sum_log(fd, t);
  const int read_error = errno;
  dos::sys::close(fd);
  if (!read) {
    errno = read_error;
    say_failure(cant_read, shown);
    return status_failed;
  }
  if (!a.svg.empty() && !write_chart(a.svg, svg(t))) return status_failed;
  return write_out(a.csv ? csv(t) : text(t, shown)) ? status_done : status_failed;
}

}  // namespace report
