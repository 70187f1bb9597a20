// The mailbox's side of a run: its lock files on the spool and on the reply
// file, and handing finished replies to its import file.
#pragma once

#include <string_view>

#include "run/run.h"

// The head of the run's notes about the mailbox's files: " PELDRAN: 'NAME' ...",
// with the host's name of a lock or the DOS name of a file.
inline constexpr std::string_view mailbox_head = " PELDRAN: '";

// A file under one of the run's names that the run did not leave there,
// resolve or make: " PELDRAN: WARNING: 'HOST NAME' is no file this server
// left there: it is left alone".
inline constexpr std::string_view foreign_head = " PELDRAN: WARNING: '";  // + host name + foreign_tail
inline constexpr std::string_view foreign_tail = "' is no file this server left there: it is left alone \n";

// Where the locks are, and the import file when the options name one (one
// that cannot take the replies stops the run); a lock that a stopped run left
// is cleared.
Stop find_mailbox_files(Run& run);

// Logs what taking or clearing `lock` met; Stop::lock_not_plain for a lock no
// program can take.
Stop log_lock_notes(Run& run, const queue::LockFile& lock, const queue::LockNotes& notes);

// The reply file's lock, held for as long as the run appends to it.
// Stop::nothing_to_take when the mailbox kept it for the whole wait.
Stop lock_reply_file(Run& run);

// The spool's lock, held from before the take-over until the spool is set
// aside. Stop::nothing_to_take when the mailbox kept it for the whole wait.
Stop lock_spool(Run& run);

// Moves finished replies on to the mailbox's import file, as far as they can
// go now; what cannot go waits in the reply file for a later run. The last
// stage of every run that gets so far, whether or not it took anything.
Stop hand_replies_over(Run& run);
