// The mailbox's lock files.
//
// The mailbox keeps a file to itself while it writes or reads it by holding
// a lock file beside it: the file's name with its extension replaced by LCK
// (MAIL.IN has MAIL.LCK). It only tests that the lock exists, leaves the file
// alone while it does, and takes a lock older than an hour for one that a
// stopped program left behind. The run takes the same locks around the moments
// it must not share a file with the mailbox. Its own locks hold its process
// id, so that its next run can tell a stopped run's lock from a live one at
// once instead of waiting out the hour.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "dos/names.h"

namespace queue {

// A lock older than this was left by a program that stopped.
inline constexpr std::time_t stale_lock_seconds = 60 * 60;
// A lock dated further ahead than this was made before the clock was set
// back (after a crash, say): its age tells nothing, and it would look fresh
// for as long as the clock took back. The slack allows for a file server
// whose clock runs a little ahead.
inline constexpr std::time_t future_lock_slack_seconds = 60;
// How long the run waits for a lock the mailbox holds while it appends or
// imports; the mailbox holds one for a moment, not for minutes.
inline constexpr int lock_wait_ms = 60 * 1000;

struct LockFile {
  std::string path;  // on the host
  dos::FileId held;  // the lock this run made, while it holds it
};

// The lock's DOS name for the file `dos_name` names.
std::string lock_name_for(std::string_view dos_name);

// Finds where the lock of the file at the host path `file_path` (as start-up
// resolved its DOS name) is, beside the file a link in its last component
// leads to: an existing lock in any letter case; otherwise the name as
// written, in small letters where the file is the mailbox's (the mailbox
// writes every name in small letters: the file is in small letters, or it is
// missing from a directory whose every name is). False when the lock's name
// cannot exist on this host.
bool find_lock(const std::string& file_path, LockFile& lock);

enum class LockResult {
  taken,      // the run holds the lock
  busy,       // another program held it for the whole wait
  failed,     // the host refused (a directory the run may not write in, an I/O error)
  not_plain,  // the lock's name is taken by no plain file (a directory, a link, a FIFO)
  stopped,    // a stopping signal came while the run waited
};

// What taking a lock met on the way, for the run log.
struct LockNotes {
  bool stale_removed = false;        // a lock older than an hour was removed
  bool future_removed = false;       // a lock dated in the future was removed
  bool before_boot_removed = false;  // a lock made before the machine last started was removed
  bool dead_removed = false;         // a lock of a stopped run was removed
  bool not_plain = false;            // the lock's name is no plain file: nothing can take it, or tell it stale
};

// Takes the lock: creates it exclusively with the run's process id in it,
// waiting at most `wait_ms` while another program holds it.
LockResult take_lock(LockFile& lock, int wait_ms, LockNotes& notes);

// Removes the lock where nobody holds it any more (a stopped run's, one
// older than an hour, dated in the future, or made before the machine last
// started: no process from before a boot holds anything), so that a run
// that stopped while holding it does not keep the mailbox waiting until the
// next run happens to want it. A lock in use is left alone. False, with
// notes.not_plain, when the lock's name is taken by something that is no
// plain file.
bool clear_left_lock(const LockFile& lock, LockNotes& notes);

// Gives the lock up. A lock that is no longer the one the run made (removed
// as stale by another program, and taken by it) is left alone. False when
// the run's own lock could not be removed.
bool release_lock(LockFile& lock);

}  // namespace queue
