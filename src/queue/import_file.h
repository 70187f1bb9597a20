// Handing finished replies to the mailbox's import file.
//
// The mailbox imports its import file once a minute and deletes it after
// reading it; while the file's lock exists it leaves the file alone. Writing
// into the import file cannot be made safe even under that lock: the mailbox
// removes its lock before it deletes the file it has read, so replies written
// in between are deleted unread. So the run keeps writing its own reply file
// and hands a finished one over whole, the way maildir delivers: under the
// import file's lock, and only while there is no import file, the reply file
// is moved into place with a rename that never replaces one. While the
// mailbox has not taken the last batch yet, the replies wait in the reply
// file for a later run.
//
// Across file systems the move cannot be one rename, so it goes in steps,
// each of which a stopped run leaves for the next one to finish:
//   1. the reply file is renamed beside itself to REPLY (handing): from now
//      on the run's next replies go to a new reply file, and these wait here;
//   2. it is copied to IMPORT (copy) beside the import file, which is synced;
//      a stopped run's copy is written over;
//   3. the copy is renamed IMPORT (ready) and the directory synced: it holds
//      every reply of REPLY (handing), which is removed (so a run that finds
//      both drops REPLY (handing));
//   4. IMPORT (ready) is moved into place like a reply file on one file
//      system; while the mailbox has not taken the import file, it waits, and
//      no later batch is started before it is in place.
// A stop at any moment leaves every reply in exactly one of the reply file,
// REPLY (handing), IMPORT (ready) or the import file, and the next hand-off
// moves it on from there: nothing is lost and nothing handed twice. The
// names hold a blank, so they are neither a configured name nor the mailbox's.
#pragma once

#include <string>
#include <string_view>

#include "queue/lock_file.h"

namespace queue {

// How long a hand-off waits for the mailbox to let its import file go; the
// replies wait for the next run when it does not.
inline constexpr int handoff_lock_wait_ms = 10 * 1000;

struct Handoff {
  std::string reply;    // the run's reply file
  std::string handing;  // step 1
  std::string import;   // the mailbox's import file
  std::string copy;     // step 2
  std::string ready;    // step 3
  LockFile lock;        // the import file's
  // The reply file the run resolved, or made: the only file under the reply
  // file's name that is moved on. Another one there is none of the run's.
  dos::FileId reply_id;
};

// Finds the places from the host paths start-up resolved the reply file's
// and the import file's DOS names to. False when either cannot exist on
// this host (an empty path).
bool find_handoff(const std::string& reply_path, const std::string& import_path, Handoff& handoff);

enum class Handed {
  handed,   // a batch of replies is now the import file
  waiting,  // the import file is still there: the replies wait
  nothing,  // no replies to hand over
  busy,     // the mailbox held the import file's lock for the whole wait
  failed,   // the host refused a step; what was done stays for the next run
  foreign,  // the reply file's name holds another file than reply_id: it is left alone
};

// Hands the replies over as far as they can go now. Call it only once the
// reply file's replies are on disk and no stream has it open for writing.
Handed hand_over(Handoff& handoff, int wait_ms, LockNotes& notes);

// True when replies wait to be handed over: in the reply file, or in a
// hand-off a stopped run left half way.
bool replies_waiting(const Handoff& handoff);

// Where the replies that were not handed over wait, on the host: IMPORT
// (ready) or REPLY (handing) once a move across file systems has begun;
// empty while they are in the reply file.
std::string replies_wait_in(const Handoff& handoff);

// What the import file's name may be handed: a plain file, or a missing one
// in a directory that exists. A device, FIFO or directory would swallow the
// replies or keep them for good.
enum class ImportPlace { usable, not_plain, no_directory };
ImportPlace check_import_place(const Handoff& handoff);

// True when the host paths name one place: the same file where one exists,
// or the same name in any letter case in the same directory (a DOS name
// finds either spelling).
bool same_place(const std::string& a, const std::string& b);

}  // namespace queue
