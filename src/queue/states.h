// The queue's states: every name a run can leave beside its files, which
// step makes it, what it means, and which step of the next run's recovery
// (recovery.h) handles it, in the order that recovery walks them. The names'
// suffixes are written here and nowhere else; HACKING.md holds the same
// table (states_test checks it against this one) and the state diagram of a
// run.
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

#include <cstddef>
#include <string_view>

namespace queue {

// What a run puts behind the name of the file a name of its own belongs to.
namespace suffix {
// A file written whole under its name with this behind it, then renamed: a
// mailbox lock, a kept spool's "(to S)" file, the spool made again.
inline constexpr std::string_view draft = " (new)";
// The batch record beside the work copy, and its draft.
inline constexpr std::string_view batch = " (batch)";
inline constexpr std::string_view batch_draft = " (batch new)";
// The spool set aside while it is taken over.
inline constexpr std::string_view taken = " (taken)";
// Text behind a Ctrl-Z in the set-aside spool, waiting to go back.
inline constexpr std::string_view rest = " (rest)";
// A put-back ahead of a newer spool: the newer spool moved aside, the two
// being written as one, the two written whole as one.
inline constexpr std::string_view newer = " (newer)";
inline constexpr std::string_view joining = " (joining)";
inline constexpr std::string_view joined = " (joined)";
// A kept set-aside spool, "SPOOL (open I N)", and the bytes it gained behind
// N going back as "SPOOL (open I N) (to S)": these begin the two, the numbers
// and a closing parenthesis follow.
inline constexpr std::string_view open_head = " (open ";
inline constexpr std::string_view to_head = " (to ";
// The hand-off to the import file across two file systems: the reply file
// taken out of the mailbox's way, its copy beside the import file being
// written, the copy whole.
inline constexpr std::string_view handing = " (handing)";
inline constexpr std::string_view copy = " (copy)";
inline constexpr std::string_view ready = " (ready)";
// The run lock beside the run log.
inline constexpr std::string_view run_lock = " (lock)";
}  // namespace suffix

// Each state by name, in the recovery's order.
enum class State {
  lock_left,             // a mailbox lock a stopped run left, or its draft
  record_draft,          // a batch record that never took its place
  put_back_stopped,      // a put-back ahead of a newer spool stopped half way
  recorded_batch,        // a batch whose replies are not yet safe
  recorded_set_aside,    // the set-aside spool of a recorded batch
  unrecorded_rest,       // text behind a Ctrl-Z of a batch never recorded
  unrecorded_set_aside,  // a set-aside spool whose batch was never recorded
  kept_spool,            // a set-aside spool a BBS may still write to
  replies_waiting,       // replies not yet handed to the import file
  run_lock,              // the run lock, which stays between runs
  spool_made_again,      // a spool made again that never took its place
};

inline constexpr std::size_t suffixes_max = 6;

struct QueueState {
  State state;
  std::string_view suffixes[suffixes_max];  // what the names hold behind the file's own name
  std::string_view maker;                   // the queue's function that makes them
  std::string_view step;                    // the recovery's step for them (recovery.cpp)
  // As HACKING.md's table has them.
  std::string_view names;
  std::string_view made_by;
  std::string_view means;
  std::string_view next_run;
};

inline constexpr QueueState queue_states[] = {
    {State::lock_left,
     {suffix::draft},
     "take_lock",
     "clear_locks_left",
     "X.LCK holding a process id no process has, or older than an hour; X.LCK (new)",
     "taking a mailbox lock (the id is synced before the lock takes its name)",
     "a run stopped while it held the lock; a draft that never became the lock",
     "removes the lock at once, so the mailbox does not wait an hour; a draft is written over when the lock is next "
     "taken"},
    {State::record_draft,
     {suffix::batch_draft},
     "write_batch_record",
     "drop_record_draft",
     "WORK (batch new)",
     "writing the batch record (synced, then renamed over WORK (batch))",
     "a record that never took its place: the old one, or none, holds",
     "removes it"},
    {State::put_back_stopped,
     {suffix::taken, suffix::rest, suffix::newer, suffix::joining, suffix::joined},
     "put_back, put_back_rest",
     "finish_put_backs",
     "SPOOL (taken) or SPOOL (rest), each with (newer), (joining) or (joined) behind",
     "putting a batch or the text behind a Ctrl-Z back ahead of a newer spool",
     "a put-back stopped half way: (joined) holds both parts whole; (joining) is not yet whole",
     "puts a (joined) in place and drops the newer part, or keeps it as SPOOL (open I L) (row 8) where a writer may "
     "still hold it; drops a (joining) (its parts are still there)"},
    {State::recorded_batch,
     {suffix::batch},
     "write_batch_record",
     "read_record",
     "WORK (batch)",
     "the take-over, once WORK is synced; moved on past a corrupted message",
     "a batch the spool let go whose replies are not yet safe: which work copy, where to resume, the reply file and "
     "its length before the batch, VORKEN.BAD's length, whether text behind a Ctrl-Z waits, the bytes N of the "
     "set-aside spool the batch holds and whether a BBS may still write to it",
     "reads it: the batch is to be answered again (an unreadable one stops the run)"},
    {State::recorded_set_aside,
     {suffix::taken},
     "set_aside",
     "let_go_of_recorded_set_aside",
     "SPOOL (taken) beside WORK (batch)",
     "the take-over sets the spool aside before it records the batch; it lets go of it just after",
     "the set-aside spool whose first N bytes (as the record says) the record's work copy holds; what stands behind "
     "them (a message with no end line yet, a late write) is not the batch's",
     "lets go of it as the stopped run would have: keeps it as SPOOL (open I N) (row 8) where the record says a BBS "
     "may still write to it, or it holds more than N bytes or is still open; else drops it (as it drops one beside "
     "a record of the earlier format, which lacks N)"},
    {State::unrecorded_rest,
     {suffix::rest},
     "keep_rest",
     "drop_unrecorded_rest",
     "SPOOL (rest) without WORK (batch)",
     "the take-over, behind a Ctrl-Z in the set-aside spool",
     "a take-over that never recorded its batch: the text is still in SPOOL (taken)",
     "drops it"},
    {State::unrecorded_set_aside,
     {suffix::taken},
     "set_aside",
     "put_back_unrecorded_batch",
     "SPOOL (taken) without WORK (batch)",
     "the take-over: the spool moved aside, copied into WORK",
     "a take-over that never recorded its batch",
     "puts it back into the spool ahead of what the BBS appended since; with a newer spool there, keeps it as SPOOL "
     "(open I 0) (row 8): the set-aside inode is never joined and unlinked under a writer that may hold it"},
    {State::kept_spool,
     {suffix::open_head, suffix::to_head, suffix::newer, suffix::joining, suffix::joined, suffix::draft},
     "keep_open_aside, drop_or_keep_set_aside",
     "fold_kept_spools",
     "SPOOL (open I N), (open I N) (to S) with (newer), (joining), (joined) or (new) behind",
     "the take-over, when nothing could tell that the BBS had finished writing the set-aside spool (or it gained text "
     "after a lease said so), or row 5 in its place; the put-back of row 7, with N 0; the newer part of a put-back "
     "(row 3) that a writer may still hold, with N its bytes joined",
     "bytes [0, N) of inode I were taken over; what stands behind them came later, or is a message that had no end "
     "line yet",
     "folds the later text back into the spool (while a writer may hold it, up to its last end line only); removes "
     "the kept spool once nobody holds it open"},
    {State::replies_waiting,
     {suffix::handing, suffix::copy, suffix::ready},
     "hand_over",
     "note_waiting_replies",
     "REPLY (handing), IMPORT (copy), IMPORT (ready); replies waiting in REPLY",
     "the hand-off to the import file (REPLY synced before it goes)",
     "replies the mailbox has not been given yet: each in exactly one of REPLY, REPLY (handing), IMPORT (ready) or "
     "IMPORT",
     "moves them on at the end of the run, behind this run's replies (no state of its own to mend first)"},
    {State::run_lock,
     {suffix::run_lock},
     "lock_for_the_run",
     "keep_run_lock",
     "VORKEN.LOG (lock)",
     "taking the run lock at start-up (mode 0600; the process id written in it)",
     "the run lock, and which run took it last",
     "nothing to mend: the run holds its lock by now, and the lock went with the run (or the process) that held it"},
    {State::spool_made_again,
     {suffix::draft},
     "recreate_spool",
     "drop_spool_made_again",
     "SPOOL (new)",
     "making the spool again after the take-over: written with the set-aside spool's rights, then renamed to SPOOL "
     "where the BBS has made none since",
     "a spool made again that never took its place: it holds nothing",
     "removes it"},
};

// Row i of the table is the state numbered i, and the last state has the
// last row.
constexpr bool rows_follow_states() {
  for (std::size_t i = 0; i < std::size(queue_states); ++i)
    if (static_cast<std::size_t>(queue_states[i].state) != i) return false;
  return std::size(queue_states) == static_cast<std::size_t>(State::spool_made_again) + 1;
}
static_assert(rows_follow_states(), "queue_states holds one row for each State, in its order");

// What the recovery leaves.
enum class Clean {
  nothing_pending,  // no batch to finish; the spool holds every request not yet answered
  recorded_batch,   // a batch recorded in WORK (batch) waits to be answered again first
  replies_waiting,  // no batch to finish, but replies wait for the import file (moved on at the run's end)
};

}  // namespace queue
