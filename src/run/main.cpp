// VORKEN: one run of the server.
//
// main() is the run's table of contents: the stages in the order they run,
// and how the run ends. Every stage returns Stop::none to let the next one go
// on, or the way the run ends; only here are a stop's lines written and the
// exit status picked.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "dos/sys.h"
#include "mail/configuration.h"
#include "mail/options.h"
#include "mail/reply.h"
#include "mail/time_stamp.h"
#include "queue/lock_file.h"
#include "run/batch.h"
#include "run/command_line.h"
#include "run/mailbox.h"
#include "run/report.h"
#include "run/run.h"
#include "run/start_up.h"
#include "run/stop_reason.h"

namespace {

// ---- The texts a run's end writes, byte for byte ----------------------------

constexpr std::string_view banner =
    "\nZELMOT -  PACKET Quorvex (VORKEN) Server  -  Version 1.00\n"
    "Copyright (C) 2026 the VORKEN developers. Released 2026-12-21.\n\n";

constexpr std::string_view all_processed = " All files have been processed \n\n";
constexpr std::string_view no_files = " \n No files to process \n";
// " \n The mailbox kept its lock 'PATH': the requests wait for the next run \n", in place of
// "No files to process" when the spool was not looked at.
constexpr std::string_view kept_lock_head = " \n The mailbox kept its lock '";
constexpr std::string_view kept_lock_tail = "': the requests wait for the next run \n";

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

// A lock's name taken by no plain file: "can't open 'PATH'" and why.
constexpr std::string_view not_plain_head = "The lock '";  // + path + not_plain_tail
constexpr std::string_view not_plain_tail = "' is no plain file: nothing can take it or tell that it is stale\n\n";
// An import file the replies cannot be handed to: "can't open 'NAME'" and why.
constexpr std::string_view import_head = "The import file '";  // + name + one of these
constexpr std::string_view import_not_plain_tail = "' is no plain file\n\n";
constexpr std::string_view import_no_directory_tail = "' is in no directory that exists\n\n";
constexpr std::string_view import_own_tail = "' is one of the server's own files\n\n";

// A spool that is one of the server's own files: "can't open 'SPOOL'" and
// "The spool 'SPOOL' is the link table 'VEXO.CFG'".
constexpr std::string_view spool_is_head = "The spool '";  // + spool + "' is " + what + " '" + name + "'\n\n"

// A file the run would make in place of the spool lacks its rights.
constexpr std::string_view spool_rights_head = "The spool '";  // + spool + spool_rights_tail
constexpr std::string_view spool_rights_tail =
    "' cannot be given the rights of the one it replaces: it is kept as it was, and its requests wait\n\n";

// One run at a time; with the holder's process id where the lock file tells it.
constexpr std::string_view another_run = "Another VORKEN run is still working in this directory\n\n";
constexpr std::string_view another_run_head = "Another VORKEN run (process ";  // + id + another_run_tail
constexpr std::string_view another_run_tail = ") is still working in this directory\n\n";
constexpr std::string_view run_lock_head = "The run lock '";  // + path + run_lock_tail
constexpr std::string_view run_lock_tail = "' cannot be made a file that only VORKEN's account may open\n\n";
// A stop asked for by a signal.
constexpr std::string_view stopped = "PELDRAN: FATAL ERROR: stopped by a signal\n";
constexpr std::string_view stopped_why = "The requests of this run are answered by the next run\n\n";
// The last line of every fatal stop dates it: a run that stops before its
// first request has no other dated line, and the report counts stops by day.
// "PELDRAN: the run ended with status 255 on Wed Jun 02 18:04:09 1993".
constexpr std::string_view ended_head = "PELDRAN: the run ended with status ";  // + status + ended_on
constexpr std::string_view ended_on = " on ";                                   // + time stamp text, line end and all

// Exit statuses.
constexpr int status_done = 0;
constexpr int status_printed = 0;  // --help or --version
constexpr int status_no_reply_file = 1;
constexpr int status_corrupted = 254;
constexpr int status_fatal = 255;

// ---- The run's stages, in order ---------------------------------------------

using Stage = Stop (*)(Run&);

constexpr Stage stages[] = {
    lock_directory,         // one run at a time: the lock on the run log
    read_configuration,     // the clock, then VORKEN.CFG's five words
    check_callsign,         // a callsign longer than callsign_max stops
    read_options,           // VORKEN.OPT, when it is there
    check_run_files,        // the work copy and the reply file: regular files or absent
    find_mailbox_files,     // the mailbox's locks and import file
    check_spool,            // the spool is none of the server's own files, nor a link into the served area
    recover_queue,          // what a stopped run left, mended in the order of queue/states.h
    lock_reply_file,        // the mailbox's lock on the reply file
    answer_recorded_batch,  // a batch a stopped run recorded is answered again first
    open_spool,             // a spool of nothing but Ctrl-Z bytes: no files to process
    lock_spool,             // the mailbox's lock on the spool
    open_reply_file,        // before anything is taken, so an unwritable one leaves the spool be
    take_over_spool,        // spool into the work copy, spool emptied, batch recorded
    answer_batch,           // every request gets its reply and its log lines
    finish_batch,           // replies synced, the text behind a Ctrl-Z back in the spool, record gone
};

// ---- How a run ends ----------------------------------------------------------

// The common shape of a fatal stop over a named file: "can't open 'NAME'"
// and the line that tells the operator why.
int fatal_open(Run& run, int status, std::string_view name, std::string_view why, std::string_view why_tail = {},
               bool tell_console = false) {
  log_line(run, fatal_cant_open, name, "'\n");
  if (why_tail.empty())
    log_line(run, why);
  else
    log_line(run, why, name, why_tail);
  if (tell_console) console(check_log);
  return status;
}

int bad_options(Run& run, const OptionsError& error) {
  log_line(run, bad_options_line, decimal(error.line).view(), options_in, options_name, "'\n");
  if (error.fault == OptionsFault::unknown_keyword)
    log_line(run, unknown_keyword, error.keyword.view(), "'\n\n");
  else if (error.fault == OptionsFault::given_twice)
    log_line(run, "'", error.keyword.view(), given_twice);
  else
    log_line(run, bad_value, error.value.view(), bad_value_for, error.keyword.view(), "'\n\n");
  console(check_log);
  return status_fatal;
}

int entry_too_long(Run& run, const ConfigurationError& error) {
  log_line(run, bad_entry, decimal(error.entry).view(), options_in, configuration_name, "'\n");
  log_line(run, entry_longer_head, error.what, entry_longer, decimal(static_cast<long long>(error.width)).view(),
           entry_longer_tail);
  console(check_log);
  return status_fatal;
}

int write_stop(Run& run, Stop stop);

// The batch is answered: the replies move on to the mailbox, and the run
// says so.
int all_answered(Run& run) {
  run.reply.close();
  forget_cause(run);
  if (Stop stop = hand_replies_over(run); stop != Stop::none) return write_stop(run, stop_with_cause(run, stop));
  log_line(run, all_processed);
  console(all_processed);
  run.work.close();
  run.log.close();
  return status_done;
}

// A run with no requests to take over still moves waiting replies on.
int nothing_to_take(Run& run) {
  if (run.finished_stopped_batch) return all_answered(run);
  run.spool.close();
  forget_cause(run);
  if (Stop stop = hand_replies_over(run); stop != Stop::none) return write_stop(run, stop_with_cause(run, stop));
  if (run.kept_lock != nullptr) {
    console(kept_lock_head);
    console(run.kept_lock->path);
    console(kept_lock_tail);
  } else {
    console(no_files);
  }
  return status_done;
}

// The stop's legacy lines, and the exit status it ends the run with.
int stop_lines(Run& run, Stop stop) {
  const Settings& s = run.settings;
  switch (stop) {
    case Stop::none:
    case Stop::done: return all_answered(run);
    case Stop::nothing_to_take: return nothing_to_take(run);
    case Stop::another_run:
      if (run.run_lock_holder < 0) return fatal_open(run, status_fatal, run_log_name, another_run);
      log_line(run, fatal_cant_open, run_log_name, "'\n");
      log_line(run, another_run_head, decimal(run.run_lock_holder).view(), another_run_tail);
      return status_fatal;
    case Stop::spool_rights:
      return fatal_open(run, status_fatal, s.spool_name.view(), spool_rights_head, spool_rights_tail, true);
    case Stop::spool_is_own:
      log_line(run, fatal_cant_open, s.spool_name.view(), "'\n");
      log_line(run, spool_is_head, s.spool_name.view(), "' is ", run.spool_clash.what, " '");
      log_line(run, run.spool_clash.name, "'\n\n");
      console(check_log);
      return status_fatal;
    case Stop::run_lock_unusable:
      return fatal_open(run, status_fatal, run.run_lock_path, run_lock_head, run_lock_tail, true);
    case Stop::signal: log_line(run, stopped, stopped_why); return status_fatal;
    case Stop::no_configuration: return fatal_open(run, status_fatal, configuration_name, must_exist, {}, true);
    case Stop::entry_too_long: return entry_too_long(run, run.configuration_error);
    case Stop::callsign_too_long: log_line(run, callsign_too_long); return status_fatal;
    case Stop::options_unreadable:
      return fatal_open(run, status_fatal, options_name, unreadable_head, unreadable_tail, true);
    case Stop::bad_options: return bad_options(run, run.options_error);
    case Stop::spool_missing: return fatal_open(run, status_fatal, s.spool_name.view(), must_exist, {}, true);
    case Stop::work_copy_failed:
      return fatal_open(run, status_fatal, s.work_name.view(), disk_full_head, disk_full_tail);
    case Stop::spool_not_recreated:
      return fatal_open(run, status_fatal, s.spool_name.view(), set_read_only_head, set_read_only_tail);
    case Stop::reply_file_failed:
      run.work.close();
      return fatal_open(run, status_no_reply_file, s.reply_name.view(), disk_full_head, disk_full_tail);
    case Stop::lock_not_plain:
      return fatal_open(run, status_fatal, run.unusable_lock->path, not_plain_head, not_plain_tail, true);
    case Stop::import_not_plain:
      return fatal_open(run, status_fatal, run.options.import_name.view(), import_head, import_not_plain_tail, true);
    case Stop::import_no_directory:
      return fatal_open(run, status_fatal, run.options.import_name.view(), import_head, import_no_directory_tail, true);
    case Stop::import_is_own:
      return fatal_open(run, status_fatal, run.options.import_name.view(), import_head, import_own_tail, true);
    case Stop::corrupted_request: return status_corrupted;
  }
  return status_fatal;
}

// The stop's lines, then (a fatal stop's only) the line that dates it and the
// line that says why, and the exit status.
int write_stop(Run& run, Stop stop) {
  int status = stop_lines(run, stop);
  // A batch answered, or no batch, has no lines of its own to date.
  const bool fatal = stop != Stop::none && stop != Stop::done && stop != Stop::nothing_to_take;
  if (fatal) log_line(run, ended_head, decimal(status).view(), ended_on, time_stamp(std::time(nullptr)).view());
  log_reason(run, stop);
  return status;
}

// Every stream still open is written out and closed, so the lines a stop has
// just logged reach the file.
int end_run(Run& run, Stop stop) {
  int status = write_stop(run, stop);
  std::fflush(stdout);
  run.reply.close();
  run.work.close();
  run.spool.close();
  // A lock outlives the run only where the run is killed; its process id tells the next run so.
  queue::release_lock(run.spool_lock);
  queue::release_lock(run.reply_lock);
  run.log.close();
  return status;
}

// The one stop that uses the standard error stream: without the run log
// there is nowhere else to say it.
int no_run_log(Run& run) {
  stop_with_cause(run, Stop::none);
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s%.*s'\n", static_cast<int>(console_cant_open.size()), console_cant_open.data(),
               static_cast<int>(run_log_name.size()), run_log_name.data());
  std::string why = run_log_reason(run.cause);
  std::fwrite(why.data(), 1, why.size(), stderr);
  return status_fatal;
}

