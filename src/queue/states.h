// The queue's states: every name a run can leave beside its files, which
// step makes it, what it means, and what the next run does with it, in the
// order the next run's recovery (recovery.h) handles them. HACKING.md holds
// the same table and the state diagram of a run.
//
// SPOOL, WORK, REPLY and IMPORT stand for the configured spool, work copy and
// reply file and the mailbox's import file (as the options name it); X.LCK
// for a mailbox lock beside one of them. Every name of the run's own holds a
// blank, so none of them is ever a configured name or one of the mailbox's.
//
// A run stopped at any instant, a power cut included, leaves some of these;
// the recovery walks them in this order and leaves one of the clean states
// below, from which the run goes on as if nothing had stopped.
#pragma once

#include <string_view>

namespace queue {

struct QueueState {
  std::string_view names;
  std::string_view made_by;
  std::string_view means;
  std::string_view next_run;
};

inline constexpr QueueState queue_states[] = {
    {"X.LCK holding a process id no process has, or older than an hour; X.LCK (new)",
     "taking a mailbox lock (the id is synced before the lock takes its name)",
     "a run stopped while it held the lock; a draft that never became the lock",
     "removes the lock at once, so the mailbox does not wait an hour; a draft is written over when the lock is next "
     "taken"},
    {"WORK (batch new)", "writing the batch record (synced, then renamed over WORK (batch))",
     "a record that never took its place: the old one, or none, holds", "removes it"},
    {"SPOOL (taken) or SPOOL (rest), each with (newer), (joining) or (joined) behind",
     "putting a batch or the text behind a Ctrl-Z back ahead of a newer spool",
     "a put-back stopped half way: (joined) holds both parts whole; (joining) is not yet whole",
     "puts a (joined) in place and drops the newer part; drops a (joining) (its parts are still there)"},
    {"WORK (batch)", "the take-over, once WORK is synced; moved on past a corrupted message",
     "a batch the spool let go whose replies are not yet safe: which work copy, where to resume, the reply file and "
     "its length before the batch, VORKEN.BAD's length, whether text behind a Ctrl-Z waits",
     "reads it: the batch is to be answered again (an unreadable one stops the run)"},
    {"SPOOL (taken) beside WORK (batch)", "the take-over sets the spool aside before it records the batch",
     "the set-aside spool whose requests the record's work copy holds", "drops it"},
    {"SPOOL (rest) without WORK (batch)", "the take-over, behind a Ctrl-Z in the set-aside spool",
     "a take-over that never recorded its batch: the text is still in SPOOL (taken)", "drops it"},
    {"SPOOL (taken) without WORK (batch)", "the take-over: the spool moved aside, copied into WORK",
     "a take-over that never recorded its batch",
     "puts it back into the spool ahead of what the BBS appended since; with a newer spool there and nothing to tell "
     "that no writer still holds it, keeps it as SPOOL (open I 0) (row 8) rather than join a copy of it"},
    {"SPOOL (open I N), (open I N) (to S) with (newer), (joining), (joined) or (new) behind",
     "the take-over, when nothing could tell that the BBS had finished writing the set-aside spool (or it gained text "
     "after a lease said so); the put-back of row 7, with N 0",
     "bytes [0, N) of inode I were taken over; what stands behind them came later",
     "folds the later text back into the spool; removes the kept spool once nobody holds it open"},
    {"REPLY (handing), IMPORT (copy), IMPORT (ready); replies waiting in REPLY",
     "the hand-off to the import file (REPLY synced before it goes)",
     "replies the mailbox has not been given yet: each in exactly one of REPLY, REPLY (handing), IMPORT (ready) or "
     "IMPORT",
     "moves them on at the end of the run, behind this run's replies (no state of its own to mend first)"},
};

// What the recovery leaves.
enum class Clean {
  nothing_pending,  // no batch to finish; the spool holds every request not yet answered
  recorded_batch,   // a batch recorded in WORK (batch) waits to be answered again first
  replies_waiting,  // no batch to finish, but replies wait for the import file (moved on at the run's end)
};

}  // namespace queue
