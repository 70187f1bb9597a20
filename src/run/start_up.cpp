#include "run/start_up.h"

#include "dos/directory.h"
#include "dos/sys.h"
#include "mail/corrupted.h"
#include "queue/batch_record.h"
#include "queue/raw_files.h"
#include "queue/run_lock.h"
#include "queue/spool.h"

bool open_run_log(Run& run) { return run.log.open(run_log_name, dos::Mode::append); }

// A second run in the directory waits for the first, and gives up touching
// nothing. The run log is the lock: every run has it, so no file of its own
// is needed.
Stop lock_directory(Run&) {
  if (queue::lock_for_the_run(run_log_name, dos::sys::lock_wait(queue::run_lock_wait_ms))) return Stop::none;
  if (dos::sys::stop_requested()) return Stop::signal;
  return Stop::another_run;
}

// The clock is read once, as the run begins its work; every log entry of the
// run shows that time.
Stop read_configuration(Run& run) {
  run.started = std::time(nullptr);
  ConfigurationError& error = run.configuration_error;
  if (::read_configuration(configuration_name, run.settings, run.config_id, error)) return Stop::none;
  // A name cut at its entry's width would have every later word read as the
  // wrong setting: the run stops before it touches any file so named.
  return error.fault == ConfigurationFault::too_long ? Stop::entry_too_long : Stop::no_configuration;
}

Stop check_callsign(Run& run) {
  return run.settings.callsign.size() > callsign_max ? Stop::callsign_too_long : Stop::none;
}

// The options file is optional: without it every option stays off. One
// that is there but cannot be used stops the run before the spool is
// touched, since running without the operator's limits is no safe guess.
Stop read_options(Run& run) {
  if (dos::is_missing(options_name)) return Stop::none;
  dos::TextFile file;
  if (!file.open(options_name, dos::Mode::read)) return Stop::options_unreadable;
  run.options_id = file.id();
  if (parse_options(file, run.options, run.options_error)) return Stop::none;
  return run.options_error.fault == OptionsFault::unreadable ? Stop::options_unreadable : Stop::bad_options;
}

// The work copy and the reply file hold the batch and its answers: a device,
// FIFO or directory in their place would swallow them (or block the run), so
// the run stops before it touches the spool.
Stop check_run_files(Run& run) {
  if (!queue::find_spool_place(run.settings.spool_name.view(), run.spool_place)) return Stop::spool_missing;
  if (!queue::regular_or_absent(run.settings.work_name.view()) ||
      !queue::find_record_place(run.settings.work_name.view(), run.record_place) ||
      !dos::host_path(run.settings.work_name.view(), run.work_path))
    return Stop::work_copy_failed;
  if (!queue::regular_or_absent(run.settings.reply_name.view())) return Stop::reply_file_failed;
  run.corrupted_name = corrupted_messages_name(run.settings.work_name.view());
  if (!dos::host_path(run.corrupted_name.view(), run.corrupted_path)) return Stop::work_copy_failed;
  // A run that adds to it ends right after, so its identity is taken once.
  run.corrupted_id = dos::file_id(run.corrupted_name.view());
  return Stop::none;
}
