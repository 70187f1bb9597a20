#include "queue/run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "dos/names.h"
#include "dos/sys.h"

namespace queue {

bool lock_for_the_run(std::string_view dos_name, int wait_ms) {
  std::string path;
  if (!dos::host_path(dos_name, path)) return false;
  // The descriptor stays open, and the lock held, until the process ends.
  int fd = dos::sys::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const dos::sys::Deadline deadline = dos::sys::deadline_in(wait_ms);
  for (;;) {
    if (dos::sys::lock(fd) == 0) return true;
    if (errno != EWOULDBLOCK || dos::sys::passed(deadline) || dos::sys::stop_requested()) break;
    dos::sys::pause(20);
  }
  dos::sys::close(fd);
  return false;
}

}  // namespace queue
