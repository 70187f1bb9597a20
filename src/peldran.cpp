// PELDRAN: one run of the VORKEN server.
//
// A run takes the whole request spool over, answers every request in it with a
// reply message for the BBS to import, and records everything in the run log.
// main() below is the run's table of contents; each stage is a helper here.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "configuration.h"
#include "dos/directory.h"
#include "dos/names.h"
#include "dos/spool.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "field.h"
#include "listing.h"
#include "options.h"
#include "parts.h"
#include "reply.h"
#include "senders.h"
#include "thrash.h"
#include "time_stamp.h"
#include "vexo.h"

namespace {

// ---- The texts a run writes, byte for byte ---------------------------------

constexpr std::string_view banner =
    "\nZELMOT -  PACKET Quorvex (VORKEN) Server  -  Version 1.00\n"
    "Copyright (C) 2026 the VORKEN developers. Released 2026-12-21.\n\n";

constexpr std::string_view log_name = "VORKEN.LOG";

// Fatal stops.
constexpr std::string_view fatal_cant_open = "PELDRAN: FATAL ERROR: can't open '";  // + name + "'\n"
constexpr std::string_view console_cant_open = "VORKEN: FATAL ERROR: can't open '";
constexpr std::string_view must_exist = "This file MUST exist for the VORKEN Server to function\n\n";
constexpr std::string_view check_log = "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n";
constexpr std::string_view callsign_too_long = "PELDRAN: Callsign to long! Do NOT use HADDR in VORKEN.CFG\n";
// "Disk is probably FULL, or file 'NAME' is READ-ONLY", in two halves around the name.
constexpr std::string_view disk_full_head = "Disk is probably FULL, or file '";
constexpr std::string_view disk_full_tail = "' is READ-ONLY\n\n";
// "The file 'NAME' is set to READ-ONLY", in two halves around the name.
constexpr std::string_view set_read_only_head = "The file '";
constexpr std::string_view set_read_only_tail = "' is set to READ-ONLY\n\n";

constexpr std::string_view no_files = " \n No files to process \n";

// An options file that cannot be used: "bad line N in 'VORKEN.OPT'" and why.
constexpr std::string_view bad_options_line =
    "PELDRAN: FATAL ERROR: bad line ";  // + number + options_in + name + "'\n"
constexpr std::string_view options_in = " in '";
constexpr std::string_view unknown_keyword = "Unknown keyword '";  // + keyword + "'\n\n"
constexpr std::string_view bad_value = "Bad value '";              // + value + bad_value_for + keyword + "'\n\n"
constexpr std::string_view bad_value_for = "' for '";
constexpr std::string_view given_twice = "' is given twice\n\n";  // "'" + keyword + this
constexpr std::string_view unreadable_head = "The file '";        // + name + unreadable_tail
constexpr std::string_view unreadable_tail = "' is there but cannot be read\n\n";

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
// A file over the size cap: " PELDRAN: ERROR: too large to send 'NAME' SIZE bytes, limit LIMIT".
constexpr std::string_view too_large = " PELDRAN: ERROR: too large to send '";  // + name + "' "
constexpr std::string_view too_large_limit = " bytes, limit ";                  // size + this + limit + "\n"
// A request past the limit per sender: " PELDRAN: ERROR: over the limit of N requests, not sent 'NAME'".
constexpr std::string_view over_limit = " PELDRAN: ERROR: over the limit of ";  // + limit
constexpr std::string_view over_limit_tail = " requests, not sent '";           // + name + "'\n"
// A listing sent: " File: NAME listed SHOWN of ALL entries ".
constexpr std::string_view listed = " listed ";  // served_file + name + this + shown + listed_of + all + listed_tail
constexpr std::string_view listed_of = " of ";
constexpr std::string_view listed_tail = " entries \n";

// Exit statuses.
constexpr int status_done = 0;
constexpr int status_no_reply_file = 1;
constexpr int status_corrupted = 254;
constexpr int status_fatal = 255;

// ---- The run's settings and open files -------------------------------------

struct Run {
  Settings settings;
  std::time_t started = 0;
  dos::SpoolPlace spool_place;  // where the spool is, and is held while taken over
  long long reply_start = 0;    // the reply file's length before this run's replies
  dos::FileId config_id;        // the configuration file this run read
  Options options;              // VORKEN.OPT's, or every option off
  dos::FileId options_id;       // the options file this run read, if any
  SenderTally senders;          // requests per sender in this batch
  Text time_stamp;              // the start time as every request's log entry shows it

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

void log_line(Run& run, std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
              std::string_view e = {}) {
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

void read_configuration(Run& run) {
  if (!::read_configuration(configuration_name, run.settings, run.config_id))
    fatal_open(run, status_fatal, configuration_name, must_exist, {}, true);
}

void check_callsign(Run& run) {
  if (run.settings.callsign.size() >= 7) {
    log_line(run, callsign_too_long);
    end_run(run, status_fatal);
  }
}

[[noreturn]] void bad_options(Run& run, const OptionsError& error) {
  char number[24];
  std::snprintf(number, sizeof number, "%ld", error.line);
  log_line(run, bad_options_line, number, options_in, options_name, "'\n");
  if (error.fault == OptionsFault::unknown_keyword)
    log_line(run, unknown_keyword, error.keyword.view(), "'\n\n");
  else if (error.fault == OptionsFault::given_twice)
    log_line(run, "'", error.keyword.view(), given_twice);
  else
    log_line(run, bad_value, error.value.view(), bad_value_for, error.keyword.view(), "'\n\n");
  console(check_log);
  end_run(run, status_fatal);
}

// The options file is optional: without it every option stays off. One
// that is there but cannot be used stops the run before the spool is
// touched, since running without the operator's limits is no safe guess.
void read_options(Run& run) {
  if (dos::is_missing(options_name)) return;
  dos::TextFile file;
  OptionsError error;
  if (!file.open(options_name, dos::Mode::read))
    fatal_open(run, status_fatal, options_name, unreadable_head, unreadable_tail, true);
  run.options_id = file.id();
  if (!parse_options(file, run.options, error)) {
    if (error.fault == OptionsFault::unreadable)
      fatal_open(run, status_fatal, options_name, unreadable_head, unreadable_tail, true);
    bad_options(run, error);
  }
}

// ---- Spool hand-off ---------------------------------------------------------

[[noreturn]] void spool_missing(Run& run) {
  fatal_open(run, status_fatal, run.settings.spool_name.view(), must_exist, {}, true);
}

[[noreturn]] void work_copy_failed(Run& run) {
  fatal_open(run, status_fatal, run.settings.work_name.view(), disk_full_head, disk_full_tail);
}

[[noreturn]] void spool_not_recreated(Run& run) {
  fatal_open(run, status_fatal, run.settings.spool_name.view(), set_read_only_head, set_read_only_tail);
}

[[noreturn]] void reply_file_failed(Run& run) {
  run.work.close();
  fatal_open(run, status_no_reply_file, run.settings.reply_name.view(), disk_full_head, disk_full_tail);
}

// A run that stopped while it held the spool aside left its batch there; it
// goes back into the spool, ahead of what the BBS appended since, before
// anything else.
void recover_earlier_batch(Run& run) {
  if (!dos::find_spool_place(run.settings.spool_name.view(), run.spool_place)) spool_missing(run);
  if (dos::batch_held_aside(run.spool_place) && !dos::put_back(run.spool_place)) spool_missing(run);
}

// True when the spool holds at least one character under the text-file rule.
bool open_spool(Run& run) {
  if (!run.spool.open(run.settings.spool_name.view(), dos::Mode::read) || run.spool.id() == run.log.id())
    spool_missing(run);
  // A look at the first character leaves it, and the buffer it came in, for
  // the copy: the spool is read once.
  return run.spool.peek() != dos::end_of_file;
}

// The reply file opens before the spool is emptied, so that a reply file the
// run cannot write leaves the requests in the spool for the next run.
void open_reply_file(Run& run) {
  if (!run.reply.open(run.settings.reply_name.view(), dos::Mode::append, {&run.log, &run.spool}))
    reply_file_failed(run);
  run.reply_start = run.reply.length();
}

// Moves every request of the spool into the work copy and leaves the spool
// empty for the BBS. The spool is let go only once the work copy is on disk:
// until then the requests stay where the BBS put them.
void take_over_spool(Run& run) {
  if (!run.work.open(run.settings.work_name.view(), dos::Mode::read_write, {&run.log, &run.spool, &run.reply}))
    work_copy_failed(run);
  run.spool.copy_to(run.work);

  // A read-only spool cannot be emptied; its requests stay in it.
  if (run.spool.is_read_only()) {
    run.spool.close();
    spool_not_recreated(run);
  }
  if (!dos::set_aside(run.spool, run.spool_place, dos::writer_wait_ms)) {
    run.spool.close();
    spool_not_recreated(run);
  }
  // Whatever the BBS appended while the copy ran, up to its last writer's close.
  run.spool.resume_after_eof();
  run.spool.copy_to(run.work);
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

// ---- The request loop -------------------------------------------------------

// The server's own files are never served: the run log holds every user's
// requests, and the configuration and link table show the machine's layout.
// The spool and the link table are looked up afresh, since the BBS and the
// sysop may replace them while the run goes on.
struct ServerFiles {
  dos::FileId ids[7];
};

ServerFiles server_files(Run& run) {
  return {{run.log.id(), run.work.id(), run.reply.id(), run.config_id, run.options_id,
           dos::file_id(run.settings.spool_name.view()), dos::file_id(link_table_name)}};
}

bool is_server_file(Run& run, const dos::TextFile& file) {
  dos::FileId id = file.id();
  for (const dos::FileId& own : server_files(run).ids)
    if (id == own) return true;
  return false;
}

[[noreturn]] void corrupted_request(Run& run) {
  log_line(run, corrupted_who, corrupted_input, served_file, run.settings.work_name.view(), " \n");
  end_run(run, status_corrupted);
}

// Replies that did not reach the disk answered nobody. The run takes them
// back out of the reply file and gives the batch back to the spool, so the
// next run answers every request once; where that cannot be done, the batch
// stays in the work copy.
[[noreturn]] void replies_not_written(Run& run) {
  if (run.reply_start >= 0 && run.reply.truncate_to(run.reply_start))
    dos::return_batch(run.spool_place, run.settings.work_name.view());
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

std::string_view decimal(char (&text)[24], long long n) {
  int length = std::snprintf(text, sizeof text, "%lld", n);
  return {text, static_cast<std::size_t>(length)};
}

// A file longer than a part goes out as one reply per part, each whole in
// itself; the parts are counted first, since every title carries the count.
// A second stream walks ahead of the copy to tell where each part ends.
void send_file(Run& run, const reply::Address& to, dos::TextFile& requested, std::string_view path) {
  static char block[64 * 1024];
  static dos::TextFile scout;
  long long count = 0;
  if (run.options.part_size > 0) {
    count = parts::count(requested, run.options.part_size, block);
    requested.rewind();
  }
  // A file that another took the place of between the two opens is sent
  // whole, as it stands in the stream already open.
  if (count <= 1 || !scout.open(path, dos::Mode::read) || !(scout.id() == requested.id())) {
    scout.close();
    reply::write_file_reply(run.reply, to, requested);
    return;
  }
  parts::Scout ahead(scout, run.options.part_size, block);
  const Text title(to.title);
  for (long long number = 1; number <= count; ++number) {
    // The last part takes whatever is left, should the file have grown.
    long long length = number == count ? -1 : ahead.next();
    if (length == 0) break;
    const reply::PartTitle marked = reply::part_title(title, number, count);
    reply::Address part = to;
    part.title = marked.view();
    reply::write_file_reply(run.reply, part, requested, length);
  }
  scout.close();
}

// Serves an open requested file, unless it is over the size cap.
void serve(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& path,
           const PathText& resolved) {
  char size[24], limit[24];
  if (run.options.max_size > 0 && requested.length() > run.options.max_size) {
    const long long length = requested.length();
    log_line(run, too_large, resolved.view(), "' ", decimal(size, length), too_large_limit);
    log_line(run, decimal(limit, run.options.max_size), "\n");
    reply::write_too_large(run.reply, to, length, run.options.max_size);
    return;
  }
  send_file(run, to, requested, path.view());
  log_line(run, served_file, resolved.view(), served_count, decimal(size, requested.length()), served_bytes);
}

// True when the request was one for a listing and got it.
bool send_listing(Run& run, const reply::Address& to, const Text& name, const PathText& path, const PathText& resolved,
                  bool linked) {
  static std::vector<reply::ListingLine> entries;
  listing::Request request;
  long long left_out = 0;
  const ServerFiles own = server_files(run);
  if (!run.options.listings || !listing::wanted(name.view(), path.view(), linked, request) ||
      !listing::gather(request, own.ids, run.options.listing_entries, entries, left_out) || entries.empty())
    return false;
  reply::write_listing(run.reply, to, entries, left_out);
  char shown[24], all[24];
  log_line(run, served_file, resolved.view(), listed, decimal(shown, static_cast<long long>(entries.size())),
           listed_of);
  log_line(run, decimal(all, static_cast<long long>(entries.size()) + left_out), listed_tail);
  return true;
}

void answer_request(Run& run, const Text& sender, const Text& route, const Text& name) {
  static PathText resolved, path;
  static dos::TextFile requested;

  log_line(run, request_accepted, run.time_stamp.view(), " ");
  log_line(run, sender.view(), " ", route.view(), wants_file, name.view());
  log_line(run, " \n");
  const Text title = reply::title_of(name);
  const reply::Address to{sender.view(), route.view(), title.view(), run.settings.callsign.view()};
  if (run.options.requests_per_sender > 0 &&
      count_request(run.senders, sender.view()) > run.options.requests_per_sender) {
    char limit[24];
    log_line(run, over_limit, decimal(limit, run.options.requests_per_sender), over_limit_tail, name.view(), "'\n");
    reply::write_over_limit(run.reply, to, run.options.requests_per_sender);
    return;
  }
  resolved.assign(name.view());
  // A missing link table must not open the server's own directory to every
  // requester: unlinked names always go under the base directory.
  const bool linked = resolve_links(resolved, run.log) == link_matched;
  if (linked) {
    path = resolved;
  } else {
    path.assign(run.settings.base_directory.view());
    path.append(resolved.view());
  }

  // A requested name may only reach below the directory it is served from:
  // not the host's root, not another drive, not a parent directory. An empty
  // name (a request that ended before its title) names nothing.
  const bool below = dos::stays_below(name.view());
  if (below && requested.open(path.view(), dos::Mode::read) && !is_server_file(run, requested)) {
    serve(run, to, requested, path, resolved);
    requested.close();
    return;
  }
  requested.close();
  if (below && send_listing(run, to, name, path, resolved, linked)) return;
  log_line(run, cant_open_request, resolved.view(), "'\n");
  reply::write_apology(run.reply, to);
}

void answer_requests(Run& run) {
  Text sender, route, name;
  run.time_stamp = time_stamp(run.started);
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

int main(int argc, char** argv) {
  answer_command_line(argc, argv, reply::version);
  static Run run;

  dos::sys::prepare_process();
  console(banner);
  open_run_log(run);
  run.started = std::time(nullptr);
  read_configuration(run);
  check_callsign(run);
  read_options(run);

  recover_earlier_batch(run);
  if (!open_spool(run)) {
    console(no_files);
    end_run(run, status_done);
  }
  open_reply_file(run);
  take_over_spool(run);

  answer_requests(run);
}
