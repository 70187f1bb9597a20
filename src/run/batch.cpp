#include "run/batch.h"

#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "dos/directory.h"
#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "mail/corrupted.h"
#include "mail/request_reader.h"
#include "mail/time_stamp.h"
#include "queue/batch_record.h"
#include "queue/mailbox_case.h"
#include "queue/raw_files.h"
#include "queue/recovery.h"
#include "queue/spool.h"
#include "run/answer.h"
#include "run/mailbox.h"

namespace {

// Finishing the batch of a run that stopped before its replies were safe.
constexpr std::string_view answering_again =
    "\n PELDRAN: a run stopped before its replies were safe; its requests are answered again \n";
constexpr std::string_view reply_taken_head = " PELDRAN: the reply file '";  // + name + reply_taken_tail
constexpr std::string_view reply_taken_tail = "' was taken away since: some requests may be answered twice \n";
// Notes on the spool taken over: mailbox_head + the spool's name + one of these.
constexpr std::string_view untold_tail =
    "' was taken over with neither a lock nor a lease to tell that the BBS had finished writing it \n";
constexpr std::string_view replaced_tail =
    "' was replaced by another file while it was read: nothing is taken, the requests wait for the next run \n";
constexpr std::string_view unended_tail =
    "' ends in a message still being written: a later run answers it once its end line is there \n";
// A reply file made in capitals among names in small letters.
constexpr std::string_view capitals_head = " PELDRAN: WARNING: created '";  // + host name + capitals_tail
constexpr std::string_view capitals_tail =
    "' in capitals where every other name is in small letters: a mailbox looking for it in small letters never sees "
    "it \n";

// The record's directory is synced whenever the record is written or
// removed, which makes every name in it durable too: the set-aside and
// recreated spool, a reply file created by this run. A file that lives in
// another directory than the work copy gets its own directory synced.
bool sync_directory_apart(Run& run, const std::string& host_path) {
  return queue::directory_of(host_path) == queue::directory_of(run.files.work.path) ||
         queue::sync_directory_of(host_path);
}

// A take-over that cannot finish gives the set-aside batch back to the spool
// and stops. A record that may have reached the disk all the same goes
// first; where it cannot be removed, the batch stays with it instead (the
// work copy is whole by then), and the next run answers it from there.
Stop give_back(Run& run, Stop stop) {
  stop = with_cause(run, std::move(stop));
  if (queue::remove_batch_record(run.record_place)) {
    queue::drop_rest(run.spool_place);
    queue::put_back(run.spool_place);
  }
  return stop;
}

// The replies of a batch that is not finished are taken back out of the
// reply file, the torn last one with them: the next run answers the batch
// again behind the reply file's length before it.
Stop take_back_replies(Run& run, Stop stop) {
  stop = with_cause(run, std::move(stop));
  if (run.batch_recorded && run.reply.id() == run.record.reply.id && run.reply.length() >= run.record.reply.length)
    run.reply.truncate_to(run.record.reply.length);
  return stop;
}

// The replies before a corrupted message are made safe, its text is kept
// for the operator, and the batch's record moves on behind it, so the next
// run answers the requests that follow before anything newer. Where any of
// that fails the record stays as it was: the next run tries again from there.
// True once the text is kept and the record moved on.
bool keep_corrupted_message(Run& run, long long from) {
  MessageSpan span = corrupted_message(run.work, from);
  if (span.begin < 0) return false;
  for (const dos::TextFile* file : {&run.log, &run.work, &run.reply})
    if (dos::id_at(run.files.corrupted.path) == file->id()) return false;
  queue::BatchRecord next = run.record;
  if (!queue::append_once(run.files.corrupted.path, run.record.corrupted, run.files.work.path, span.begin, span.end,
                          next.corrupted))
    return false;
  next.resume_at = span.end;
  next.reply.length = run.reply.length();
  return next.reply.length >= 0 && queue::write_batch_record(run.record_place, next);
}

// A set-aside spool a writer may still hold open can end in a message whose
// end line is not written yet. Answered now, it would be answered half, and
// its second half taken for a message of its own. So the batch ends, in the
// work copy and in the `taken` bytes the kept spool's name counts, where that
// message begins, and a later run's fold brings it in whole. The work copy
// holds the spool's lines one for one, so the same last end line is found
// in both.
Stop leave_unended_message(Run& run, long long& taken) {
  const std::string_view end_line = run.spool_place.end_line;
  const long long from = queue::unended_from(run.spool_place.aside, 0, taken, end_line);
  if (from < 0) return Stop::spool_missing;
  if (from == taken) return Stop::none;
  const long long work_from =
      run.work.flush() ? queue::unended_from(run.files.work.path, 0, run.work.length(), end_line) : -1;
  if (work_from < 0 || !run.work.truncate_to(work_from)) return Stop::work_copy_failed;
  taken = from;
  log_line(run, mailbox_head, run.settings.spool_name.view(), unended_tail);
  return Stop::none;
}

// A corrupted request ends the run; main writes its lines.
Stop corrupted_request(Run& run, long long from) {
  // Replies that did not reach the disk stop the run as they would at the
  // batch's end, whatever else went wrong: cut back, for the next run.
  Stop stop =
      run.reply.sync() ? with_cause(run, Stop::corrupted_request) : take_back_replies(run, Stop::reply_file_failed);
  stop.corrupted = true;
  // A work copy that failed to read is no corrupted message: the batch waits in it.
  if (stop == Stop::corrupted_request && !run.work.error() && from >= 0)
    stop.corrupted_kept = keep_corrupted_message(run, from);
  return stop;
}

}  // namespace

