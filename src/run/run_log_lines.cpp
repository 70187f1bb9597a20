#include "run/run_log_lines.h"

#include <chrono>
#include <cstring>

namespace run_log {
namespace {

// ---- The run's lines as the report finds them ----------------------------------

constexpr std::string_view accepted_head = " Request accepted on ";  // + stamp
constexpr std::string_view wants_middle = " wants file: ";           // " SENDER ROUTE" + this + name + " "
constexpr std::string_view file_head = " File: ";                    // + name + one of the two below
constexpr std::string_view sent_middle = " sucessfully processed ";  // + bytes + sent_tail
constexpr std::string_view sent_tail = " bytes ";
constexpr std::string_view listed_middle = " listed ";  // + shown + " of " + all + listed_tail
constexpr std::string_view listed_tail = " entries ";
constexpr std::string_view error_head = " PELDRAN: ERROR: ";
constexpr std::string_view cant_open_head = "can't open '";
constexpr std::string_view too_large_head = "too large to send '";
constexpr std::string_view changed_tail = "' changed while it was sent";
constexpr std::string_view no_room_head = "no room to send '";
constexpr std::string_view over_limit_head = "over the limit of ";
constexpr std::string_view message_limit_head = "more than ";  // + limit + message_limit_middle
constexpr std::string_view message_limit_middle = " requests in one message, ";
constexpr std::string_view own_help = " the server's own help ";
constexpr std::string_view all_processed_line = " All files have been processed ";
constexpr std::string_view corrupted_line = " Error reading who from ";
constexpr std::string_view fatal_head = "PELDRAN: FATAL ERROR: ";
constexpr std::string_view callsign_head = "PELDRAN: Callsign to long!";
constexpr std::string_view reason_head = "PELDRAN: REASON: ";
constexpr std::string_view ended_head = "PELDRAN: the run ended with status ";  // + status + ended_on + stamp
constexpr std::string_view ended_on = " on ";
// The heads of every other line the run writes: notes, warnings, the link
// table's, the mailbox's, a corrupted message's, a stop answered again.
constexpr std::string_view peldran_note = " PELDRAN: ";
constexpr std::string_view vexo_note = " VEXO: ";
constexpr std::string_view corrupted_note = " Corrupted input file";
constexpr std::string_view kept_note = " The message is kept in '";
constexpr std::string_view note_heads[] = {"PELDRAN: ", "VEXO: ", "The file 'VEXO.CFG' MUST"};

// "Www Mmm DD HH:MM:SS YYYY"
constexpr std::size_t stamp_length = 24;
constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Compared in place, eight bytes at a time: the report reads every line of
// logs of gigabytes, and a call of the C library's memcmp for each head of
// a dozen bytes cost more than the comparison.
inline bool starts(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && same_bytes(text.data(), head.data(), head.size());
}

inline bool ends(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && same_bytes(text.data() + text.size() - tail.size(), tail.data(), tail.size());
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A count as the run writes it; -1 where it is none (or too long to be one).
long long count_of(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Every reader fills the one Line that read_line returns, rather than each
// making and returning its own: the report reads every line of logs of
// gigabytes, and the copies of a Line and the zeroing of each new one cost
// more than reading most lines. `line` is fresh when a reader begins;
// `become` makes it fresh again with a kind, where a reader set something
// before it found what the line is.
void become(Line& line, Kind kind) {
  line = Line{};
  line.kind = kind;
}

void accepted(std::string_view rest, Line& line) {
  // The stamp may be followed by the blank the run puts before its line end.
  if (rest.size() > stamp_length && rest.find_first_not_of(' ', stamp_length) == std::string_view::npos)
    rest = rest.substr(0, stamp_length);
  line.kind = Kind::accepted;
  line.stamp = rest;
  line.day = day_of_stamp(rest);
  if (line.day == 0) become(line, Kind::garbled);
}

// " File: NAME sucessfully processed N bytes " or " File: NAME listed S of A
// entries "; a requested name holds no blank, so the first blank after it
// ends it.
void file_line(std::string_view rest, Line& line) {
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return become(line, Kind::text);
  line.name = rest.substr(0, blank);
  std::string_view after = rest.substr(blank);
  if (starts(after, sent_middle)) {
    after.remove_prefix(sent_middle.size());
    std::size_t end = 0;
    while (end < after.size() && after[end] >= '0' && after[end] <= '9') ++end;
    line.number = starts(after.substr(end), sent_tail) ? count_of(after.substr(0, end)) : -1;
    if (line.number < 0) return become(line, Kind::garbled);
    line.kind = Kind::sent;
    return;
  }
  // A search's line names its words, blanks and all: the count of entries
  // is found from the end.
  if (ends(rest, listed_tail)) {
    const std::size_t listed = rest.rfind(listed_middle);
    if (listed != std::string_view::npos) {
      line.kind = Kind::listed;
      line.name = rest.substr(0, listed);
      return;
    }
  }
  if (after == own_help) {
    line.kind = Kind::help;
    return;
  }
  // The file line of a corrupted request names the work copy alone.
  become(line, Kind::text);
}

Kind error_line(std::string_view rest) {
  if (starts(rest, cant_open_head)) return Kind::cant_open;
  if (starts(rest, too_large_head)) return Kind::too_large;
  if (starts(rest, no_room_head)) return Kind::no_room;
  if (starts(rest, over_limit_head)) return Kind::over_limit;
  if (starts(rest, message_limit_head) && rest.find(message_limit_middle) != std::string_view::npos)
    return Kind::message_limit;
  if (starts(rest, "'") && rest.find(changed_tail) != std::string_view::npos) return Kind::changed;
  return Kind::note;
}

void ended(std::string_view rest, Line& line) {
  std::size_t on = rest.find(ended_on);
  if (on == std::string_view::npos) return become(line, Kind::garbled);
  line.kind = Kind::ended;
  line.number = count_of(rest.substr(0, on));
  line.stamp = rest.substr(on + ended_on.size());
  line.day = day_of_stamp(line.stamp);
  if (line.number < 0 || line.day == 0) become(line, Kind::garbled);
}

// " SENDER ROUTE wants file: NAME ": a name holds no blank, so it is the
// last word, read from the end (the route may hold anything); the sender is
// the first.
bool wants(std::string_view text, Line& line) {
  if (text.size() < 2 || text.back() != ' ' || text[1] == ' ') return false;
  const std::string_view head = text.substr(0, text.size() - 1);
  const void* last = ::memrchr(head.data(), ' ', head.size());
  if (last == nullptr) return false;
  const std::size_t blank = static_cast<std::size_t>(static_cast<const char*>(last) - head.data());
  if (!ends(head.substr(0, blank + 1), wants_middle)) return false;
  line.kind = Kind::wants;
  line.name = head.substr(blank + 1);
  const std::size_t sender_end = text.find(' ', 1);
  line.sender = text.substr(1, sender_end - 1);
  return true;
}

void begins_with_blank(std::string_view text, Line& line) {
  // The second character picks the one kind the line can be, but for a
  // sender's callsign, which may begin with any of them.
  switch (text[1]) {
    case 'R':
      if (starts(text, accepted_head)) return accepted(text.substr(accepted_head.size()), line);
      break;
    case 'F':
      if (starts(text, file_head)) return file_line(text.substr(file_head.size()), line);
      break;
    case 'P':
      if (starts(text, error_head)) {
        line.kind = error_line(text.substr(error_head.size()));
        return;
      }
      if (starts(text, peldran_note)) {
        line.kind = Kind::note;
        return;
      }
      break;
    case 'A':
      if (starts(text, all_processed_line)) {
        line.kind = Kind::all_processed;
        return;
      }
      break;
    case 'E':
      if (starts(text, corrupted_line)) {
        line.kind = Kind::corrupted;
        return;
      }
      break;
    case 'V':
      if (starts(text, vexo_note)) {
        line.kind = Kind::note;
        return;
      }
      break;
    case 'C':
      if (starts(text, corrupted_note)) {
        line.kind = Kind::note;
        return;
      }
      break;
    case 'T':
      if (starts(text, kept_note)) {
        line.kind = Kind::note;
        return;
      }
      break;
    default: break;
  }
  if (!wants(text, line)) line.kind = Kind::text;
}

// A line that begins with no blank.
void first_column(std::string_view text, Line& line) {
  if (starts(text, fatal_head) || starts(text, callsign_head)) {
    line.kind = Kind::stop;
  } else if (starts(text, reason_head)) {
    line.kind = Kind::reason;
  } else if (starts(text, ended_head)) {
    ended(text.substr(ended_head.size()), line);
  } else {
    line.kind = Kind::text;
    for (std::string_view head : note_heads)
      if (starts(text, head)) line.kind = Kind::note;
  }
}

}  // namespace

Day day_of_stamp(std::string_view stamp) {
  if (stamp.size() != stamp_length || stamp[3] != ' ' || stamp[7] != ' ' || stamp[10] != ' ' || stamp[19] != ' ')
    return 0;
  std::size_t month = months.find(stamp.substr(4, 3));
  const std::string_view day = stamp.substr(8, 2), year = stamp.substr(20, 4);
  if (month == std::string_view::npos || month % 3 != 0 || !digits(day) || !digits(year)) return 0;
  const int y = static_cast<int>(count_of(year)), m = static_cast<int>(month / 3 + 1),
            d = static_cast<int>(count_of(day));
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  return date.ok() ? y * 10000 + m * 100 + d : 0;
}

Line read_line(std::string_view text) {
  Line line;
  if (text.find_first_not_of(' ') == std::string_view::npos)
    line.kind = Kind::blank;
  else if (text[0] == ' ')
    begins_with_blank(text, line);
  else
    first_column(text, line);
  return line;
}

std::string_view reason_of(std::string_view reason_line) {
  std::string_view rest = reason_line.substr(std::min(reason_line.size(), reason_head.size()));
  // The file is quoted, and its name may hold ": " itself.
  std::size_t quote = rest.find(" '");
  std::size_t colon = rest.find(": ");
  if (quote != std::string_view::npos && quote < colon) {
    std::size_t close = rest.find("': ", quote + 2);
    if (close != std::string_view::npos) return rest.substr(0, close + 1);
  }
  return rest.substr(0, colon);
}

int status_of_reason(std::string_view reason_line) {
  std::string_view reason = reason_of(reason_line);
  if (starts(reason, "writing the reply file")) return 1;
  if (starts(reason, "reading a request in")) return 254;
  return 255;
}

}  // namespace run_log
