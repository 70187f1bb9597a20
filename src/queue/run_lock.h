// One run at a time in a directory.
//
// Two runs at once would take one spool over twice or answer one batch twice.
// A run holds an exclusive lock on a file of its own, beside the run log, for
// its whole life; the lock goes when the run ends, or with the process
// however it ends, so a killed run never leaves one behind. The file is VORKEN's account's alone
// (mode 0600): a lock on a file that others may open could be held by any
// account that may only read it, the run log's readers among them, and no
// run would ever get past it.
#pragma once

#include <string>
#include <string_view>

namespace queue {

// How long a second run waits for the first one to end.
inline constexpr int run_lock_wait_ms = 10000;

enum class RunLock {
  taken,
  held,      // another process held it for the whole wait
  unusable,  // it cannot be made a regular file that only this account opens
};

// The descriptor that holds the lock: the lock goes when it is closed, as
// the run that holds it ends (it is the Run's), or with the process.
class HeldRunLock {
 public:
  HeldRunLock() = default;
  ~HeldRunLock() { release(); }
  HeldRunLock(const HeldRunLock&) = delete;
  HeldRunLock& operator=(const HeldRunLock&) = delete;
  void hold(int fd);
  void release();

 private:
  int fd_ = -1;
};

// Takes the lock on the file beside the run log at the host path `log_path`
// (as start-up resolved it; empty: unusable), waiting at most
// `wait_ms` for another process to let it go, and writes this run's process
// id into it. The lock is held by `held` until it is let go. `path` receives
// the lock file's host path; `holder` the process id of the run that holds
// it, where RunLock::held and the file tells it (else -1).
RunLock lock_for_the_run(const std::string& log_path, int wait_ms, std::string& path, long long& holder,
                         HeldRunLock& held);

}  // namespace queue