Stop open_spool(Run& run) {
  if (!run.spool.open_path(run.files.spool.path, dos::Mode::read) || run.spool.id() == run.log.id())
    return Stop::spool_missing;
  // A look at the first character leaves it, and the buffer it came in, for
  // the copy: the spool is read once. Ctrl-Z bytes are looked past: a spool
  // that a DOS tool closed with one before the BBS appended is not empty. Its
  // copy still ends at the first Ctrl-Z, so it starts again at the start.
  bool past_ctrl_z = false;
  while (run.spool.peek() == dos::end_of_file) {
    if (!run.spool.step_past_ctrl_z()) return Stop::nothing_to_take;
    past_ctrl_z = true;
  }
  if (past_ctrl_z) run.spool.rewind();
  return Stop::none;
}

Stop open_reply_file(Run& run) {
  const std::string& path = run.files.reply.path;
  bool made = dos::missing_at(path);
  if (!run.reply.open_path(path, dos::Mode::append, {&run.log, &run.spool}) || !run.reply.is_regular())
    return Stop::reply_file_failed;
  run.reply_start = run.reply.length();
  run.files.reply.id = run.reply.id();
  // A mailbox looks for its import file in small letters only.
  if (made && queue::stands_out_in_case(path)) log_line(run, capitals_head, path, capitals_tail);
  return Stop::none;
}

