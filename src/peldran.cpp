// PELDRAN: one run of the VORKEN server.
//
// A run takes the whole request spool over, answers every request in it with a
// reply message for the BBS to import, and records everything in the run log.
// main() below is the run's table of contents; each stage is a helper here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "dos/spool.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "dos/words.h"
#include "field.h"
#include "thrash.h"
#include "vexo.h"

namespace {

// ---- The texts a run writes, byte for byte ---------------------------------

constexpr std::string_view version = "1.00";
constexpr std::string_view banner =
    "\nZELMOT -  PACKET Quorvex (VORKEN) Server  -  Version 1.00\n"
    "Copyright (C) 2026 the VORKEN developers. Released 2026-12-21.\n\n";

constexpr std::string_view config_name = "VORKEN.CFG";
constexpr std::string_view log_name = "VORKEN.LOG";

// Fatal stops.
constexpr std::string_view fatal_cant_open = "PELDRAN: FATAL ERROR: can't open '";  // + name + "'\n"
constexpr std::string_view console_cant_open = "VORKEN: FATAL ERROR: can't open '";
constexpr std::string_view must_exist = "This file MUST exist for the VORKEN Server to function\n\n";
constexpr std::string_view check_log = "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n";
constexpr std::string_view callsign_too_long = "PELDRAN: Callsign to long! Do NOT use HADDR in VORKEN.CFG\n";
constexpr std::string_view disk_full_or_read_only = "Disk is probably FULL, or file '";  // + name + "' is READ-ONLY\n\n"
constexpr std::string_view is_read_only = "' is READ-ONLY\n\n";
constexpr std::string_view set_read_only = "The file '";  // + name + "' is set to READ-ONLY\n\n"
constexpr std::string_view is_set_read_only = "' is set to READ-ONLY\n\n";

constexpr std::string_view no_files = " \n No files to process \n";

// The request loop's log lines.
constexpr std::string_view request_accepted = "\n\n Request accepted on ";  // + time stamp text + " "
constexpr std::string_view wants_file = " wants file: ";
constexpr std::string_view cant_open_request = " PELDRAN: ERROR: can't open '";  // + name + "'\n"
constexpr std::string_view served_file = " File: ";  // + name + served_count + length + served_bytes
constexpr std::string_view served_count = " sucessfully processed ";
constexpr std::string_view served_bytes = " bytes \n";
constexpr std::string_view corrupted_who = " \n Error reading who from  \n";
constexpr std::string_view corrupted_input = " Corrupted input file       \n";
constexpr std::string_view all_processed = " All files have been processed \n\n";

// Both reply layouts share their head; the BBS imports them as they stand.
constexpr std::string_view reply_send = "SP  ";                // + sender " " route " < " callsign " \n"
constexpr std::string_view reply_title = "File: ";             // + title " \n"
constexpr std::string_view reply_producer = "Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version ";
constexpr std::string_view reply_from = " from the ";          // "File: " title + this + callsign + " BBS\n"
constexpr std::string_view reply_end = "\n/EX\n";
constexpr std::string_view apology_top = "\n \n Sorry the server could not process your request \n for the file: ";
constexpr std::string_view apology_rest =
    " \n\n"
    " Please be sure to check the spelling and path of your \n"
    " request, as the server could not find this file. \n"
    " Thank you... \n \n";

// Exit statuses.
constexpr int status_done = 0;
constexpr int status_no_reply_file = 1;
constexpr int status_corrupted = 254;
constexpr int status_fatal = 255;

// How long the take-over waits for a BBS that still has the spool open.
constexpr int writer_wait_ms = 5000;

// ---- The run's settings and open files -------------------------------------

struct Run {
  Text spool_name{"VORKEN.IN"};
  Text reply_name{"VORKEN.OUT"};
  Text work_name{"VORKEN.TMP"};
  Text base_directory;
  Text callsign;
  std::time_t started = 0;
  dos::SpoolPlace spool_place;  // where the spool is, and is held while taken over
  long long reply_start = 0;    // the reply file's length before this run's replies
  dos::FileId config_id;        // the configuration file this run read
  Text time_stamp;  // the start time as every request's log entry shows it

