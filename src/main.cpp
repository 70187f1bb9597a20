// PELDRAN: one run of the VORKEN server.
//
// A run takes the whole request spool over, answers every request in it with a
// reply message for the BBS to import, and records everything in the run log.
// main() below is the run's table of contents; each stage is a helper here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "configuration.h"
#include "corrupted.h"
#include "dos/directory.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "field.h"
#include "link_table.h"
#include "listing.h"
#include "options.h"
#include "parts.h"
#include "queue/batch_record.h"
#include "queue/import_file.h"
#include "queue/lock_file.h"
#include "queue/raw_files.h"
#include "queue/run_lock.h"
#include "queue/spool.h"
#include "reply.h"
#include "request_reader.h"
#include "senders.h"
#include "time_stamp.h"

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

// A configuration name longer than its entry: "bad entry N in 'VORKEN.CFG'"
// and "The spool name is longer than its 20 characters".
constexpr std::string_view bad_entry = "PELDRAN: FATAL ERROR: bad entry ";  // + number + options_in + name + "'\n"
constexpr std::string_view entry_longer_head = "The ";                      // + setting + entry_longer
constexpr std::string_view entry_longer = " is longer than its ";           // + width + entry_longer_tail
constexpr std::string_view entry_longer_tail = " characters\n\n";

// One run at a time.
constexpr std::string_view another_run = "Another VORKEN run is still working in this directory\n\n";
// A stop asked for by a signal.
constexpr std::string_view stopped = "PELDRAN: FATAL ERROR: stopped by a signal\n";
constexpr std::string_view stopped_why = "The requests of this run are answered by the next run\n\n";
// Finishing the batch of a run that stopped before its replies were safe.
constexpr std::string_view answering_again =
    "\n PELDRAN: a run stopped before its replies were safe; its requests are answered again \n";
constexpr std::string_view reply_taken_head = " PELDRAN: the reply file '";  // + name + reply_taken_tail
constexpr std::string_view reply_taken_tail = "' was taken away since: some requests may be answered twice \n";

// The request loop's log lines.
constexpr std::string_view request_accepted = "\n\n Request accepted on ";  // + time stamp text + " "
constexpr std::string_view wants_file = " wants file: ";
constexpr std::string_view cant_open_request = " PELDRAN: ERROR: can't open '";  // + name + "'\n"
constexpr std::string_view served_file = " File: ";  // + name + served_count + length + served_bytes
constexpr std::string_view served_count = " sucessfully processed ";
constexpr std::string_view served_bytes = " bytes \n";
constexpr std::string_view corrupted_who = " \n Error reading who from  \n";
constexpr std::string_view corrupted_input = " Corrupted input file       \n";
constexpr std::string_view kept_in = " The message is kept in '";  // + name + "' \n"
constexpr std::string_view all_processed = " All files have been processed \n\n";
// A file over the size cap: " PELDRAN: ERROR: too large to send 'NAME' SIZE bytes, limit LIMIT".
constexpr std::string_view too_large = " PELDRAN: ERROR: too large to send '";  // + name + "' "
constexpr std::string_view too_large_limit = " bytes, limit ";                  // size + this + limit + "\n"
// A file that changed while its parts were sent: " PELDRAN: ERROR: 'NAME' changed while it was sent: not sent".
constexpr std::string_view changed_head = " PELDRAN: ERROR: '";  // + name + changed_tail
constexpr std::string_view changed_tail = "' changed while it was sent: its parts are taken back \n";
// A request past the limit per sender: " PELDRAN: ERROR: over the limit of N requests, not sent 'NAME'".
constexpr std::string_view over_limit = " PELDRAN: ERROR: over the limit of ";  // + limit
constexpr std::string_view over_limit_tail = " requests, not sent '";           // + name + "'\n"
// A listing sent: " File: NAME listed SHOWN of ALL entries ".
constexpr std::string_view listed = " listed ";  // served_file + name + this + shown + listed_of + all + listed_tail
constexpr std::string_view listed_of = " of ";
constexpr std::string_view listed_tail = " entries \n";