// The spool lets the batch go only once the work copy is on the disk and the
// batch's record says where its replies go: until then the requests stay
// where the BBS put them, and from then on the next run can finish the batch
// whatever stops this one.
Stop take_over_spool(Run& run) {
  if (!run.work.open_path(run.files.work.path, dos::Mode::read_write, {&run.log, &run.spool, &run.reply}) ||
      !run.work.is_regular())
    return Stop::work_copy_failed;
  run.work.remember_line_starts(body_line_starts_table(run.options.max_files > 0));
  run.spool.copy_to(run.work);
  if (dos::sys::stop_requested()) return Stop::signal;

  // A read-only spool cannot be emptied; its requests stay in it.
  bool sole_opener = false;
  const dos::FileId spool_id = run.spool.id();
  const queue::SetAside aside =
      run.spool.is_read_only()
          ? queue::SetAside::failed
          : queue::set_aside(run.spool, run.spool_place, dos::sys::writer_wait(queue::writer_wait_ms), &sole_opener);
  if (aside == queue::SetAside::replaced) {
    // Another file took the spool's name while the copy ran: its requests,
    // and the copy's, are the next run's, as when the mailbox keeps its lock.
    log_line(run, mailbox_head, run.settings.spool_name.view(), replaced_tail);
    run.spool.close();
    return Stop::nothing_to_take;
  }
  if (aside == queue::SetAside::failed) {
    Stop stop = with_cause(run, Stop::spool_not_recreated);
    run.spool.close();
    return stop;
  }
  // No lease told that the BBS had finished writing. The run's own lock is
  // no proof: a BBS that locks nothing ignores it. So the set-aside spool is
  // kept below for later runs to fold in what such a BBS appends to it.
  if (!sole_opener) log_line(run, mailbox_head, run.settings.spool_name.view(), untold_tail);
  // The mailbox's next append makes a new spool: it need wait no longer.
  if (!run.one_lock) queue::release_lock(run.spool_lock);
  // Whatever the BBS appended while the copy ran, up to its last writer's close.
  run.spool.resume_after_eof();
  run.spool.copy_to(run.work);
  // The copy ends at a Ctrl-Z; what stands behind it is the next run's.
  long long rest_from = run.spool.ended_at_ctrl_z() ? run.spool.tell() : -1;
  bool spool_read = !run.spool.error() && (!run.spool.ended_at_ctrl_z() || rest_from >= 0);
  // The bytes of the set-aside spool this batch holds, the rest behind a Ctrl-Z included.
  long long taken = rest_from >= 0 ? run.spool.length() : run.spool.tell();
  run.spool.close();

  // A spool that could not be read to its end is given back whole.
  if (!spool_read) return give_back(run, Stop::spool_missing);
  if (dos::sys::stop_requested()) return give_back(run, Stop::signal);
  // Where a Ctrl-Z ended the copy the batch ends there, as a DOS reader ends
  // the file, and what follows waits in the rest.
  if (!sole_opener && rest_from < 0 && taken >= 0)
    if (Stop stop = leave_unended_message(run, taken); stop != Stop::none) return give_back(run, stop);
  if (!run.work.sync()) return give_back(run, Stop::work_copy_failed);
  const queue::RestKept rest =
      rest_from >= 0 ? queue::keep_rest(run.spool_place, rest_from, taken) : queue::RestKept::none;
  // A spool the BBS could not append to would keep every later request in
  // the mailbox: where its rights cannot be given, the set-aside spool goes
  // back instead, and the run stops saying so.
  const queue::SpoolMade made =
      rest == queue::RestKept::failed ? queue::SpoolMade::failed : queue::recreate_spool(run.spool_place);
  if (made == queue::SpoolMade::rights_refused) return give_back(run, Stop::spool_rights);
  if (made != queue::SpoolMade::ready || !sync_directory_apart(run, run.spool_place.spool))
    return give_back(run, Stop::spool_not_recreated);

  run.record = queue::BatchRecord{};
  run.record.work = {run.work.id(), run.work.length()};
  run.record.reply = {run.reply.id(), run.reply_start};
  run.record.corrupted = queue::mark_of(run.files.corrupted.path);
  run.record.rest_kept = rest == queue::RestKept::kept;
  run.record.aside_taken = taken;
  run.record.aside_written = !sole_opener;
  if (run.record.work.length < 0 || run.reply_start < 0 || !queue::write_batch_record(run.record_place, run.record))
    return give_back(run, Stop::work_copy_failed);
  run.batch_recorded = true;
  // The record holds the batch now; a set-aside spool left behind would be
  // taken over, and answered, again. One that a BBS may still write to is
  // kept instead, for the next run to fold in what it gains. (A run stopped
  // here leaves it to the next run's recovery, which does the same from the
  // record.) Only the file set aside is kept or dropped: another one under
  // its name is none of this run's.
  if (dos::holds_another(run.spool_place.aside, spool_id)) {
    log_line(run, foreign_head, run.spool_place.aside, foreign_tail);
  } else if (!queue::let_go_of_set_aside(run.spool_place, taken, !sole_opener)) {
    return Stop::spool_not_recreated;
  }
  run.work.rewind();
  return Stop::none;
}

// Returns Stop::none once every request is answered; a stop, a corrupted
// request or a work copy that fails to read ends the run here.
Stop answer_batch(Run& run) {
  if (!run.batch_recorded) return Stop::none;
  Text sender, route, name;
  std::string& report = run.workspace.body_report;  // a 7PLUS error report the body held
  run.time_stamp = time_stamp(run.started);
  // The limit per sender counts within one batch: a stopped run's batch
  // answered first is a batch of its own.
  run.senders = SenderTally{};
  // The body is read only where the options give it something to find.
  body::Requests* more = message_language(run.options, run.requests) ? &run.requests : nullptr;
  // A body is read for a 7PLUS error report only where files go out as
  // 7PLUS: a report's lines are kept whole, unread for forwarding lines and
  // commands, so a body that merely looks like one reads as ever elsewhere.
  std::string* returned = run.options.binary == Binary::seven_plus ? &report : nullptr;
  report.clear();
  // The loop ends by itself only on a work copy that can no longer be read.
  while (!(run.work.eof() && run.work.error())) {
    if (dos::sys::stop_requested()) return take_back_replies(run, Stop::signal);
    // A request without R: lines gets an empty route, never the previous
    // requester's, and one without a title line an empty name.
    route.clear();
    name.clear();
    long long at = run.work.tell();
    RequestRead result = read_request(run.work, sender, route, name, more, returned);
    if (result == RequestRead::corrupted) return corrupted_request(run, at);
    if (result == RequestRead::end) break;
    if (Stop stop = answer_message(run, sender, route, name, more, report); stop != Stop::none)
      return take_back_replies(run, stop);
  }
  // The end of a work copy that failed to read is no end: the rest of the batch waits there.
  if (run.work.error()) return corrupted_request(run, -1);
  return Stop::none;
}

