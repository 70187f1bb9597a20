#include "dos/sys.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace dos::sys {
namespace {

long done = 0;
long fail_at = 0;
bool fail_after = false;

// True when the operation about to run is one that a test wants to fail.
bool faulted() {
  ++done;
  if (fail_at == 0) return false;
  if (done == fail_at || (fail_after && done > fail_at)) {
    errno = EIO;
    return true;
  }
  return false;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (faulted()) return -1;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read(int fd, void* buf, std::size_t n) {
  if (faulted()) return -1;
  ssize_t got;
  do got = ::read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return got;
}

ssize_t write(int fd, const void* buf, std::size_t n) {
  if (faulted()) return -1;
  ssize_t put;
  do put = ::write(fd, buf, n);
  while (put < 0 && errno == EINTR);
  return put;
}

off_t seek(int fd, off_t offset, int whence) {
  if (faulted()) return -1;
  return ::lseek(fd, offset, whence);
}

int truncate(int fd, off_t length) {
  if (faulted()) return -1;
  return ::ftruncate(fd, length);
}

int sync(int fd) {
  if (faulted()) return -1;
  return ::fsync(fd);
}

int close(int fd) {
  // A close that is made to fail still releases the descriptor, as the host's does.
  bool fail = faulted();
  int rc = ::close(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return rc;
}

int fstat(int fd, struct stat* st) {
  if (faulted()) return -1;
  return ::fstat(fd, st);
}

int stat(const char* path, struct stat* st) {
  if (faulted()) return -1;
  return ::stat(path, st);
}

int unlink(const char* path) {
  if (faulted()) return -1;
  return ::unlink(path);
}

int rename(const char* from, const char* to) {
  if (faulted()) return -1;
  return ::rename(from, to);
}

int rename_noreplace(const char* from, const char* to) {
  if (faulted()) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

void inject_fault(long k, bool from_then_on) {
  fail_at = k;
  fail_after = from_then_on;
  done = 0;
}

long operations_done() { return done; }

}  // namespace dos::sys
