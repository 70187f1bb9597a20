// A stand-in for the host's file system, held in memory: the tests and the
// fuzz target that drive whole runs in process put it in the host's place
// (sys::use_host), lay out a BBS directory in it, run, and read back what
// the run left, byte for byte, with no disk and no process of its own.
//
// It holds a tree of names, each naming a file, a directory or a symbolic
// link (an inode: its bytes, mode, owner, times), and answers the seam's
// operations as Linux does for one account that is not root: paths resolved
// a component at a time through links, errno for every refusal (ENOENT,
// ENOTDIR, EISDIR, EEXIST, ENOTEMPTY, ELOOP, EACCES, EBADF), renames over a
// name or not, unlinked files still read through their open descriptors, a
// directory's times moved by every name made or removed in it, flock locks
// per inode, and leases granted only while no other descriptor (nor a
// process the test says holds it) has the file open. Its clock stands still
// but for a microsecond a change, so time stamps never repeat; a test moves
// it on (pass) to make what it laid out an hour old.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dos/sys.h"

namespace dos {

class MemoryHost final : public sys::Host {
 public:
  // An empty current directory; the clock at `now`.
  explicit MemoryHost(std::time_t now);
  ~MemoryHost() override;
  MemoryHost(const MemoryHost&) = delete;
  MemoryHost& operator=(const MemoryHost&) = delete;

  // ---- What a test lays out and reads back: no operations of the run's ----

  // A regular file holding `bytes` (replacing what the name held), its
  // directories made as needed.
  void put_file(std::string_view path, std::string_view bytes, mode_t mode = 0644);
  void make_directory(std::string_view path, mode_t mode = 0755);
  void put_link(std::string_view path, std::string_view target);
  void remove(std::string_view path);  // a name and everything below it
  // Whether the name is there (a link itself counts), and a file's bytes
  // ("" when it is no regular file).
  bool exists(std::string_view path) const;
  std::string bytes_of(std::string_view path) const;
  // The names in a directory, sorted, without "." and "..".
  std::vector<std::string> names_in(std::string_view directory) const;
  // Every name in the tree with a file's bytes, "NAME/" for a directory and
  // "NAME -> TARGET" for a link: what a test compares a whole state with.
  std::map<std::string, std::string> everything() const;
  // Another process has the file open (`count` descriptors): no lease.
  void hold_open(std::string_view path, int count);
  // The clock moves on by `seconds`.
  void pass(std::time_t seconds);
  // Descriptors and directory streams the run left open.
  std::size_t open_descriptors() const;

  // ---- The seam -------------------------------------------------------------
  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read_at(int fd, void* buf, std::size_t n, off_t offset) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  off_t seek(int fd, off_t offset, int whence) override;
  int truncate(int fd, off_t length) override;
  int sync(int fd) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* st) override;
  int stat(const char* path, struct stat* st, bool follow) override;
  ssize_t read_link(const char* path, char* buf, std::size_t n) override;
  int set_mode(int fd, mode_t mode) override;
  int set_owner(int fd, uid_t owner, gid_t group) override;
  int unlink(const char* path) override;
  int rename(const char* from, const char* to, bool replace) override;
  int lock(int fd) override;
  DIR* open_directory(const char* path) override;
  const dirent* read_directory(DIR* dir) override;
  int close_directory(DIR* dir) override;
  int set_status_flags(int fd, int flags) override;
  int set_lease(int fd, int type) override;
  timespec wall_clock() override;

  struct Inode;
  struct Open;
  struct Stream;

 private:
  int resolve(std::string_view path, bool follow_last, std::string& key) const;
  Inode* find(const std::string& key) const;
  Open* descriptor(int fd);
  timespec change();
  void touch_directory_of(const std::string& key);
  std::shared_ptr<Inode> make(mode_t mode);

  std::map<std::string, std::shared_ptr<Inode>> names_;  // "" the current directory, "/" the root
  std::map<int, Open> open_;
  std::map<DIR*, std::unique_ptr<Stream>> streams_;
  int next_fd_ = 1000;  // far from the host's own descriptors
  ino_t next_inode_ = 2;
  timespec clock_{};
};

}  // namespace dos
