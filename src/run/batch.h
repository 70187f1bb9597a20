// A batch of requests: taken over from the spool, answered, committed once
// its replies are safe, or given back (rolled back) when the run must stop
// first; and the batch a stopped run left, finished before anything newer.
#pragma once

#include "run/run.h"

// A stopped run's batch: one whose record survived is answered again behind
// the reply file's length before it; one left set aside goes back into the
// spool.
Stop recover_queue(Run& run);
Stop reopen_recorded_batch(Run& run);

// Stop::nothing_to_take when the spool holds no character under the
// text-file rule.
Stop open_spool(Run& run);

// The reply file, open for appending before anything is taken.
Stop open_reply_file(Run& run);

// Moves every request of the spool into the work copy, leaves the spool
// empty for the BBS and records the batch.
Stop take_over_spool(Run& run);

// Answers the recorded batch in the work copy from where the stream stands
// to its end; nothing where no batch is recorded.
Stop answer_batch(Run& run);

// Makes the recorded batch's replies safe, drops its record and closes the
// reply file and the work copy; nothing where no batch is recorded.
Stop finish_batch(Run& run);