// A stopping signal during start-up (the waits for a lock included) ends the
// run cleanly before the next stage, touching nothing more: the same stop as
// one that comes later. Once a batch is recorded, the stages look for it
// themselves, where they can take their replies back.
Stop stopped_in_start_up(const Run& run, Stop stop) {
  const bool start_up = stop == Stop::none || stop == Stop::nothing_to_take;
  return start_up && !run.batch_recorded && dos::sys::stop_requested() ? Stop::signal : stop;
}

}  // namespace

int run_server(int argc, char** argv) {
  // First of all, so that a signal at any moment of a run is one it answers.
  dos::sys::prepare_process();
  switch (answer_command_line(argc, argv, reply::version)) {
    case CommandLine::run: break;
    case CommandLine::report: return report::run_report(argc, argv);
    case CommandLine::printed: return status_printed;
    case CommandLine::unwritable: return status_fatal;
  }
  // Nothing of a run outlives it: each call makes its own.
  const auto owned = std::make_unique<Run>();
  Run& run = *owned;

  console(banner);
  forget_cause(run);
  if (!open_run_log(run)) return no_run_log(run);
  // A stop's reason is the host call that failed in its own stage, where
  // the stage took none at the moment it decided to stop.
  for (Stage stage : stages) {
    forget_cause(run);
    if (Stop stop = stopped_in_start_up(run, stage(run)); stop != Stop::none)
      return end_run(run, stop_with_cause(run, stop));
  }
  return end_run(run, Stop::done);
}

// The fuzz target that drives whole runs brings its own main.
#ifndef VORKEN_NO_MAIN
int main(int argc, char** argv) { return run_server(argc, argv); }
#endif