  dos::TextFile log;
  dos::TextFile spool;
  dos::TextFile work;
  dos::TextFile reply;
};

// Ending the process writes out and closes every stream still open, so the
// lines a stop has just logged reach the file.
[[noreturn]] void end_run(Run& run, int status) {
  std::fflush(stdout);
  run.reply.close();
  run.work.close();
  run.spool.close();
  run.log.close();
  std::exit(status);
}

void log_line(Run& run, std::string_view a, std::string_view b = {}, std::string_view c = {},
              std::string_view d = {}, std::string_view e = {}) {
  for (std::string_view part : {a, b, c, d, e}) run.log.write(part);
}

void console(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The common shape of a fatal stop over a named file: "can't open 'NAME'"
// and the line that tells the operator why.
[[noreturn]] void fatal_open(Run& run, int status, std::string_view name, std::string_view why,
                             std::string_view why_tail = {}, bool tell_console = false) {
  log_line(run, fatal_cant_open, name, "'\n");
  if (why_tail.empty())
    log_line(run, why);
  else
    log_line(run, why, name, why_tail);
  if (tell_console) console(check_log);
  end_run(run, status);
}

// ---- Start-up ---------------------------------------------------------------

void open_run_log(Run& run) {
  if (!run.log.open(log_name, dos::Mode::append)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s%.*s'\n", static_cast<int>(console_cant_open.size()), console_cant_open.data(),
                 static_cast<int>(log_name.size()), log_name.data());
    std::exit(status_fatal);
  }
}

// VORKEN.CFG holds five words: spool, reply file, work copy, base directory,
// server callsign. A word longer than its entry's width is split, and the
// rest becomes the next entry, as the BBS's own tools read it.
void read_configuration(Run& run) {
  dos::TextFile config;
  if (!config.open(config_name, dos::Mode::read)) fatal_open(run, status_fatal, config_name, must_exist, {}, true);
  struct Entry {
    Text* field;
    std::size_t width;
  } entries[] = {{&run.spool_name, 20}, {&run.reply_name, 20}, {&run.work_name, 20},
                 {&run.base_directory, 40}, {&run.callsign, 10}};
  for (const Entry& entry : entries) {
    if (dos::read_word(config, entry.field->storage(), entry.width) == 0) break;
    dos::skip_whitespace(config);
  }
  // Default names and no base directory are no way to run on a file that failed half-read.
  if (config.error()) fatal_open(run, status_fatal, config_name, must_exist, {}, true);
  run.config_id = config.id();
  config.close();
}

void check_callsign(Run& run) {
  if (run.callsign.size() >= 7) {
    log_line(run, callsign_too_long);
    end_run(run, status_fatal);
  }
}

// ---- Spool hand-off ---------------------------------------------------------

[[noreturn]] void spool_missing(Run& run) {
  fatal_open(run, status_fatal, run.spool_name.view(), must_exist, {}, true);
}

[[noreturn]] void work_copy_failed(Run& run) {
  fatal_open(run, status_fatal, run.work_name.view(), disk_full_or_read_only, is_read_only);
}

[[noreturn]] void spool_not_recreated(Run& run) {
  fatal_open(run, status_fatal, run.spool_name.view(), set_read_only, is_set_read_only);
}

[[noreturn]] void reply_file_failed(Run& run) {
  run.work.close();
  fatal_open(run, status_no_reply_file, run.reply_name.view(), disk_full_or_read_only, is_read_only);
}

// A run that stopped while it held the spool aside left its batch there; it
// goes back into the spool, ahead of what the BBS appended since, before
// anything else.
void recover_earlier_batch(Run& run) {
  if (!dos::find_spool_place(run.spool_name.view(), run.spool_place)) spool_missing(run);
  if (dos::batch_held_aside(run.spool_place) && !dos::put_back(run.spool_place)) spool_missing(run);
}

// True when the spool holds at least one character under the text-file rule.
bool open_spool(Run& run) {
  if (!run.spool.open(run.spool_name.view(), dos::Mode::read) || run.spool.id() == run.log.id()) spool_missing(run);
  if (run.spool.get() == dos::end_of_file) return false;
  run.spool.rewind();
  return true;
}

// The reply file opens before the spool is emptied, so that a reply file the
// run cannot write leaves the requests in the spool for the next run.
void open_reply_file(Run& run) {
  if (!run.reply.open(run.reply_name.view(), dos::Mode::append, {&run.log, &run.spool})) reply_file_failed(run);
  run.reply_start = run.reply.length();
}

void copy_text(dos::TextFile& from, dos::TextFile& to) {
  static char block[256 * 1024];
  while (std::size_t n = from.read(block, sizeof block)) to.write(std::string_view(block, n));
}

// Moves every request of the spool into the work copy and leaves the spool
// empty for the BBS. The spool is let go only once the work copy is on disk:
// until then the requests stay where the BBS put them.
void take_over_spool(Run& run) {
  if (!run.work.open(run.work_name.view(), dos::Mode::read_write, {&run.log, &run.spool, &run.reply}))
    work_copy_failed(run);
  copy_text(run.spool, run.work);

  // A read-only spool cannot be emptied; its requests stay in it.
  if (run.spool.is_read_only()) {
    run.spool.close();
    spool_not_recreated(run);
  }
  if (!dos::set_aside(run.spool, run.spool_place, writer_wait_ms)) {
    run.spool.close();
    spool_not_recreated(run);
  }
  // Whatever the BBS appended while the copy ran, up to its last writer's close.
  run.spool.resume_after_eof();
  copy_text(run.spool, run.work);
  bool spool_read = !run.spool.error();
  run.spool.close();

  // A spool that could not be read to its end is given back whole.
  if (!spool_read) {
    dos::put_back(run.spool_place);
    spool_missing(run);
  }
  if (!run.work.sync()) {
    dos::put_back(run.spool_place);
    work_copy_failed(run);
  }
  if (!dos::recreate_spool(run.spool_place)) {
    dos::put_back(run.spool_place);
    spool_not_recreated(run);
  }
  // A batch left aside goes back into the spool at the next run: answered then, not twice.
  if (!dos::let_go(run.spool_place)) spool_not_recreated(run);
  run.work.rewind();
}

// ---- Reply messages ----------------------------------------------------------

void write_reply_head(Run& run, const Text& sender, const Text& route, const Text& title) {
  for (std::string_view part : {reply_send, sender.view(), std::string_view(" "), route.view(),
                                std::string_view(" < "), run.callsign.view(), std::string_view(" \n"),
                                reply_title, title.view(), std::string_view(" \n"), reply_producer, version,
                                std::string_view("\n"), reply_title, title.view(), reply_from,
                                run.callsign.view(), std::string_view(" BBS\n")})
    run.reply.write(part);
}

// A line that begins with /EX or /AB, in any case, would end or throw away the
// reply in the BBS's import, and whatever follows it would be imported as
// messages of their own. Such a line is sent with a blank in front.
bool ends_reply(const char* line) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return line[0] == '/' && ((up(line[1]) == 'E' && up(line[2]) == 'X') || (up(line[1]) == 'A' && up(line[2]) == 'B'));
}

