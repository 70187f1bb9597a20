// The mailbox's habit of naming every file of its own in small letters.
//
// A mailbox on the host looks for its files only in the spelling it writes,
// all small letters, while a DOS name carries no case of its own: a file the
// run creates for the mailbox must be spelled its way, or the mailbox never
// sees it.
#pragma once

#include <string>

namespace queue {

// True when the last component of `host_path` has a capital letter while
// every other name in its directory is in small letters: a file created so
// is one that a mailbox looking for its own spelling does not see.
bool stands_out_in_case(const std::string& host_path);

// Puts the last component of `host_path` in small letters, the way the
// mailbox names every file of its own, where nothing of that name exists yet
// and every other name in its directory is in small letters. True when it did.
bool take_mailbox_case(std::string& host_path);

}  // namespace queue
