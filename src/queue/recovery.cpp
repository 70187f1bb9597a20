#include "queue/recovery.h"

#include <cerrno>
#include <cstddef>

namespace queue {
namespace {

// A put-back that failed because the joined spool could not get the rights
// of the one it would replace (errno as give_rights left it) kept the old.
RecoveryFault spool_fault() { return errno == EPERM ? RecoveryFault::spool_rights : RecoveryFault::spool; }

// One step for each of the queue's states (states.h); a step that returns
// false has set the fault, and the recovery goes no further.

bool clear_locks_left(const QueuePlaces& places, Recovered& r) {
  for (std::size_t i = 0; i < std::size(places.locks); ++i)
    if (places.locks[i] != nullptr && !places.locks[i]->path.empty())
      clear_left_lock(*places.locks[i], r.lock_notes[i]);
  return true;
}

bool drop_record_draft(const QueuePlaces& places, Recovered&) {
  drop_unfinished_record(places.record);
  return true;
}

bool finish_put_backs(const QueuePlaces& places, Recovered& r) {
  if (finish_stopped_put_backs(places.spool)) return true;
  r.fault = spool_fault();
  return false;
}

bool read_record(const QueuePlaces& places, Recovered& r) {
  switch (read_batch_record(places.record, r.record)) {
    case RecordRead::found: r.state = Clean::recorded_batch; return true;
    case RecordRead::none: return true;
    case RecordRead::unreadable: break;
  }
  r.fault = RecoveryFault::record;
  return false;
}

// What stands behind the record's bytes of the set-aside spool (a message
// that had no end line yet, or a late write through an earlier open) is no
// part of the batch: kept, it is folded in below (kept_spool), never dropped
// with the batch.
bool let_go_of_recorded_set_aside(const QueuePlaces& places, Recovered& r) {
  if (r.state != Clean::recorded_batch || !batch_held_aside(places.spool)) return true;
  if (let_go_of_set_aside(places.spool, r.record.aside_taken, r.record.aside_written)) return true;
  r.fault = RecoveryFault::set_aside;
  return false;
}

// Without a record the set-aside spool goes back whole, so its separately kept rest would bring
// the same text in twice.
bool drop_unrecorded_rest(const QueuePlaces& places, Recovered& r) {
  if (r.state != Clean::recorded_batch) drop_rest(places.spool);
  return true;
}

bool put_back_unrecorded_batch(const QueuePlaces& places, Recovered& r) {
  if (r.state == Clean::recorded_batch || !batch_held_aside(places.spool) || put_back(places.spool)) return true;
  r.fault = spool_fault();
  return false;
}

bool fold_kept_spools(const QueuePlaces& places, Recovered& r) {
  if (fold_open_asides(places.spool, &r.foreign)) return true;
  r.fault = spool_fault();
  return false;
}

// The run lock stays between runs: this run took it at start-up.
bool keep_run_lock(const QueuePlaces&, Recovered&) { return true; }

bool drop_spool_made_again(const QueuePlaces& places, Recovered&) {
  drop_spool_draft(places.spool);
  return true;
}

bool note_waiting_replies(const QueuePlaces& places, Recovered& r) {
  // A recorded batch keeps its state even when replies are waiting.
  if (r.state == Clean::nothing_pending && places.handoff != nullptr && replies_waiting(*places.handoff))
    r.state = Clean::replies_waiting;
  return true;
}

// The step that handles each state, as its row in queue_states names it.
bool mend(State state, const QueuePlaces& places, Recovered& r) {
  switch (state) {
    case State::lock_left: return clear_locks_left(places, r);
    case State::record_draft: return drop_record_draft(places, r);
    case State::put_back_stopped: return finish_put_backs(places, r);
    case State::recorded_batch: return read_record(places, r);
    case State::recorded_set_aside: return let_go_of_recorded_set_aside(places, r);
    case State::unrecorded_rest: return drop_unrecorded_rest(places, r);
    case State::unrecorded_set_aside: return put_back_unrecorded_batch(places, r);
    case State::kept_spool: return fold_kept_spools(places, r);
    case State::replies_waiting: return note_waiting_replies(places, r);
    case State::run_lock: return keep_run_lock(places, r);
    case State::spool_made_again: return drop_spool_made_again(places, r);
  }
  return false;
}

}  // namespace

Recovered recover(const QueuePlaces& places) {
  Recovered r;
  for (const QueueState& row : queue_states)
    if (!mend(row.state, places, r)) break;
  return r;
}

}  // namespace queue