// The position of the next slash in block[from, len), or len.
std::size_t next_slash(const char* block, std::size_t from, std::size_t len) {
  const void* p = std::memchr(block + from, '/', len - from);
  return p != nullptr ? static_cast<std::size_t>(static_cast<const char*>(p) - block) : len;
}

// Copies the served file's text into the reply a block at a time. Only a
// slash can begin a line that needs the blank, so the scan goes from slash to
// slash, not line to line. A slash that begins a line within the last two
// characters of a block is carried into the next block, so the test always
// sees a line's first three characters.
void copy_served_text(dos::TextFile& from, dos::TextFile& to) {
  constexpr std::size_t block_size = 256 * 1024;
  static char block[block_size + 2];
  std::size_t carried = 0;
  bool line_start = true;  // the block's first character begins a line
  for (;;) {
    std::size_t len = carried + from.read(block + carried, block_size);
    bool at_end = from.eof() || from.error();
    std::size_t done = 0, keep = len;
    for (std::size_t at = next_slash(block, 0, len); at < len; at = next_slash(block, at + 1, len)) {
      if (at == 0 ? !line_start : block[at - 1] != '\n') continue;
      if (len - at < 3) {
        if (!at_end) keep = at;
        break;
      }
      if (ends_reply(block + at)) {
        to.write(std::string_view(block + done, at - done));
        to.write(' ');
        done = at;
      }
    }
    to.write(std::string_view(block + done, keep - done));
    if (keep > 0) line_start = block[keep - 1] == '\n';
    carried = len - keep;
    if (carried > 0) std::memmove(block, block + keep, carried);
    if (at_end) break;
  }
}

void write_file_reply(Run& run, const Text& sender, const Text& route, const Text& title, dos::TextFile& text) {
  write_reply_head(run, sender, route, title);
  run.reply.write("\n");
  copy_served_text(text, run.reply);
  run.reply.write(reply_end);
}

void write_apology(Run& run, const Text& sender, const Text& route, const Text& title) {
  write_reply_head(run, sender, route, title);
  for (std::string_view part : {apology_top, title.view(), apology_rest, reply_end}) run.reply.write(part);
}