// The mailbox's lock files and its import file: " PELDRAN: 'NAME' ..." with
// the host's name of the lock or the DOS name of the file.
constexpr std::string_view mailbox_head = " PELDRAN: '";
constexpr std::string_view lock_busy_tail = "' stayed locked: the spool waits for the next run \n";
constexpr std::string_view lock_failed_tail = "' cannot be made: the run goes on without it \n";
constexpr std::string_view stale_lock_tail = "' was older than an hour: removed as stale \n";
constexpr std::string_view dead_lock_tail = "' was left by a run that stopped: removed \n";
constexpr std::string_view future_lock_tail = "' was dated in the future: removed as stale \n";
constexpr std::string_view boot_lock_tail = "' was made before the machine last started: removed as stale \n";
// A lock's name taken by no plain file: "can't open 'PATH'" and why.
constexpr std::string_view not_plain_head = "The lock '";  // + path + not_plain_tail
constexpr std::string_view not_plain_tail = "' is no plain file: nothing can take it or tell that it is stale\n\n";
constexpr std::string_view handed_tail = "' now holds the replies for the BBS to import \n";
constexpr std::string_view not_imported_tail = "' is not imported yet: the replies wait in '";  // + reply name + "' \n"
constexpr std::string_view import_busy_tail = "' stayed locked: the replies wait in '";         // + reply name + "' \n"
constexpr std::string_view hand_off_failed_head = " PELDRAN: ERROR: can't hand the replies to '";  // + name
constexpr std::string_view hand_off_failed_tail = "': they wait in '";  // + reply name + "' \n"
// An import file the replies cannot be handed to: "can't open 'NAME'" and why.
constexpr std::string_view import_head = "The import file '";  // + name + one of these
constexpr std::string_view import_not_plain_tail = "' is no plain file\n\n";
constexpr std::string_view import_no_directory_tail = "' is in no directory that exists\n\n";
constexpr std::string_view import_own_tail = "' is one of the server's own files\n\n";
constexpr std::string_view untold_tail =
    "' was taken over with neither a lock nor a lease to tell that the BBS had finished writing it \n";
constexpr std::string_view rights_tail = "' was made again without the rights of the one it replaces \n";
// A reply file made in capitals among names in small letters.
constexpr std::string_view capitals_head = " PELDRAN: WARNING: created '";  // + host name + capitals_tail
constexpr std::string_view capitals_tail =
    "' in capitals where every other name is in small letters: a mailbox looking for it in small letters never sees "
    "it \n";

// Exit statuses.
constexpr int status_done = 0;
constexpr int status_no_reply_file = 1;
constexpr int status_corrupted = 254;
constexpr int status_fatal = 255;

// ---- The run's settings and open files -------------------------------------

struct Run {
  Settings settings;
  std::time_t started = 0;
  queue::SpoolPlace spool_place;  // where the spool is, and is held while taken over
  long long reply_start = 0;      // the reply file's length before this run's replies
  dos::FileId config_id;          // the configuration file this run read
  Options options;                // VORKEN.OPT's, or every option off
  dos::FileId options_id;         // the options file this run read, if any
  SenderTally senders;            // requests per sender in this batch
  Text time_stamp;                // the start time as every request's log entry shows it

  // The batch whose replies are not yet safe, as its record on the disk says.
  queue::RecordPlace record_place;
  queue::BatchRecord record;
  bool batch_recorded = false;
  bool finished_stopped_batch = false;  // this run answered a stopped run's batch first
  std::string work_path;                // the work copy on the host
  PathText kept_name;                   // where corrupted messages are kept, as the log names it
  std::string kept_path;
  dos::FileId kept_id;  // the kept messages at the start: never served

