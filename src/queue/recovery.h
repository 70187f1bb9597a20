// The recovery: what a stopped run left of the queue (states.h) is mended
// first, before anything of this run is taken over.
#pragma once

#include <string>
#include <vector>

#include "queue/batch_record.h"
#include "queue/import_file.h"
#include "queue/lock_file.h"
#include "queue/spool.h"
#include "queue/states.h"

namespace queue {

// Where the run's queue files are.
struct QueuePlaces {
  const SpoolPlace& spool;
  const RecordPlace& record;
  const Handoff* handoff = nullptr;  // when the replies are handed to an import file
  const LockFile* locks[3] = {};     // the mailbox locks the run may take (null where none)
};

// The step that could not be done; the queue is left as it was from there on,
// for the next run to try again.
enum class RecoveryFault {
  none,
  spool,         // a put-back or a fold into the spool failed
  spool_rights,  // a put-back would have replaced the spool with a file lacking its rights; it was kept
  record,        // the batch record is there but cannot be read
  set_aside,     // the set-aside spool of a recorded batch cannot be dropped
};

struct Recovered {
  Clean state = Clean::nothing_pending;
  RecoveryFault fault = RecoveryFault::none;
  BatchRecord record;                // the recorded batch, for Clean::recorded_batch
  LockNotes lock_notes[3];           // what clearing each of the locks met, for the run log
  std::vector<std::string> foreign;  // names beside the spool that look like the run's own but are not
};

// Walks queue_states in order, mending each state found.
Recovered recover(const QueuePlaces& places);

}  // namespace queue
