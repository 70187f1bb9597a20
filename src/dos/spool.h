// Taking a file over from another program that keeps appending to it.
//
// The BBS appends requests to the spool whenever it likes and locks nothing.
// To take the whole spool without losing an append, the run moves the spool
// aside under a name of its own while it still has it open (the BBS's next
// append then makes a new spool), waits until no other process holds the
// set-aside file open (one that opened it earlier may still be writing), and
// only then reads it to its end. If the run cannot finish the take-over, the
// set-aside requests go back into the spool ahead of whatever came since.
#pragma once

#include <string_view>

#include "dos/text_file.h"

namespace dos {

// Moves the open spool aside to `aside_name` and waits, at most `wait_ms`,
// until nobody else holds it open. False when the move failed (the spool is
// then where it was). A wait that runs out is not a failure: the run goes on
// with what the file holds.
bool set_aside(TextFile& spool, std::string_view spool_name, std::string_view aside_name, int wait_ms);

// Puts a set-aside spool back under `spool_name`, ahead of anything the BBS
// appended to a new spool since. False when it could not; the set-aside file
// then stays where it is for the next run to put back.
bool put_back(std::string_view aside_name, std::string_view spool_name);

// True when a file exists under the DOS name.
bool exists(std::string_view dos_name);

// Makes sure a file exists under the DOS name without cutting what it holds
// (the BBS may already have appended to a new spool). False when it cannot be
// created or is read-only.
bool create_if_missing(std::string_view dos_name);

}  // namespace dos