  // The mailbox's locks on the spool and on a reply file that may be its
  // import file (one lock where they share a stem), and the hand-off of the
  // replies when the options name the import file.
  queue::LockFile spool_lock;
  queue::LockFile reply_lock;
  bool one_lock = false;
  bool hand_off = false;
  queue::Handoff handoff;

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
  // A lock outlives the run only where the run is killed; its process id tells the next run so.
  queue::release_lock(run.spool_lock);
  queue::release_lock(run.reply_lock);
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

// A second run in the directory waits for the first, and gives up touching
// nothing. The run log is the lock: every run has it, so no file of its own
// is needed.
[[noreturn]] void stopped_by_signal(Run& run);

void lock_directory(Run& run) {
  if (queue::lock_for_the_run(log_name, queue::run_lock_wait_ms)) return;
  if (dos::sys::stop_requested()) stopped_by_signal(run);
  fatal_open(run, status_fatal, log_name, another_run);
}

std::string_view decimal(char (&text)[24], long long n) {
  int length = std::snprintf(text, sizeof text, "%lld", n);
  return {text, static_cast<std::size_t>(length)};
}

// A name cut at its entry's width would have every later word read as the
// wrong setting: the run stops before it touches any file so named.
void read_configuration(Run& run) {
  ConfigurationError error;
  if (::read_configuration(configuration_name, run.settings, run.config_id, error)) return;
  if (error.fault != ConfigurationFault::too_long)
    fatal_open(run, status_fatal, configuration_name, must_exist, {}, true);
  char number[24], width[24];
  log_line(run, bad_entry, decimal(number, error.entry), options_in, configuration_name, "'\n");
  log_line(run, entry_longer_head, error.what, entry_longer, decimal(width, static_cast<long long>(error.width)),
           entry_longer_tail);
  console(check_log);
  end_run(run, status_fatal);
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

// ---- The mailbox's locks and its import file -------------------------------

// A lock that no program can ever take or remove would hold the spool, or
// the replies, for good while every run ended as if all were well: the run
// stops with a status that shows.
[[noreturn]] void lock_not_plain(Run& run, const queue::LockFile& lock) {
  fatal_open(run, status_fatal, lock.path, not_plain_head, not_plain_tail, true);
}

void log_lock_notes(Run& run, const queue::LockFile& lock, const queue::LockNotes& notes) {
  if (notes.stale_removed) log_line(run, mailbox_head, lock.path, stale_lock_tail);
  if (notes.future_removed) log_line(run, mailbox_head, lock.path, future_lock_tail);
  if (notes.before_boot_removed) log_line(run, mailbox_head, lock.path, boot_lock_tail);
  if (notes.dead_removed) log_line(run, mailbox_head, lock.path, dead_lock_tail);
  if (notes.not_plain) lock_not_plain(run, lock);
}

[[noreturn]] void import_unusable(Run& run, std::string_view why_tail) {
  fatal_open(run, status_fatal, run.options.import_name.view(), import_head, why_tail, true);
}

// The replies are moved to the import file's name whole: a device there
// would swallow them, a directory or a missing directory keep them waiting
// for good, and a file of the server's own would be replaced by them (the
// corrupted messages, the spool) or take them in as its own text. So such a
// name stops the run at start-up, before anything is touched.
void check_import_file(Run& run) {
  const queue::Handoff& h = run.handoff;
  switch (queue::check_import_place(h)) {
    case queue::ImportPlace::not_plain: import_unusable(run, import_not_plain_tail);
    case queue::ImportPlace::no_directory: import_unusable(run, import_no_directory_tail);
    case queue::ImportPlace::usable: break;
  }
  std::string own[] = {
      {}, {}, {}, {}, run.spool_place.spool, run.work_path, run.kept_path, h.lock.path, run.spool_lock.path};
  const std::string_view fixed[] = {log_name, configuration_name, options_name, link_table_name};
  for (std::size_t i = 0; i < std::size(fixed); ++i) dos::host_path(fixed[i], own[i]);
  for (const std::string& path : own)
    if (!path.empty() && queue::same_place(h.import, path)) import_unusable(run, import_own_tail);
}

// Where the locks are, and the import file when the options name one. A
// reply file that is the import file itself is not handed over but appended
// to under the import file's lock.
void find_mailbox_files(Run& run) {
  if (!queue::find_lock(run.settings.spool_name.view(), run.spool_lock)) spool_missing(run);
  std::string_view reply = run.settings.reply_name.view(), import = run.options.import_name.view();
  if (!import.empty()) {
    if (!queue::find_handoff(reply, import, run.handoff)) reply_file_failed(run);
    run.hand_off = run.handoff.reply != run.handoff.import && !(dos::file_id(reply) == dos::file_id(import));
    if (run.hand_off) check_import_file(run);
  }
  if (!run.hand_off) {
    if (!queue::find_lock(reply, run.reply_lock)) reply_file_failed(run);
    run.one_lock = run.reply_lock.path == run.spool_lock.path;
  }
  // A run stopped while it held a lock leaves it; the mailbox would wait for
  // it (an hour, for a lock it cannot tell is stale) while nothing else here
  // may need the lock again.
  for (const queue::LockFile* lock : {&run.spool_lock, &run.reply_lock, &run.handoff.lock}) {
    if (lock->path.empty()) continue;
    queue::LockNotes notes;
    queue::clear_left_lock(*lock, notes);
    log_lock_notes(run, *lock, notes);
  }
}

// False when the mailbox held the lock for the whole wait.
bool take(Run& run, queue::LockFile& lock) {
  queue::LockNotes notes;
  queue::LockResult result = queue::take_lock(lock, queue::lock_wait_ms, notes);
  bool no_directory = errno == ENOENT;
  log_lock_notes(run, lock, notes);
  if (result == queue::LockResult::busy) {
    log_line(run, mailbox_head, lock.path, lock_busy_tail);
    return false;
  }
  // Where the lock's directory is missing, so is the file's, and its own stop says so.
  if (result == queue::LockResult::failed && !no_directory) log_line(run, mailbox_head, lock.path, lock_failed_tail);
  return true;
}

// Moves finished replies on to the mailbox's import file, as far as they can
// go now; what cannot go waits in the reply file for a later run.
void hand_replies_over(Run& run) {
  if (!run.hand_off) return;
  queue::LockNotes notes;
  queue::Handed handed = queue::hand_over(run.handoff, queue::handoff_lock_wait_ms, notes);
  log_lock_notes(run, run.handoff.lock, notes);
  std::string_view import = run.options.import_name.view(), reply = run.settings.reply_name.view();
  // Once a move across file systems has begun, the replies wait on its way.
  const std::string waiting = handed == queue::Handed::handed ? std::string() : queue::replies_wait_in(run.handoff);
  if (!waiting.empty()) reply = waiting;
  switch (handed) {
    case queue::Handed::handed: log_line(run, mailbox_head, import, handed_tail); break;
    case queue::Handed::waiting: log_line(run, mailbox_head, import, not_imported_tail, reply, "' \n"); break;
    case queue::Handed::busy:
      log_line(run, mailbox_head, run.handoff.lock.path, import_busy_tail, reply, "' \n");
      break;
    case queue::Handed::failed: log_line(run, hand_off_failed_head, import, hand_off_failed_tail, reply, "' \n"); break;
    case queue::Handed::nothing: break;
  }
}

[[noreturn]] void nothing_more(Run& run);

// The mailbox appends to its export file, and imports its import file, only
// while it holds their locks; the run takes the same locks, so neither side
// ever reads what the other is half-way through writing. A reply file that
// may be the import file is locked for as long as the run appends to it.
// While the mailbox keeps a lock, the spool waits as it is for the next run.
void lock_reply_file(Run& run) {
  if (!run.hand_off && !take(run, run.reply_lock)) nothing_more(run);
}

// The spool's lock is held from before the take-over until the spool is set aside.
void lock_spool(Run& run) {
  if (!run.one_lock && !take(run, run.spool_lock)) nothing_more(run);
}

// The work copy and the reply file hold the batch and its answers: a device,
// FIFO or directory in their place would swallow them (or block the run), so
// the run stops before it touches the spool.
void check_run_files(Run& run) {
  if (!queue::find_spool_place(run.settings.spool_name.view(), run.spool_place)) spool_missing(run);
  if (!queue::regular_or_absent(run.settings.work_name.view()) ||
      !queue::find_record_place(run.settings.work_name.view(), run.record_place) ||
      !dos::host_path(run.settings.work_name.view(), run.work_path))
    work_copy_failed(run);
  if (!queue::regular_or_absent(run.settings.reply_name.view())) reply_file_failed(run);
  run.kept_name = kept_messages_name(run.settings.work_name.view());
  if (!dos::host_path(run.kept_name.view(), run.kept_path)) work_copy_failed(run);
  // A run that adds to it ends right after, so its identity is taken once.
  run.kept_id = dos::file_id(run.kept_name.view());
}

// The record's directory is synced whenever the record is written or
// removed, which makes every name in it durable too: the set-aside and
// recreated spool, a reply file created by this run. A file that lives in
// another directory than the work copy gets its own directory synced.
bool sync_directory_apart(Run& run, const std::string& host_path) {
  std::string dir = host_path.substr(0, host_path.rfind('/') + 1);
  std::string work_dir = run.work_path.substr(0, run.work_path.rfind('/') + 1);
  return dir == work_dir || queue::sync_directory_of(host_path);
}

// True when the spool holds at least one character under the text-file rule.
bool open_spool(Run& run) {
  if (!run.spool.open(run.settings.spool_name.view(), dos::Mode::read) || run.spool.id() == run.log.id())
    spool_missing(run);
  // A look at the first character leaves it, and the buffer it came in, for
  // the copy: the spool is read once. Ctrl-Z bytes are looked past: a spool
  // that a DOS tool closed with one before the BBS appended is not empty. Its
  // copy still ends at the first Ctrl-Z, so it starts again at the start.
  bool past_ctrl_z = false;
  while (run.spool.peek() == dos::end_of_file) {
    if (!run.spool.step_past_ctrl_z()) return false;
    past_ctrl_z = true;
  }
  if (past_ctrl_z) run.spool.rewind();
  return true;
}

void open_reply_file(Run& run) {
  bool made = dos::is_missing(run.settings.reply_name.view());
  if (!run.reply.open(run.settings.reply_name.view(), dos::Mode::append, {&run.log, &run.spool}) ||
      !run.reply.is_regular())
    reply_file_failed(run);
  run.reply_start = run.reply.length();
  // A mailbox looks for its import file in small letters only.
  std::string path;
  if (made && dos::host_path(run.settings.reply_name.view(), path) && dos::stands_out_in_case(path))
    log_line(run, capitals_head, path, capitals_tail);
}

// A take-over that cannot finish gives the set-aside batch back to the spool
// and stops. A record that may have reached the disk all the same goes
// first; where it cannot be removed, the batch stays with it instead (the
// work copy is whole by then), and the next run answers it from there.
[[noreturn]] void give_back(Run& run, void (*stop)(Run&)) {
  if (queue::remove_batch_record(run.record_place)) {
    queue::drop_rest(run.spool_place);
    queue::put_back(run.spool_place);
  }
  stop(run);
  end_run(run, status_fatal);
}

// Moves every request of the spool into the work copy and leaves the spool
// empty for the BBS. The spool lets the batch go only once the work copy is
// on the disk and the batch's record says where its replies go: until then
// the requests stay where the BBS put them, and from then on the next run
// can finish the batch whatever stops this one.
void take_over_spool(Run& run) {
  if (!run.work.open(run.settings.work_name.view(), dos::Mode::read_write, {&run.log, &run.spool, &run.reply}) ||
      !run.work.is_regular())
    work_copy_failed(run);
  run.spool.copy_to(run.work);
  if (dos::sys::stop_requested()) stopped_by_signal(run);

  // A read-only spool cannot be emptied; its requests stay in it.
  bool sole_opener = false;
  if (run.spool.is_read_only() || !queue::set_aside(run.spool, run.spool_place, queue::writer_wait_ms, &sole_opener)) {
    run.spool.close();
    spool_not_recreated(run);
  }
  // Neither a lock nor a lease told that the BBS had finished writing: an
  // append it makes later through an earlier open is lost.
  bool locked = queue::holds(run.spool_lock) || (run.one_lock && queue::holds(run.reply_lock));
  if (!sole_opener && !locked) log_line(run, mailbox_head, run.settings.spool_name.view(), untold_tail);
  // The mailbox's next append makes a new spool: it need wait no longer.
  if (!run.one_lock) queue::release_lock(run.spool_lock);
  // Whatever the BBS appended while the copy ran, up to its last writer's close.
  run.spool.resume_after_eof();
  run.spool.copy_to(run.work);
  // The copy ends at a Ctrl-Z; what stands behind it is the next run's.
  long long rest_from = run.spool.ended_at_ctrl_z() ? run.spool.tell() : -1;
  bool spool_read = !run.spool.error() && (!run.spool.ended_at_ctrl_z() || rest_from >= 0);
  run.spool.close();

  // A spool that could not be read to its end is given back whole.
  if (!spool_read) give_back(run, spool_missing);
  if (dos::sys::stop_requested()) give_back(run, stopped_by_signal);
  if (!run.work.sync()) give_back(run, work_copy_failed);
  int rest = rest_from >= 0 ? queue::keep_rest(run.spool_place, rest_from) : 0;
  bool rights_kept = true;
  if (rest < 0 || !queue::recreate_spool(run.spool_place, &rights_kept) ||
      !sync_directory_apart(run, run.spool_place.spool))
    give_back(run, spool_not_recreated);
  if (!rights_kept) log_line(run, mailbox_head, run.settings.spool_name.view(), rights_tail);

  run.record = queue::BatchRecord{};
  run.record.work = {run.work.id(), run.work.length()};
  run.record.reply = {run.reply.id(), run.reply_start};
  run.record.kept = queue::mark_of(run.kept_path);
  run.record.rest_kept = rest > 0;
  if (run.record.work.length < 0 || run.reply_start < 0 || !queue::write_batch_record(run.record_place, run.record))
    give_back(run, work_copy_failed);
  run.batch_recorded = true;
  // The record holds the batch now; a set-aside spool left behind would be
  // taken over, and answered, again.
  if (!queue::drop_set_aside(run.spool_place)) spool_not_recreated(run);
  run.work.rewind();
}

// ---- The request loop -------------------------------------------------------

// The server's own files are never served: the run log holds every user's
// requests, the kept messages and the import file other users' text, and the
// configuration and link table show the machine's layout; the locks are the
// run's. The spool and the link table are
// looked up afresh, since the BBS and the sysop may replace them while the
// run goes on.
struct ServerFiles {
  dos::FileId ids[11];
};

ServerFiles server_files(Run& run) {
  return {{run.log.id(), run.work.id(), run.reply.id(), run.config_id, run.options_id,
           dos::file_id(run.settings.spool_name.view()), dos::file_id(link_table_name), run.kept_id,
           run.spool_lock.held, run.reply_lock.held, dos::file_id(run.options.import_name.view())}};
}

bool is_server_file(Run& run, const dos::TextFile& file) {
  dos::FileId id = file.id();
  for (const dos::FileId& own : server_files(run).ids)
    if (id == own) return true;
  return false;
}

// The replies of a batch that is not finished are taken back out of the
// reply file, the torn last one with them: the next run answers the batch
// again behind the reply file's length before it.
void take_back_replies(Run& run) {
  if (run.batch_recorded && run.reply.id() == run.record.reply.id && run.reply.length() >= run.record.reply.length)
    run.reply.truncate_to(run.record.reply.length);
}

// Replies that did not reach the disk answered nobody. The batch stays in
// its record, for the next run to answer once the disk has room.
[[noreturn]] void replies_not_written(Run& run) {
  take_back_replies(run);
  reply_file_failed(run);
}

[[noreturn]] void stopped_by_signal(Run& run) {
  take_back_replies(run);
  log_line(run, stopped, stopped_why);
  end_run(run, status_fatal);
}

// The replies before a corrupted message are made safe, its text is kept
// for the operator, and the batch's record moves on behind it, so the next
// run answers the requests that follow before anything newer. Where any of
// that fails the record stays as it was: the next run tries again from there.
void keep_corrupted_message(Run& run, long long from) {
  MessageSpan span = corrupted_message(run.work, from);
  if (span.begin < 0 || !run.reply.sync()) return;
  for (const dos::TextFile* file : {&run.log, &run.work, &run.reply})
    if (dos::file_id(run.kept_name.view()) == file->id()) return;
  queue::BatchRecord next = run.record;
  if (!queue::append_once(run.kept_path, run.record.kept, run.work_path, span.begin, span.end, next.kept)) return;
  next.resume_at = span.end;
  next.reply.length = run.reply.length();
  if (next.reply.length < 0 || !queue::write_batch_record(run.record_place, next)) return;
  log_line(run, kept_in, run.kept_name.view(), "' \n");
}

[[noreturn]] void corrupted_request(Run& run, long long from) {
  log_line(run, corrupted_who, corrupted_input, served_file, run.settings.work_name.view(), " \n");
  // A work copy that failed to read is no corrupted message: the batch waits in it.
  if (!run.work.error() && from >= 0) keep_corrupted_message(run, from);
  end_run(run, status_corrupted);
}

// The batch's replies are on the disk: the text kept from behind a Ctrl-Z
// goes back into the spool, and only then does the record go.
void finish_batch(Run& run) {
  if (!run.reply.sync()) replies_not_written(run);
  if (run.record.rest_kept && queue::rest_kept(run.spool_place) && !queue::put_back_rest(run.spool_place))
    spool_missing(run);
  std::string reply_path;
  if (!dos::host_path(run.settings.reply_name.view(), reply_path) || !sync_directory_apart(run, reply_path) ||
      !sync_directory_apart(run, run.spool_place.spool) || !queue::remove_batch_record(run.record_place))
    work_copy_failed(run);
  run.batch_recorded = false;
}

[[noreturn]] void requests_done(Run& run) {
  run.reply.close();
  hand_replies_over(run);
  log_line(run, all_processed);
  console(all_processed);
  run.work.close();
  run.log.close();
  end_run(run, status_done);
}

// How a served file went out.
enum class Sent { sent, too_many_parts, changed };

// A file longer than a part goes out as one reply per part, each whole in
// itself. Every title carries the count, so the file is read once into its
// layout, the length of each part, before the first part goes out; a file
// that needs more parts than the options allow is not sent at all. Should
// the file shrink before its last part is sent, the parts already written
// would promise parts that never come: they are taken back out of the reply
// file, and the requester is told to ask again. The last part takes
// whatever is left, should the file have grown.
Sent send_file(Run& run, const reply::Address& to, dos::TextFile& requested) {
  static char block[64 * 1024];
  static std::vector<long long> layout;
  layout.clear();
  if (run.options.part_size > 0) {
    parts::Scout scout(requested, run.options.part_size, block);
    for (long long length = scout.next(); length > 0; length = scout.next()) {
      if (static_cast<long long>(layout.size()) == run.options.max_parts) return Sent::too_many_parts;
      layout.push_back(length);
    }
    requested.rewind();
  }
  if (layout.size() <= 1) {
    reply::write_file_reply(run.reply, to, requested);
    return Sent::sent;
  }
  const long long start = run.reply.length();
  const Text title(to.title);
  const std::size_t count = layout.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (requested.peek() == dos::end_of_file && start >= 0 && run.reply.truncate_to(start)) return Sent::changed;
    const reply::PartTitle marked =
        reply::part_title(title, static_cast<long long>(i + 1), static_cast<long long>(count));
    reply::Address part = to;
    part.title = marked.view();
    reply::write_file_reply(run.reply, part, requested, i + 1 == count ? -1 : layout[i]);
  }
  return Sent::sent;
}

// Serves an open requested file, unless it is over the size cap or would
// need more parts than the options allow.
void serve(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& resolved) {
  char size[24], limit[24];
  const long long parts_hold = run.options.part_size * run.options.max_parts;
  long long cap = run.options.max_size;
  Sent sent = Sent::too_many_parts;
  if (cap <= 0 || requested.length() <= cap) {
    sent = send_file(run, to, requested);
    cap = parts_hold;
  }
  if (sent == Sent::sent) {
    log_line(run, served_file, resolved.view(), served_count, decimal(size, requested.length()), served_bytes);
  } else if (sent == Sent::changed) {
    log_line(run, changed_head, resolved.view(), changed_tail);
    reply::write_changed(run.reply, to);
  } else {
    const long long length = requested.length();
    log_line(run, too_large, resolved.view(), "' ", decimal(size, length), too_large_limit);
    log_line(run, decimal(limit, cap), "\n");
    reply::write_too_large(run.reply, to, length, cap);
  }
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
  const bool linked = resolve_links(resolved, run.log) == LinkLookup::matched;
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
    serve(run, to, requested, resolved);
    requested.close();
    return;
  }
  requested.close();
  if (below && send_listing(run, to, name, path, resolved, linked)) return;
  log_line(run, cant_open_request, resolved.view(), "'\n");
  reply::write_apology(run.reply, to);
}

