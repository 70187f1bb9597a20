#include "queue/lock_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "dos/chars.h"
#include "dos/sys.h"
#include "queue/mailbox_case.h"
#include "queue/spool_file.h"
#include "queue/states.h"

namespace queue {
namespace {

constexpr std::string_view lock_extension = ".LCK";
// How often a wait looks again whether the lock is gone.
constexpr int poll_ms = 50;

// Where the host path's last component begins.
std::size_t base_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

enum class Made { made, exists, failed };

// The lock is written whole under a name of its own and then moved into
// place with a rename that never replaces, so that a run stopped at any
// moment leaves either no lock or one that holds its process id: an empty
// one would look like the mailbox's for an hour. The process id is on the
// disk before the lock takes its name, since a later directory sync of the
// run's can make the name survive a power cut. The name holds a blank, so
// it is no file of the mailbox's; a stopped run's is written over next time.
Made make_lock(LockFile& lock) {
  const std::string draft = lock.path + std::string(suffix::draft);
  int fd = dos::sys::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return Made::failed;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\r\n", static_cast<long>(dos::sys::process_id()));
  struct stat st;
  bool ok = dos::sys::write(fd, text, static_cast<std::size_t>(n)) == n && dos::sys::sync(fd) == 0 &&
            dos::sys::fstat(fd, &st) == 0;
  if (dos::sys::close(fd) != 0) ok = false;
  Made made = Made::failed;
  if (ok && dos::sys::rename_noreplace(draft.c_str(), lock.path.c_str()) == 0) {
    lock.held = dos::id_of(st);
    return Made::made;
  }
  if (ok && errno == EEXIST) made = Made::exists;
  dos::sys::unlink(draft.c_str());
  return made;
}

// The process id a lock holds; 0 for the mailbox's empty locks and for
// anything that is no process id.
long process_in(int fd) {
  char text[32];
  ssize_t got = dos::sys::read(fd, text, sizeof text - 1);
  if (got <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 1'000'000'000) return 0;
  }
  return pid;
}

enum class Stale { no, old, future, before_boot };

// Why a lock dated `made` is stale, if it is: its date tells that no
// program can still hold it.
Stale stale_by_date(std::time_t made) {
  const std::time_t now = dos::sys::wall_clock().tv_sec;
  if (now - made > stale_lock_seconds) return Stale::old;
  if (made - now > future_lock_slack_seconds) return Stale::future;
  if (made < dos::sys::boot_time()) return Stale::before_boot;
  return Stale::no;
}

void note_stale(Stale why, LockNotes& notes) {
  switch (why) {
    case Stale::old: notes.stale_removed = true; break;
    case Stale::future: notes.future_removed = true; break;
    case Stale::before_boot: notes.before_boot_removed = true; break;
    case Stale::no: notes.dead_removed = true; break;
  }
}

// Removes a lock that nobody holds any more: one whose date says so, or one
// of a run whose process is gone (its id now ours counts as gone: the run
// that made it ended before this one began). True when the lock is gone.
// A name taken by no plain file is never removed: what it is, is the
// sysop's to tell.
bool clear_left_behind(const LockFile& lock, LockNotes& notes) {
  // The mailbox's locks may be unreadable to the run's account: their age
  // still tells. A FIFO in the lock's place must not hold the open.
  struct stat st;
  int fd = dos::sys::open(lock.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return true;
  bool known = fd >= 0 ? dos::sys::fstat(fd, &st) == 0 : dos::sys::lstat(lock.path.c_str(), &st) == 0;
  if (known && !S_ISREG(st.st_mode)) {
    if (fd >= 0) dos::sys::close(fd);
    notes.not_plain = true;
    return false;
  }
  long pid = fd >= 0 && known ? process_in(fd) : 0;
  if (fd >= 0) dos::sys::close(fd);
  if (!known) return errno == ENOENT;
  const Stale stale = stale_by_date(st.st_mtim.tv_sec);
  bool dead = pid > 0 && (pid == dos::sys::process_id() || !dos::sys::process_exists(static_cast<pid_t>(pid)));
  if (stale == Stale::no && !dead) return false;
  // Only the lock just judged: a program that has made a new one since holds it.
  struct stat now;
  if (dos::sys::lstat(lock.path.c_str(), &now) != 0) return errno == ENOENT;
  if (!(dos::id_of(now) == dos::id_of(st))) return false;
  if (dos::sys::unlink(lock.path.c_str()) != 0) return errno == ENOENT;
  note_stale(stale, notes);
  return true;
}

}  // namespace

std::string lock_name_for(std::string_view dos_name) {
  std::size_t base = 0;
  for (std::size_t i = 0; i < dos_name.size(); ++i)
    if (dos::is_separator(dos_name[i])) base = i + 1;
  if (base == 0 && dos::has_drive_prefix(dos_name)) base = 2;
  std::size_t dot = dos_name.rfind('.');
  std::size_t stem_end = dot != std::string_view::npos && dot > base ? dot : dos_name.size();
  std::string name(dos_name.substr(0, stem_end));
  name.append(lock_extension);
  return name;
}

bool find_lock(const std::string& file_path, LockFile& lock) {
  lock.held = {};
  // A file reached through a link is locked where the link leads, beside it,
  // as the program that writes it there locks it.
  std::string file;
  if (file_path.empty() || !link_target(file_path, file)) return false;
  if (!dos::host_path(lock_name_for(file), lock.path)) return false;
  struct stat st;
  if (dos::sys::lstat(lock.path.c_str(), &st) == 0) return true;
  // The mailbox writes every name of its own in small letters, its locks
  // included: a file of its own is one in small letters, or one missing from
  // a directory where every name is. A lock it would look for under another
  // spelling locks nothing.
  if (dos::sys::lstat(file.c_str(), &st) == 0) {
    if (dos::has_capital(std::string_view(file).substr(base_of(file)))) return true;
    for (std::size_t i = base_of(lock.path); i < lock.path.size(); ++i) lock.path[i] = dos::to_lower(lock.path[i]);
    return true;
  }
  take_mailbox_case(lock.path);
  return true;
}

LockResult take_lock(LockFile& lock, int wait_ms, LockNotes& notes) {
  const dos::sys::Deadline deadline = dos::sys::deadline_in(wait_ms);
  int cleared = 0;
  for (;;) {
    Made made = make_lock(lock);
    if (made == Made::made) return LockResult::taken;
    if (made == Made::failed) return LockResult::failed;
    // A lock that vanishes at every look is given a bounded number of tries.
    if (clear_left_behind(lock, notes) && ++cleared < 100) continue;
    if (notes.not_plain) return LockResult::not_plain;
    if (dos::sys::stop_requested()) return LockResult::stopped;
    if (dos::sys::passed(deadline)) return LockResult::busy;
    dos::sys::pause(poll_ms);
  }
}

bool clear_left_lock(const LockFile& lock, LockNotes& notes) {
  clear_left_behind(lock, notes);
  return !notes.not_plain;
}

bool release_lock(LockFile& lock) {
  if (!lock.held.valid) return true;
  dos::FileId mine = lock.held;
  lock.held = {};
  // A file system hands a removed lock's inode to the next new file, so the
  // process id tells the run's own lock from one made in its place.
  int fd = dos::sys::open(lock.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool own = dos::sys::fstat(fd, &st) == 0 && dos::id_of(st) == mine && process_in(fd) == dos::sys::process_id();
  dos::sys::close(fd);
  if (!own) return true;
  return dos::sys::unlink(lock.path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace queue
