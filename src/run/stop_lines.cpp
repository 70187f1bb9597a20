#include "run/stop_lines.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "dos/sys.h"
#include "mail/configuration.h"
#include "mail/options.h"
#include "mail/time_stamp.h"
#include "run/answer.h"
#include "run/stop_reason.h"

namespace {

constexpr std::string_view banner_text =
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

// A corrupted request: these lines, served_file + the work copy's name + " \n", and where its text is kept.
constexpr std::string_view corrupted_who = " \n Error reading who from  \n";
constexpr std::string_view corrupted_input = " Corrupted input file       \n";
constexpr std::string_view kept_in = " The message is kept in '";  // + name + "' \n"

constexpr int status_done = 0;
constexpr int status_no_reply_file = 1;
constexpr int status_corrupted = 254;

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

// A batch answered, this run's or a stopped run's: the run says so. A run
// that answered none says whether the mailbox kept its lock (`kept_lock`).
int all_answered(Run& run, std::string_view kept_lock) {
  if (run.batch_answered) {
    log_line(run, all_processed);
    console(all_processed);
  } else if (!kept_lock.empty()) {
    console(kept_lock_head);
    console(kept_lock);
    console(kept_lock_tail);
  } else {
    console(no_files);
  }
  return status_done;
}

// The stop's legacy lines, and the exit status it ends the run with.
int stop_lines(Run& run, const Stop& stop) {
  const std::string_view file = stop.file;
  if (stop.corrupted) {
    log_line(run, corrupted_who, corrupted_input, served_file, run.settings.work_name.view(), " \n");
    if (stop.corrupted_kept) log_line(run, kept_in, run.files.corrupted.name, "' \n");
  }
  switch (stop.kind) {
    case Stop::none:
    case Stop::done: return all_answered(run, {});
    case Stop::nothing_to_take: return all_answered(run, file);
    case Stop::another_run:
      if (stop.holder < 0) return fatal_open(run, status_fatal, run_log_name, another_run);
      log_line(run, fatal_cant_open, run_log_name, "'\n");
      log_line(run, another_run_head, decimal(stop.holder).view(), another_run_tail);
      return status_fatal;
    case Stop::spool_rights: return fatal_open(run, status_fatal, file, spool_rights_head, spool_rights_tail, true);
    case Stop::spool_is_own:
      log_line(run, fatal_cant_open, file, "'\n");
      log_line(run, spool_is_head, file, "' is ", stop.clash.what, " '");
      log_line(run, stop.clash.name, "'\n\n");
      console(check_log);
      return status_fatal;
    case Stop::run_lock_unusable: return fatal_open(run, status_fatal, file, run_lock_head, run_lock_tail, true);
    case Stop::signal: log_line(run, stopped, stopped_why); return status_fatal;
    case Stop::no_configuration: return fatal_open(run, status_fatal, file, must_exist, {}, true);
    case Stop::entry_too_long: return entry_too_long(run, stop.configuration);
    case Stop::callsign_too_long: log_line(run, callsign_too_long); return status_fatal;
    case Stop::options_unreadable: return fatal_open(run, status_fatal, file, unreadable_head, unreadable_tail, true);
    case Stop::bad_options: return bad_options(run, stop.options);
    case Stop::spool_missing: return fatal_open(run, status_fatal, file, must_exist, {}, true);
    case Stop::work_copy_failed: return fatal_open(run, status_fatal, file, disk_full_head, disk_full_tail);
    // The batch record is the work copy's, and the operator knows the work copy.
    case Stop::record_unreadable:
      return fatal_open(run, status_fatal, run.settings.work_name.view(), disk_full_head, disk_full_tail);
    case Stop::spool_not_recreated: return fatal_open(run, status_fatal, file, set_read_only_head, set_read_only_tail);
    case Stop::reply_file_failed:
      run.work.close();
      return fatal_open(run, status_no_reply_file, file, disk_full_head, disk_full_tail);
    case Stop::lock_not_plain: return fatal_open(run, status_fatal, file, not_plain_head, not_plain_tail, true);
    case Stop::import_not_plain: return fatal_open(run, status_fatal, file, import_head, import_not_plain_tail, true);
    case Stop::import_no_directory:
      return fatal_open(run, status_fatal, file, import_head, import_no_directory_tail, true);
    case Stop::import_is_own: return fatal_open(run, status_fatal, file, import_head, import_own_tail, true);
    case Stop::corrupted_request: return status_corrupted;
  }
  return status_fatal;
}

}  // namespace

void write_banner() { console(banner_text); }

Stop with_its_file(const Run& run, Stop stop) {
  if (!stop.file.empty()) return stop;
  const Settings& s = run.settings;
  switch (stop.kind) {
    case Stop::spool_rights:
    case Stop::spool_is_own:
    case Stop::spool_missing:
    case Stop::spool_not_recreated: stop.file = s.spool_name.view(); break;
    case Stop::no_configuration:
    case Stop::entry_too_long:
    case Stop::callsign_too_long: stop.file = configuration_name; break;
    case Stop::options_unreadable:
    case Stop::bad_options: stop.file = options_name; break;
    case Stop::work_copy_failed:
    case Stop::corrupted_request: stop.file = s.work_name.view(); break;
    case Stop::reply_file_failed: stop.file = s.reply_name.view(); break;
    case Stop::import_not_plain:
    case Stop::import_no_directory:
    case Stop::import_is_own: stop.file = run.options.import_name.view(); break;
    default: break;
  }
  return stop;
}

int write_stop(Run& run, const Stop& stop) {
  int status = stop_lines(run, stop);
  // A batch answered, or no batch, has no lines of its own to date. The
  // date is the host's clock as the seam gives it, like the run's start.
  const bool fatal = stop != Stop::none && stop != Stop::done && stop != Stop::nothing_to_take;
  if (fatal)
    log_line(run, ended_head, decimal(status).view(), ended_on, time_stamp(dos::sys::wall_clock().tv_sec).view());
  log_reason(run, stop);
  return status;
}

int write_no_run_log(const Stop& stop) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s%.*s'\n", static_cast<int>(console_cant_open.size()), console_cant_open.data(),
               static_cast<int>(run_log_name.size()), run_log_name.data());
  std::string why = run_log_reason(stop.cause);
  std::fwrite(why.data(), 1, why.size(), stderr);
  return status_fatal;
}
