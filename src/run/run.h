// One run of the VORKEN server: what its stages share, and how a stage tells
// main that the run ends.
//
// A run takes the whole request spool over, answers every request in it with
// a reply message for the BBS to import, and records everything in the run
// log. main() (main.cpp) calls the stages in order; each returns Stop::none to
// let the next one go on, or the way the run ends. Only main writes a stop's
// lines and picks the exit status.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "mail/body_commands.h"
#include "mail/configuration.h"
#include "mail/descriptions.h"
#include "mail/field.h"
#include "mail/options.h"
#include "mail/reply.h"
#include "mail/request_kind.h"
#include "mail/senders.h"
#include "mail/seven_plus.h"
#include "mail/uuencode.h"
#include "queue/batch_record.h"
#include "queue/import_file.h"
#include "queue/lock_file.h"
#include "queue/spool.h"

inline constexpr std::string_view run_log_name = "VORKEN.LOG";

// How a stage ends.
enum class Stop {
  none,                 // go on with the next stage
  done,                 // the batch is answered and its replies are safe
  nothing_to_take,      // no requests in the spool, or the mailbox kept its lock
  another_run,          // a second run in the directory waited in vain for the first; run.run_lock_holder is it
  run_lock_unusable,    // the run lock's file cannot be made one that only the run's account opens
  spool_rights,         // a spool made in place of the spool cannot get its rights; the old one was kept
  spool_is_own,         // the spool is one of the server's own files, or leads into the served area; run.spool_clash
  signal,               // a stopping signal asked the run to end
  no_configuration,     // VORKEN.CFG cannot be read
  entry_too_long,       // a name in VORKEN.CFG is longer than its entry; run.configuration_error says which
  callsign_too_long,    // the callsign in VORKEN.CFG is too long for the replies
  options_unreadable,   // VORKEN.OPT is there but cannot be read
  bad_options,          // a line of VORKEN.OPT cannot be used; run.options_error says which
  spool_missing,        // the spool (or a batch the spool must get back) cannot be reached
  work_copy_failed,     // the work copy or the batch record cannot be written
  spool_not_recreated,  // the spool cannot be emptied for the BBS
  reply_file_failed,    // the reply file cannot be written
  lock_not_plain,       // a lock's name is taken by no plain file; run.unusable_lock names it
  import_not_plain,     // the import file's name is taken by no plain file
  import_no_directory,  // the import file would be in no directory that exists
  import_is_own,        // the import file is one of the server's own files
  corrupted_request,    // a request's header is corrupted; the stage logged it
};

// The host's failure that caused a stop, taken where the stage decides to
// stop, before anything it does on its way out (giving the batch back,
// cutting the replies back, writing the stop's lines) can fail in its turn
// and hide it. Nothing taken: no host call failed, or the stage took none and
// main takes what failed in that stage.
struct StopCause {
  dos::sys::Failure failed;   // the last failure other than a missing name
  dos::sys::Failure missing;  // the first name that was not there
  bool taken = false;
};

// What answering a request reuses from one request to the next: names,
// files, lists and buffers that keep their room for the whole run, so that
// a run serving thousands of requests allocates nothing anew for each.
// Nothing in it is read before the request that uses it has set it.
struct Workspace {
  request_kind::Request asked;    // the request answered, classified
  dos::TextFile requested;        // the file a request names
  char block[64 * 1024];          // a text's parts looked for
  std::vector<long long> layout;  // the length of each of those parts
  // A block of a binary file and its uuencode lines: 2.4 MiB, made at the
  // first file sent uuencoded, so that a run that sends none never fills them.
  std::unique_ptr<uuencode::Buffers> uuencoded;
  seven_plus::ErrorReport report;                 // a returned 7PLUS error report, read
  std::string body_report;                        // a 7PLUS error report a message's body held
  std::vector<reply::ListingLine> entries, hits;  // a listing's lines, a search's
  dos::TextFile listed;                           // a listed file, looked at for the binary mark
  std::string listed_name;
  PathText help_path, help_resolved;  // the help file the options name
  dos::TextFile help;
  PathText footer_path;  // the footer the options name
  dos::TextFile footer;
  std::vector<Text> not_answered;  // the requests past MAXFILES that a reply names
};

