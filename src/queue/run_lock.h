// One run at a time in a directory.
//
// Two runs at once would take one spool over twice or answer one batch twice.
// A run holds an exclusive lock on one of its files for its whole life; the
// lock goes with the process, however it ends, so a killed run never leaves
// one behind.
#pragma once

#include <string_view>

namespace queue {

// How long a second run waits for the first one to end.
inline constexpr int run_lock_wait_ms = 10000;

// Takes the lock on the existing file `dos_name`, waiting at
// most `wait_ms` for another process to let it go. The lock is held until
// the process ends. False when it could not be had.
bool lock_for_the_run(std::string_view dos_name, int wait_ms);

}  // namespace queue
