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

#include <string>
#include <string_view>

#include "dos/text_file.h"

namespace dos {

// How long the take-over waits for a BBS process that still has a spool open.
inline constexpr int writer_wait_ms = 5000;

// Where a spool lives on the host and where it is held while taken over.
// Both are fixed once, while the spool still exists: a spool configured as
// "vorken.in" but found as VORKEN.IN must come back as VORKEN.IN, where the
// BBS appends.
struct SpoolPlace {
  std::string spool;
  std::string aside;
};

// Finds the spool's place from its DOS name. The set-aside name holds a
// blank, which no configured name can hold, so it never is another file of
// the run. False when the name cannot exist on this host.
bool find_spool_place(std::string_view spool_name, SpoolPlace& place);

// True when a batch is held aside: a run that stopped in the middle of a
// take-over left it there.
bool batch_held_aside(const SpoolPlace& place);

// Moves the open spool aside and waits, at most `wait_ms`, until nobody else
// holds it open. False when the move failed (the spool is then where it was).
bool set_aside(TextFile& spool, const SpoolPlace& place, int wait_ms);

// Puts the set-aside batch back as the spool, ahead of anything the BBS
// appended to a new spool since. False when it could not; the batch then
// stays aside for the next run to put back.
bool put_back(const SpoolPlace& place);

// Makes sure the spool exists again without cutting what it holds (the BBS
// may already have appended to a new one). False when it cannot be created
// or is read-only.
bool recreate_spool(const SpoolPlace& place);

// Drops the set-aside batch once its requests are safe elsewhere. False when
// it is still there: the next run would take it over, and answer it, again.
bool let_go(const SpoolPlace& place);

// Gives a batch that the run took over but could not answer back to the
// spool: the work copy's bytes go back ahead of anything the BBS appended
// since, so the next run answers them. False when that could not be done;
// the batch then stays in the work copy.
bool return_batch(const SpoolPlace& place, std::string_view work_copy_name);

}  // namespace dos
