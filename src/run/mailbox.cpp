#include "run/mailbox.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "mail/configuration.h"
#include "mail/link_table.h"
#include "mail/options.h"

#include "queue/import_file.h"
#include "queue/lock_file.h"

namespace {

constexpr std::string_view lock_busy_tail = "' stayed locked: the spool waits for the next run \n";
// "' cannot be made (HOST'S WORDS): the run goes on without it": a full disk
// and a directory the account may not write in need different mending.
constexpr std::string_view lock_failed_head = "' cannot be made (";
constexpr std::string_view lock_failed_tail = "): the run goes on without it \n";
constexpr std::string_view stale_lock_tail = "' was older than an hour: removed as stale \n";
constexpr std::string_view dead_lock_tail = "' was left by a run that stopped: removed \n";
constexpr std::string_view future_lock_tail = "' was dated in the future: removed as stale \n";
constexpr std::string_view boot_lock_tail = "' was made before the machine last started: removed as stale \n";
constexpr std::string_view handed_tail = "' now holds the replies for the BBS to import \n";
constexpr std::string_view not_imported_tail = "' is not imported yet: the replies wait in '";  // + reply name + "' \n"
constexpr std::string_view import_busy_tail = "' stayed locked: the replies wait in '";         // + reply name + "' \n"
constexpr std::string_view hand_off_failed_head = " PELDRAN: ERROR: can't hand the replies to '";  // + name
constexpr std::string_view hand_off_failed_tail = "': they wait in '";  // + reply name + "' \n"

// Stop::nothing_to_take when the mailbox held the lock for the whole wait.
Stop take(Run& run, queue::LockFile& lock) {
  queue::LockNotes notes;
  queue::LockResult result = queue::take_lock(lock, dos::sys::lock_wait(queue::lock_wait_ms), notes);
  const int error = errno;
  const bool no_directory = error == ENOENT;
  if (Stop stop = log_lock_notes(run, lock, notes); stop != Stop::none) return stop;
  if (result == queue::LockResult::stopped) return Stop::signal;
  if (result == queue::LockResult::busy) {
    log_line(run, mailbox_head, lock.path, lock_busy_tail);
    return {Stop::nothing_to_take, lock.path};
  }
  // Where the lock's directory is missing, so is the file's, and its own stop says so.
  if (result == queue::LockResult::failed && !no_directory)
    log_line(run, mailbox_head, lock.path, lock_failed_head, std::strerror(error), lock_failed_tail);
  return Stop::none;
}

// The replies are moved to the import file's name whole: a device there
// would swallow them, a directory or a missing directory keep them waiting
// for good, and a file of the server's own would be replaced by them (the
// corrupted messages, the spool) or take them in as its own text. So such a
// name stops the run at start-up, before anything is touched.
Stop check_import_file(Run& run) {
  const queue::Handoff& h = run.handoff;
  switch (queue::check_import_place(h)) {
    case queue::ImportPlace::not_plain: return Stop::import_not_plain;
    case queue::ImportPlace::no_directory: return Stop::import_no_directory;
    case queue::ImportPlace::usable: break;
  }
  const RunFiles& f = run.files;
  const std::string* own[] = {&f.run_log.path,    &f.configuration.path,  &f.options.path,
                              &f.link_table.path, &run.spool_place.spool, &f.work.path,
                              &f.corrupted.path,  &h.lock.path,           &run.spool_lock.path};
  for (const std::string* path : own)
    if (!path->empty() && queue::same_place(h.import, *path)) return Stop::import_is_own;
  return Stop::none;
}

}  // namespace

// A lock that no program can ever take or remove would hold the spool, or
// the replies, for good while every run ended as if all were well: the run
// stops with a status that shows.
Stop log_lock_notes(Run& run, const queue::LockFile& lock, const queue::LockNotes& notes) {
  if (notes.stale_removed) log_line(run, mailbox_head, lock.path, stale_lock_tail);
  if (notes.future_removed) log_line(run, mailbox_head, lock.path, future_lock_tail);
  if (notes.before_boot_removed) log_line(run, mailbox_head, lock.path, boot_lock_tail);
  if (notes.dead_removed) log_line(run, mailbox_head, lock.path, dead_lock_tail);
  if (!notes.not_plain) return Stop::none;
  return {Stop::lock_not_plain, lock.path};
}

// A reply file that is the import file itself is not handed over but
// appended to under the import file's lock.
Stop find_mailbox_files(Run& run) {
  RunFiles& f = run.files;
  if (!queue::find_lock(f.spool.path, run.spool_lock)) return Stop::spool_missing;
  const std::string_view import = run.options.import_name.view();
  if (!import.empty()) {
    dos::resolve_file(import, f.import);
    if (!queue::find_handoff(f.reply.path, f.import.path, run.handoff)) return Stop::reply_file_failed;
    // Compared as DOS names, letter case ignored, whether or not either file
    // exists yet: a reply file the first run hands over under the import
    // file's spelling would from the second run on be the import file itself.
    run.hand_off = !queue::same_place(run.handoff.reply, run.handoff.import);
    if (run.hand_off)
      if (Stop stop = check_import_file(run); stop != Stop::none) return stop;
  }
  if (!run.hand_off) {
    if (!queue::find_lock(f.reply.path, run.reply_lock)) return Stop::reply_file_failed;
    run.one_lock = run.reply_lock.path == run.spool_lock.path;
  }
  return Stop::none;
}

// The mailbox appends to its export file, and imports its import file, only
// while it holds their locks; the run takes the same locks, so neither side
// ever reads what the other is half-way through writing. While the mailbox
// keeps a lock, the spool waits as it is for the next run.
Stop lock_reply_file(Run& run) { return run.hand_off ? Stop::none : take(run, run.reply_lock); }

Stop lock_spool(Run& run) { return run.one_lock ? Stop::none : take(run, run.spool_lock); }

Stop hand_replies_over(Run& run) {
  // The spool a run found nothing to take in is open still.
  run.spool.close();
  if (!run.hand_off) return Stop::none;
  queue::LockNotes notes;
  run.handoff.reply_id = run.files.reply.id;
  queue::Handed handed = queue::hand_over(run.handoff, dos::sys::lock_wait(queue::handoff_lock_wait_ms), notes);
  if (Stop stop = log_lock_notes(run, run.handoff.lock, notes); stop != Stop::none) return stop;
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
    case queue::Handed::foreign: log_line(run, foreign_head, run.handoff.reply, foreign_tail); break;
    case queue::Handed::nothing: break;
  }
  return Stop::none;
}
