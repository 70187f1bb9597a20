#include "queue/run_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "dos/names.h"
#include "dos/sys.h"
#include "queue/states.h"

namespace queue {
namespace {

// Only the run's own account may open the lock file: one that another
// account made, or that others may open, is made so first. Where it cannot
// be (its owner is another account and the run is not root), it is no lock.
bool make_own(int fd) {
  struct stat st;
  if (dos::sys::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (st.st_uid != dos::sys::account() && dos::sys::set_owner(fd, dos::sys::account(), static_cast<gid_t>(-1)) != 0)
    return false;
  return (st.st_mode & 07777) == 0600 || dos::sys::set_mode(fd, 0600) == 0;
}

// The process id the lock file holds; -1 when it holds none.
long long holder_in(int fd) {
  char text[24];
  ssize_t n = dos::sys::read_at(fd, text, sizeof text - 1, 0);
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9' && i < 12; ++i) pid = pid * 10 + (text[i] - '0');
  return i > 0 && i < n && text[i] == '\n' && pid > 0 ? pid : -1;
}

// The lock's holder tells the next run who it waits for. A failure here
// costs only that line.
void write_holder(int fd) {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(dos::sys::process_id()));
  if (dos::sys::truncate(fd, 0) == 0) dos::sys::write(fd, text, static_cast<std::size_t>(n));
}

}  // namespace

void HeldRunLock::hold(int fd) {
  release();
  fd_ = fd;
}

void HeldRunLock::release() {
  if (fd_ >= 0) dos::sys::close(fd_);
  fd_ = -1;
}

RunLock lock_for_the_run(const std::string& log_path, int wait_ms, std::string& path, long long& holder,
                         HeldRunLock& held) {
  holder = -1;
  if (log_path.empty()) return RunLock::unusable;
  path = log_path;
  // The run log's name with a suffix behind it (a blank: no configured name is
  // ever it). It stays between runs, holding the id of the last run that took it.
  path += std::string(suffix::run_lock);
  // The descriptor stays open, and the lock held, until the run ends. A
  // link in the lock's place is never followed.
  int fd = dos::sys::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return RunLock::unusable;
  if (!make_own(fd)) {
    dos::sys::close(fd);
    return RunLock::unusable;
  }
  const dos::sys::Deadline deadline = dos::sys::deadline_in(wait_ms);
  for (;;) {
    if (dos::sys::lock(fd) == 0) {
      write_holder(fd);
      held.hold(fd);
      return RunLock::taken;
    }
    if (errno != EWOULDBLOCK || dos::sys::passed(deadline) || dos::sys::stop_requested()) break;
    dos::sys::pause(20);
  }
  const bool busy = errno == EWOULDBLOCK;
  if (busy) holder = holder_in(fd);
  dos::sys::close(fd);
  return busy ? RunLock::held : RunLock::unusable;
}

}  // namespace queue