// ---- The request loop -------------------------------------------------------

// "Wed Jun 02 18:04:09 1993\n", from the run's single reading of the clock.
void make_time_stamp(Run& run) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One thread, one reading: the C library's shared result is safe here.
  std::tm local{};
  if (const std::tm* now = std::localtime(&run.started)) local = *now;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d\n", days[local.tm_wday % 7],
                months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  run.time_stamp.assign(text);
}

void upper_case(Text& text) {
  for (std::size_t i = 0; text[i] != '\0'; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

// A requested name may only reach below the directory it is served from: not
// the host's root, not another drive, not a parent directory. An empty name
// (a request that ended before its title) names nothing.
bool name_may_be_served(std::string_view name) {
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
  if (letter && name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (name.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// The server's own files are never served: the run log holds every user's
// requests, and the configuration and link table show the machine's layout.
// The spool and the link table are looked up afresh, since the BBS and the
// sysop may replace them while the run goes on.
bool is_server_file(Run& run, const dos::TextFile& file) {
  dos::FileId id = file.id();
  return id == run.log.id() || id == run.work.id() || id == run.reply.id() ||
         id == run.config_id || id == dos::file_id(run.spool_name.view()) || id == dos::file_id("VEXO.CFG");
}

[[noreturn]] void corrupted_request(Run& run) {
  log_line(run, corrupted_who, corrupted_input, served_file, run.work_name.view(), " \n");
  end_run(run, status_corrupted);
}

// Replies that did not reach the disk answered nobody. The run takes them
// back out of the reply file and gives the batch back to the spool, so the
// next run answers every request once; where that cannot be done, the batch
// stays in the work copy.
[[noreturn]] void replies_not_written(Run& run) {
  if (run.reply_start >= 0 && run.reply.truncate_to(run.reply_start))
    dos::return_batch(run.spool_place, run.work_name.view());
  reply_file_failed(run);
}

[[noreturn]] void requests_done(Run& run) {
  // The end of a work copy that failed to read is no end: the rest of the batch waits there.
  if (run.work.error()) corrupted_request(run);
  if (!run.reply.sync()) replies_not_written(run);
  log_line(run, all_processed);
  console(all_processed);
  run.reply.close();
  run.work.close();
  run.log.close();
  end_run(run, status_done);
}

void answer_request(Run& run, const Text& sender, const Text& route, const Text& name) {
  static PathText resolved, path;
  static dos::TextFile requested;

  log_line(run, request_accepted, run.time_stamp.view(), " ");
  log_line(run, sender.view(), " ", route.view(), wants_file, name.view());
  log_line(run, " \n");
  Text title = name;
  resolved.assign(name.view());
  // A missing link table must not open the server's own directory to every
  // requester: unlinked names always go under the base directory.
  if (resolve_links(resolved, run.log) == link_matched) {
    path = resolved;
  } else {
    path.assign(run.base_directory.view());
    path.append(resolved.view());
  }
  upper_case(title);

  if (!name_may_be_served(name.view()) || !requested.open(path.view(), dos::Mode::read) ||
      is_server_file(run, requested)) {
    requested.close();
    log_line(run, cant_open_request, resolved.view(), "'\n");
    write_apology(run, sender, route, title);
    return;
  }
  write_file_reply(run, sender, route, title, requested);
  char count[32];
  std::snprintf(count, sizeof count, "%lld", requested.length());
  log_line(run, served_file, resolved.view(), served_count, count, served_bytes);
  requested.close();
}

void answer_requests(Run& run) {
  Text sender, route, name;
  make_time_stamp(run);
  // The loop ends by itself only on a work copy that can no longer be read.
  while (!(run.work.eof() && run.work.error())) {
    // A request without R: lines gets an empty route, never the previous
    // requester's, and one without a title line an empty name.
    route.clear();
    name.clear();
    int result = Thrash_header(run.work, sender, route, name);
    if (result == thrash_corrupted) corrupted_request(run);
    if (result == thrash_end) requests_done(run);
    answer_request(run, sender, route, name);
  }
  // Only a read that failed ends the loop here.
  requests_done(run);
}

}  // namespace

int main() {
  static Run run;

  dos::sys::prepare_process();
  console(banner);
  open_run_log(run);
  run.started = std::time(nullptr);
  read_configuration(run);
  check_callsign(run);

  recover_earlier_batch(run);
  if (!open_spool(run)) {
    console(no_files);
    end_run(run, status_done);
  }
  open_reply_file(run);
  take_over_spool(run);

  answer_requests(run);
}
