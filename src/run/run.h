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
#include "queue/run_lock.h"
#include "queue/spool.h"

inline constexpr std::string_view run_log_name = "VORKEN.LOG";

// The host's failure that caused a stop, taken from the stage's failures
// where the stage decides to stop, before anything it does on its way out (giving the batch back,
// cutting the replies back, writing the stop's lines) can fail in its turn
// and hide it.
struct StopCause {
  dos::sys::Failure failed;   // the last failure other than a missing name
  dos::sys::Failure missing;  // the first name that was not there
  bool taken = false;
};

// How a stage ends: its kind, and what main needs to write the stop's lines,
// brought along from where the stage decided to stop: the file it is over,
// the host's failure that caused it, and the details of its kind.
struct Stop {
  enum class Kind {
    none,                 // go on with the next stage
    done,                 // the batch is answered and its replies are safe
    nothing_to_take,      // no requests in the spool, or the mailbox kept its lock (`file`, where it did)
    another_run,          // a second run in the directory waited in vain for the first (`holder`)
    run_lock_unusable,    // the run lock's file (`file`) cannot be made one that only the run's account opens
    spool_rights,         // a spool made in place of the spool cannot get its rights; the old one was kept
    spool_is_own,         // the spool is one of the server's own files, or leads into the served area (`clash`)
    signal,               // a stopping signal asked the run to end
    no_configuration,     // VORKEN.CFG cannot be read
    entry_too_long,       // a name in VORKEN.CFG is longer than its entry (`configuration`)
    callsign_too_long,    // the callsign in VORKEN.CFG is too long for the replies
    options_unreadable,   // VORKEN.OPT is there but cannot be read
    bad_options,          // a line of VORKEN.OPT cannot be used (`options`)
    spool_missing,        // the spool (or a batch the spool must get back) cannot be reached
    work_copy_failed,     // the work copy or the batch record cannot be written
    record_unreadable,    // a batch record (`file`) is there but cannot be read, or is none this server wrote
    spool_not_recreated,  // the spool cannot be emptied for the BBS
    reply_file_failed,    // the reply file cannot be written
    lock_not_plain,       // a lock's name (`file`) is taken by no plain file
    import_not_plain,     // the import file's name is taken by no plain file
    import_no_directory,  // the import file would be in no directory that exists
    import_is_own,        // the import file is one of the server's own files
    corrupted_request,    // a request's header is corrupted
  };
  // Named as Stop::none, Stop::signal, ...
  using enum Kind;

  Stop(Kind k = none) : kind(k) {}
  Stop(Kind k, std::string_view over) : kind(k), file(over) {}
  friend bool operator==(const Stop& stop, Kind k) { return stop.kind == k; }

  Kind kind = none;
  // The file the stop is over, as its lines name it; empty: the one its kind
  // is always over (the spool, the work copy, ...), filled in by main.
  std::string file;
  StopCause cause;

  // The details of some kinds.
  long long holder = -1;  // another_run: the process id of the run that held the lock, where known
  struct {
    std::string_view what;           // "the link table", ...
    std::string name;                // its name, as the run log gives it
  } clash;                           // spool_is_own: which of the server's files the spool is
  ConfigurationError configuration;  // entry_too_long: which entry
  OptionsError options;              // bad_options: which line, and why
  // A corrupted request came first (the stop's own, or one whose replies
  // then failed to reach the disk): its lines go before the stop's, and say
  // where its text was kept, where it was.
  bool corrupted = false;
  bool corrupted_kept = false;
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
  // A run starts from nothing kept, made first; its lock on the directory
  // goes last, once every file of the run is closed.
  FreshStart fresh;
  queue::HeldRunLock run_lock;
  Settings settings;
  RunFiles files;
  std::time_t started = 0;
  std::string run_lock_path;         // one run at a time: the lock file beside the run log
  queue::SpoolPlace spool_place;     // where the spool is, and is held while taken over
  long long reply_start = 0;         // the reply file's length before this run's replies
  Options options;                   // VORKEN.OPT's, or every option off
  SenderTally senders;               // requests per sender in this batch
  body::Requests requests;           // the current message's requests beyond its title's first word
  descriptions::Shelf descriptions;  // the served directories' FILES.BBS, read once each
  Text time_stamp;                   // the start time as every request's log entry shows it
  bool directories_checked = false;  // the base directory and the link targets were looked for

  // The batch whose replies are not yet safe, as its record on the disk says.
  queue::RecordPlace record_place;
  queue::BatchRecord record;
  bool batch_recorded = false;
  bool batch_answered = false;  // this run answered a batch, its own or a stopped run's

  // The mailbox's locks on the spool and on a reply file that may be its
  // import file (one lock where they share a stem), and the hand-off of the
  // replies when the options name the import file.
  queue::LockFile spool_lock;
  queue::LockFile reply_lock;
  bool one_lock = false;
  bool hand_off = false;
  queue::Handoff handoff;

  // What failed in the stage that runs: main keeps the seam's failure watch
  // on it for the whole run, and clears it before each stage.
  dos::sys::Failures failures;

  dos::TextFile log;
  dos::TextFile spool;
  dos::TextFile work;
  dos::TextFile reply;

  Workspace workspace;
};

void log_line(Run& run, std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
              std::string_view e = {});

void console(std::string_view text);

// Gives `stop` back with the host's failures of the current stage as its
// cause, unless it brings one already.
Stop with_cause(const Run& run, Stop stop);
// The same with the call that has just failed, whatever its errno, as the
// cause: for a step that stops right over a name that was not there.
Stop with_latest_cause(const Run& run, Stop stop);

// The whole run, as main() runs it; the fuzz target that drives whole runs
// calls it in a process of its own. Returns the exit status.
int run_server(int argc, char** argv);