// The batch's replies are on the disk: the text kept from behind a Ctrl-Z
// goes back into the spool, and only then does the record go. Replies that
// did not reach the disk answered nobody: the batch stays in its record, for
// the next run to answer once the disk has room.
Stop finish_batch(Run& run) {
  if (!run.batch_recorded) return Stop::none;
  if (!run.reply.sync()) return take_back_replies(run, Stop::reply_file_failed);
  if (run.record.rest_kept && queue::rest_kept(run.spool_place) && !queue::put_back_rest(run.spool_place))
    return errno == EPERM ? Stop::spool_rights : Stop::spool_missing;
  const std::string& reply_path = run.files.reply.path;
  if (reply_path.empty() || !sync_directory_apart(run, reply_path) ||
      !sync_directory_apart(run, run.spool_place.spool) || !queue::remove_batch_record(run.record_place))
    return Stop::work_copy_failed;
  run.batch_recorded = false;
  run.batch_answered = true;
  run.reply.close();
  run.work.close();
  return Stop::none;
}

namespace {

// The stop a recovery's fault ends the run with, its cause taken at once.
// A spool the recovery cannot reach stops right over the call that failed,
// a directory that is not there included: the spool's name is missing then
// too, but the directory is what the operator must make.
Stop recovery_stop(Run& run, queue::RecoveryFault fault) {
  switch (fault) {
    case queue::RecoveryFault::none: break;
    case queue::RecoveryFault::spool: return with_latest_cause(run, Stop::spool_missing);
    case queue::RecoveryFault::spool_rights: return with_cause(run, Stop::spool_rights);
    case queue::RecoveryFault::record: return with_cause(run, {Stop::record_unreadable, run.record_place.record});
    case queue::RecoveryFault::set_aside: return with_cause(run, Stop::spool_not_recreated);
  }
  return Stop::none;
}

}  // namespace

// What a stopped run left beside the queue's files is mended before this
// run takes anything over, in the order of queue/states.h: afterwards either
// nothing is pending (every request not yet answered is in the spool), or a
// recorded batch waits to be answered again, or replies wait for the import
// file (handed on at the end of this run).
Stop recover_queue(Run& run) {
  const queue::QueuePlaces places{run.spool_place,
                                  run.record_place,
                                  run.hand_off ? &run.handoff : nullptr,
                                  {&run.spool_lock, &run.reply_lock, &run.handoff.lock}};
  const queue::Recovered recovered = queue::recover(places);
  // Taken before the lines below, whose writes could fail in their turn.
  const Stop fault = recovery_stop(run, recovered.fault);
  for (const std::string& name : recovered.foreign) log_line(run, foreign_head, name, foreign_tail);
  for (std::size_t i = 0; i < std::size(places.locks); ++i)
    if (!places.locks[i]->path.empty())
      if (Stop stop = log_lock_notes(run, *places.locks[i], recovered.lock_notes[i]); stop != Stop::none) return stop;
  if (fault != Stop::none) return fault;
  run.batch_recorded = recovered.state == queue::Clean::recorded_batch;
  if (run.batch_recorded) run.record = recovered.record;
  return Stop::none;
}

// A run that stopped after the spool let its batch go left the batch's
// record; the batch is answered again (by the next two stages), behind the
// reply file's length before that run's replies, ahead of anything newer.
Stop reopen_recorded_batch(Run& run) {
  if (!run.batch_recorded) return Stop::none;
  log_line(run, answering_again);

  if (!run.reply.open_path(run.files.reply.path, dos::Mode::append, {&run.log}) || !run.reply.is_regular())
    return Stop::reply_file_failed;
  run.files.reply.id = run.reply.id();
  if (run.reply.id() == run.record.reply.id && run.reply.length() >= run.record.reply.length) {
    if (!run.reply.truncate_to(run.record.reply.length)) return Stop::reply_file_failed;
  } else {
    // The BBS imported the replies since: the batch is answered again all
    // the same, since a request answered twice is better than one lost.
    log_line(run, reply_taken_head, run.settings.reply_name.view(), reply_taken_tail);
    run.record.reply = {run.reply.id(), run.reply.length()};
    if (run.record.reply.length < 0 || !queue::write_batch_record(run.record_place, run.record))
      return Stop::reply_file_failed;
  }
  // The work copy must still hold the whole batch; one restored from a
  // backup is another file with the same bytes, and serves as well.
  if (!run.work.open_path(run.files.work.path, dos::Mode::read, {}) || run.work.length() != run.record.work.length)
    return Stop::work_copy_failed;
  run.work.seek_to(run.record.resume_at);
  return Stop::none;
}
