// VORKEN: one run of the server.
//
// main() is the run's table of contents: the stages in the order they run,
// and how the run ends. Every stage returns Stop::none to let the next one go
// on, or the way the run ends, with all its lines need; no stage calls
// another, and only from here are a stop's lines written and the exit status
// picked (run/stop_lines).
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

#include "dos/sys.h"
#include "mail/reply.h"
#include "queue/lock_file.h"
#include "run/batch.h"
#include "run/command_line.h"
#include "run/mailbox.h"
#include "run/report.h"
#include "run/run.h"
#include "run/start_up.h"
#include "run/stop_lines.h"

namespace {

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
    reopen_recorded_batch,  // a batch a stopped run recorded is answered again first:
    answer_batch,           //   every request gets its reply and its log lines
    finish_batch,           //   replies synced, the text behind a Ctrl-Z back in the spool, record gone
    open_spool,             // a spool of nothing but Ctrl-Z bytes: no files to process
    lock_spool,             // the mailbox's lock on the spool
    open_reply_file,        // before anything is taken, so an unwritable one leaves the spool be
    take_over_spool,        // spool into the work copy, spool emptied, batch recorded
    answer_batch,           // every request gets its reply and its log lines
    finish_batch,           // replies synced, the text behind a Ctrl-Z back in the spool, record gone
    hand_replies_over,      // the replies on to the import file: also where nothing was taken
};

// ---- How a run ends ----------------------------------------------------------

// The stop's lines are written, then every stream still open is written out
// and closed, so that they reach the file.
int end_run(Run& run, const Stop& stop) {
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

// A stopping signal during start-up (the waits for a lock included) ends the
// run cleanly before the next stage, touching nothing more: the same stop as
// one that comes later. Once a batch is recorded, the stages look for it
// themselves, where they can take their replies back.
Stop stopped_in_start_up(const Run& run, Stop stop) {
  const bool start_up = stop == Stop::none || stop == Stop::nothing_to_take;
  return start_up && !run.batch_recorded && dos::sys::stop_requested() ? Stop::signal : std::move(stop);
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

  write_banner();
  dos::sys::FailureWatch watch(run.failures);
  if (!open_run_log(run)) return write_no_run_log(with_cause(run, Stop::none));
  // A stop's reason is the host call that failed in its own stage, where
  // the stage took none at the moment it decided to stop. A run that finds
  // nothing to take goes on to the last stage, which hands on the replies
  // that wait; the signal asked for before it stops the run there.
  Stop ending = Stop::done;
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    const bool last = i + 1 == std::size(stages);
    if (ending == Stop::nothing_to_take && !last) continue;
    run.failures = {};
    Stop stop = with_its_file(run, with_cause(run, stages[i](run)));
    if (!last) stop = stopped_in_start_up(run, std::move(stop));
    if (stop == Stop::nothing_to_take)
      ending = std::move(stop);
    else if (stop != Stop::none)
      return end_run(run, stop);
  }
  return end_run(run, ending);
}

// The fuzz target that drives whole runs brings its own main.
#ifndef VORKEN_NO_MAIN
int main(int argc, char** argv) { return run_server(argc, argv); }
#endif
