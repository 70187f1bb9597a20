#include "queue/spool_file.h"

#include <cerrno>

#include "dos/sys.h"

namespace queue {
namespace {

// The host's own limit on links followed in one name.
constexpr int max_links = 40;

}  // namespace

bool link_target(const std::string& path, std::string& out) {
  out = path;
  for (int hop = 0; hop <= max_links; ++hop) {
    struct stat st;
    if (dos::sys::lstat(out.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    char target[4096];
    ssize_t n = dos::sys::read_link(out.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    std::string next(target, static_cast<std::size_t>(n));
    // A relative target is read from the link's own directory.
    std::size_t slash = out.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next.insert(0, out, 0, slash + 1);
    out = next;
  }
  errno = ELOOP;
  return false;
}

bool lies_below(const std::string& file, const std::string& directory) {
  struct stat top, at;
  if (dos::sys::stat(directory.c_str(), &top) != 0) return false;
  std::size_t slash = file.rfind('/');
  std::string up = slash == std::string::npos ? std::string(".")
                   : slash == 0               ? std::string("/")
                                              : file.substr(0, slash);
  for (int level = 0; level < 256 && dos::sys::stat(up.c_str(), &at) == 0; ++level) {
    if (at.st_dev == top.st_dev && at.st_ino == top.st_ino) return true;
    struct stat parent;
    up += "/..";
    // The root is its own parent.
    if (dos::sys::stat(up.c_str(), &parent) != 0 || (parent.st_dev == at.st_dev && parent.st_ino == at.st_ino))
      return false;
  }
  return false;
}

bool give_rights(int fd, const struct stat& was) {
  struct stat now;
  if (dos::sys::fstat(fd, &now) != 0) return false;
  bool ok = true;
  if (now.st_uid != was.st_uid || now.st_gid != was.st_gid) {
    // Only root may give a file away; anyone may give it a group of their own.
    if (dos::sys::set_owner(fd, was.st_uid, was.st_gid) != 0 &&
        dos::sys::set_owner(fd, static_cast<uid_t>(-1), was.st_gid) != 0)
      ok = false;
  }
  // After the owner: a change of owner clears the set-id bits.
  if (dos::sys::set_mode(fd, was.st_mode & 07777) != 0) ok = false;
  return ok;
}

}  // namespace queue