// What the layers below keep for the life of a process, forgotten when a
// run is made: what an earlier run in the same process kept of names and of
// the link table may describe other files under the same identities.
struct FreshStart {
  FreshStart();
};

// Every file of the run, resolved once at start-up: the stages take the host
// path from here, and the run log shows the DOS name. An identity is the
// file's when it was resolved, or the one the run read (the configuration,
// the options); the corrupted messages' stays the one at the start: a run
// that adds to them ends right after.
struct RunFiles {
  dos::ResolvedFile run_log, configuration, options, link_table;  // the fixed names, in the current directory
  dos::ResolvedFile spool, work, reply;                           // VORKEN.CFG's
  dos::ResolvedFile corrupted;                                    // VORKEN.BAD, beside the work copy
  dos::ResolvedFile import;                                       // the options' IMPORT, where given
};

// The run's settings and open files. It is large (the workspace's
// buffers): each run makes one, once, and not on the stack.
struct Run {
  // A run starts from nothing kept, made first.
  FreshStart fresh;
  Settings settings;
  RunFiles files;
  std::time_t started = 0;
  std::string run_lock_path;       // one run at a time: the lock file beside the run log
  long long run_lock_holder = -1;  // the process id of the run that held it, where known
  struct {
    std::string_view what;                 // "the link table", ...
    std::string name;                      // its name, as the run log gives it
  } spool_clash;                           // which of the server's files the spool is, for its stop
  queue::SpoolPlace spool_place;           // where the spool is, and is held while taken over
  long long reply_start = 0;               // the reply file's length before this run's replies
  ConfigurationError configuration_error;  // why VORKEN.CFG could not be used
  Options options;                         // VORKEN.OPT's, or every option off
  OptionsError options_error;              // why VORKEN.OPT could not be used
  SenderTally senders;                     // requests per sender in this batch
  body::Requests requests;                 // the current message's requests beyond its title's first word
  descriptions::Shelf descriptions;        // the served directories' FILES.BBS, read once each
  Text time_stamp;                         // the start time as every request's log entry shows it
  bool directories_checked = false;        // the base directory and the link targets were looked for

  // The batch whose replies are not yet safe, as its record on the disk says.
  queue::RecordPlace record_place;
  queue::BatchRecord record;
  bool batch_recorded = false;
  bool finished_stopped_batch = false;  // this run answered a stopped run's batch first

  // The mailbox's locks on the spool and on a reply file that may be its
  // import file (one lock where they share a stem), and the hand-off of the
  // replies when the options name the import file.
  queue::LockFile spool_lock;
  queue::LockFile reply_lock;
  bool one_lock = false;
  bool hand_off = false;
  queue::Handoff handoff;
  const queue::LockFile* unusable_lock = nullptr;  // the lock no program can take, for its stop
  const queue::LockFile* kept_lock = nullptr;      // the lock the mailbox kept for the whole wait
  StopCause cause;                                 // why the stop that ends the run came, for its reason line

  dos::TextFile log;
  dos::TextFile spool;
  dos::TextFile work;
  dos::TextFile reply;

  Workspace workspace;
};

void log_line(Run& run, std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
              std::string_view e = {});

void console(std::string_view text);

// Takes the host's failures of the current stage as the cause of `stop`,
// unless a cause is taken already, and gives `stop` back.
Stop stop_with_cause(Run& run, Stop stop);
// The same with the call that has just failed, whatever its errno, as the
// cause: for a step that stops right over a name that was not there.
Stop stop_with_latest(Run& run, Stop stop);
// Forgets the failures and the cause before a stage of its own.
void forget_cause(Run& run);

// The whole run, as main() runs it; the fuzz target that drives whole runs
// calls it in a process of its own. Returns the exit status.
int run_server(int argc, char** argv);