// Answers the batch in the work copy from where the stream stands to its
// end. Returns once every request is answered; a stop, a corrupted request
// or a work copy that fails to read ends the run here.
void answer_batch(Run& run) {
  Text sender, route, name;
  run.time_stamp = time_stamp(run.started);
  // The limit per sender counts within one batch: a stopped run's batch
  // answered first is a batch of its own.
  run.senders = SenderTally{};
  // The loop ends by itself only on a work copy that can no longer be read.
  while (!(run.work.eof() && run.work.error())) {
    if (dos::sys::stop_requested()) stopped_by_signal(run);
    // A request without R: lines gets an empty route, never the previous
    // requester's, and one without a title line an empty name.
    route.clear();
    name.clear();
    long long at = run.work.tell();
    RequestRead result = read_request(run.work, sender, route, name);
    if (result == RequestRead::corrupted) corrupted_request(run, at);
    if (result == RequestRead::end) break;
    answer_request(run, sender, route, name);
  }
  // The end of a work copy that failed to read is no end: the rest of the batch waits there.
  if (run.work.error()) corrupted_request(run, -1);
}

// ---- A batch that a stopped run left --------------------------------------

// A run that stopped after the spool let its batch go left the batch's
// record; the batch is answered again, behind the reply file's length before
// that run's replies, ahead of anything newer. A run that stopped before
// that left the batch in the set-aside spool, or half-way through putting it
// back; it goes back into the spool, ahead of what the BBS appended since.
void finish_stopped_batch(Run& run) {
  queue::drop_unfinished_record(run.record_place);
  if (!queue::finish_stopped_put_backs(run.spool_place)) spool_missing(run);
  int found = queue::read_batch_record(run.record_place, run.record);
  if (found < 0) work_copy_failed(run);
  if (found == 0) {
    // Text behind a Ctrl-Z kept by a take-over that never got as far as its
    // record is still in the set-aside spool.
    queue::drop_rest(run.spool_place);
    return;
  }
  run.batch_recorded = true;
  // That run's set-aside spool is in the work copy already.
  if (!queue::drop_set_aside(run.spool_place)) spool_not_recreated(run);
  log_line(run, answering_again);

  if (!run.reply.open(run.settings.reply_name.view(), dos::Mode::append, {&run.log}) || !run.reply.is_regular())
    reply_file_failed(run);
  if (run.reply.id() == run.record.reply.id && run.reply.length() >= run.record.reply.length) {
    if (!run.reply.truncate_to(run.record.reply.length)) reply_file_failed(run);
  } else {
    // The BBS imported the replies since: the batch is answered again all
    // the same, since a request answered twice is better than one lost.
    log_line(run, reply_taken_head, run.settings.reply_name.view(), reply_taken_tail);
    run.record.reply = {run.reply.id(), run.reply.length()};
    if (run.record.reply.length < 0 || !queue::write_batch_record(run.record_place, run.record)) reply_file_failed(run);
  }
  // The work copy must still hold the whole batch; one restored from a
  // backup is another file with the same bytes, and serves as well.
  if (!run.work.open(run.settings.work_name.view(), dos::Mode::read, {}) || run.work.length() != run.record.work.length)
    work_copy_failed(run);
  run.work.seek_to(run.record.resume_at);
  answer_batch(run);
  finish_batch(run);
  run.reply.close();
  run.work.close();
  run.finished_stopped_batch = true;
}

void recover_earlier_batch(Run& run) {
  if (queue::batch_held_aside(run.spool_place) && !queue::put_back(run.spool_place)) spool_missing(run);
}

// A run with no requests to take over still moves waiting replies on.
[[noreturn]] void nothing_more(Run& run) {
  if (run.finished_stopped_batch) requests_done(run);
  run.spool.close();
  hand_replies_over(run);
  console(no_files);
  end_run(run, status_done);
}

}  // namespace

int main(int argc, char** argv) {
  answer_command_line(argc, argv, reply::version);
  static Run run;

  dos::sys::prepare_process();
  console(banner);
  open_run_log(run);
  lock_directory(run);
  run.started = std::time(nullptr);
  read_configuration(run);
  check_callsign(run);
  read_options(run);
  check_run_files(run);
  find_mailbox_files(run);

  lock_reply_file(run);
  finish_stopped_batch(run);
  recover_earlier_batch(run);
  if (!open_spool(run)) nothing_more(run);
  lock_spool(run);
  open_reply_file(run);
  take_over_spool(run);

  answer_batch(run);
  finish_batch(run);
  requests_done(run);
}
