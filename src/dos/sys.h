// The host's file operations, one place for all of them.
//
// Every operation a run performs on files, directories and descriptors
// (leases and status flags included) passes through here, so a test build can
// make the k-th of them fail (the way SQLite's test builds exercise every I/O
// error path) and count how many a run performs, and so that a test can put
// a file system held in memory in the host's place (use_host). Nothing above
// the dos/ layer calls the host directly, the wall clock included
// (wall_clock); within it, only the steady clock, a pause and signal
// dispositions are asked of the host elsewhere: none of them touches a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace dos::sys {

// Called first thing in main: host signals that would end the run in the
// middle of its work (a file-size limit, a console nobody reads any more) are
// turned into failed operations, which the run answers like any other; and
// the signals an operator or a service manager stops a run with (SIGTERM,
// SIGINT, SIGHUP) only raise a flag that the run looks at where it can stop
// without leaving a torn reply behind.
void prepare_process();

// True once one of the stopping signals has arrived.
bool stop_requested();

// The waits' clock: a deadline `ms` milliseconds from now on the steady
// clock, whether it has passed, and a pause between two looks. Neither
// touches a file. (The fault build's sweeps may have the clock count only
// the pauses, VORKEN_COUNTED_WAITS, so that a wait takes as many looks on
// any machine.)
struct Deadline {
  std::chrono::steady_clock::time_point at;
};
Deadline deadline_in(int ms);
bool passed(const Deadline& deadline);
void pause(int ms);

// How long a run waits for a lock whose production wait is `production_ms`.
// The test suite shortens every such wait with VORKEN_TEST_WAIT_MS=N (read
// by prepare_process): a wait then lasts at most N milliseconds. Without the
// variable the production waits stand.
int lock_wait(int production_ms);
// How long a run waits for a BBS that still holds the spool open, whose
// production wait is `production_ms`: that wait stands in every build but
// the fault build's sweeps, which may cap it (VORKEN_WRITER_WAIT_MS).
int writer_wait(int production_ms);
// How long after its last change a file or directory counts as still
// changing, for a production span of `production_ns`. The fault build's
// sweeps lengthen it with VORKEN_QUIET_MS past the length of a run: what the
// run changed itself then always counts as changing, a fixture made long
// before never does, and a run's operations do not vary with its pace.
long long quiet_span(long long production_ns);
// The run's own process id, and whether a process id is in use (one of
// another account counts as in use). Neither touches a file, so neither is
// counted as an operation nor made to fail.
pid_t process_id();
// The account the run works under (its effective user id); not a file either.
uid_t account();
bool process_exists(pid_t pid);
// When the machine last started, by the wall clock, in whole seconds
// (rounded down); 0 when the host cannot tell. Not a file either. A test
// can make the run see another boot time with pretend_boot_time (0: the
// host's again).
std::time_t boot_time();
void pretend_boot_time(std::time_t when);

int open(const char* path, int flags, mode_t mode = 0644);
ssize_t read(int fd, void* buf, std::size_t n);
// Reads at `offset`, leaving the descriptor's own position where it stood.
ssize_t read_at(int fd, void* buf, std::size_t n, off_t offset);
ssize_t write(int fd, const void* buf, std::size_t n);
off_t seek(int fd, off_t offset, int whence);
int truncate(int fd, off_t length);
int sync(int fd);
// Starts writing the file's dirty pages to the disk without waiting for them.
int start_writeback(int fd);
int close(int fd);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
// As stat, but a symbolic link is described itself, not what it names.
int lstat(const char* path, struct stat* st);
// The target a symbolic link holds, as written in it; its length, or -1.
ssize_t read_link(const char* path, char* buf, std::size_t n);
// The rights of an open file: its mode bits, and its owner and group
// (either left as it is when given as -1).
int set_mode(int fd, mode_t mode);
int set_owner(int fd, uid_t owner, gid_t group);
int unlink(const char* path);
int rename(const char* from, const char* to);
// As rename, but fails with EEXIST instead of replacing an existing target.
int rename_noreplace(const char* from, const char* to);
// An exclusive lock on an open file for the life of the descriptor, not
// waiting: fails with EWOULDBLOCK while another process holds it.
int lock(int fd);

// Directories, read entry by entry. read_directory gives null both at the end
// and on a failure; errno tells them apart: 0 at the end, set on a failure.
DIR* open_directory(const char* path);
const dirent* read_directory(DIR* dir);
int close_directory(DIR* dir);

// The descriptor's file status flags (fcntl F_SETFL).
int set_status_flags(int fd, int flags);
// Takes (F_WRLCK, F_RDLCK) or gives up (F_UNLCK) a lease on the open file
// (fcntl F_SETLEASE).
int set_lease(int fd, int type);

// Why an operation failed: the host call's name, the path it was given
// (empty for a call on an open file) and its errno. A value, so that the
// code that decides to stop over a failure can take it along before anything
// it does next fails in its turn; small while nothing failed, since every
// stage and every request's open starts a record of them.
struct Failure {
  const char* call = nullptr;  // null: nothing failed
  std::string path;
  int error = 0;
};

// The failures a piece of the run met (a stage, the open of a requested
// file), kept by that piece. A name that is not there (ENOENT, ENOTDIR) is
// often what a lookup asks, so the first such answer is kept apart from the
// last of every other failure; the latest failure of any kind is the call
// that has just failed. The waits' own polls (a lock or a lease another
// process still holds) and a directory's end are no failures.
struct Failures {
  Failure failed;   // the last failure other than a missing name
  Failure missing;  // the first name that was not there
  Failure latest;   // the last failure of either kind
};

// While a watch lives, every failed operation is noted in its record, and in
// that one only: a watch inside another keeps what it sees from the outer
// one's record, and with no watch nothing is noted. The seam holds no
// failure of its own, only where the watch that is on keeps them.
class FailureWatch {
 public:
  explicit FailureWatch(Failures& record);
  ~FailureWatch();
  FailureWatch(const FailureWatch&) = delete;
  FailureWatch& operator=(const FailureWatch&) = delete;

 private:
  Failures* outer_;
};

// Fault injection. Operation k (counting from 1) fails with EIO (or the errno
// the fault build is given in its environment); with from_then_on every later
// one fails too, as on a disk that has filled up.
// k == 0 switches injection off. The counter runs in every build so that a
// test can learn how many operations a run performs.
// The crash mode ends the process on the spot at operation k instead, with
// no cleanup, as a SIGKILL or a power cut would.
void inject_fault(long k, bool from_then_on);
void inject_crash(long k);
long operations_done();

// ---- The host the operations reach ----------------------------------------
//
// Every file operation above goes to the host, or to a stand-in a test puts
// in the host's place (dos/memory_host.h: files held in memory), so that a
// whole run can be driven in process from a state the test lays out. The
// stand-in gets each operation once it has been counted and let through by
// the fault injection, and answers as the host would, errno included; a
// failure it gives is noted like the host's. The real host needs no
// stand-in: each operation costs one look at a pointer on its way.
class Host {
 public:
  virtual ~Host() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read_at(int fd, void* buf, std::size_t n, off_t offset) = 0;  // offset -1: at the position
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual off_t seek(int fd, off_t offset, int whence) = 0;
  virtual int truncate(int fd, off_t length) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int stat(const char* path, struct stat* st, bool follow) = 0;
  virtual ssize_t read_link(const char* path, char* buf, std::size_t n) = 0;
  virtual int set_mode(int fd, mode_t mode) = 0;
  virtual int set_owner(int fd, uid_t owner, gid_t group) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int rename(const char* from, const char* to, bool replace) = 0;
  virtual int lock(int fd) = 0;
  virtual DIR* open_directory(const char* path) = 0;
  virtual const dirent* read_directory(DIR* dir) = 0;  // errno 0 at the end
  virtual int close_directory(DIR* dir) = 0;
  virtual int set_status_flags(int fd, int flags) = 0;
  virtual int set_lease(int fd, int type) = 0;
  virtual timespec wall_clock() = 0;
};

// Puts `stand_in` in the host's place for every operation from now on;
// null gives the host its place back.
void use_host(Host* stand_in);

// The wall clock, as the host (or its stand-in) tells it: what file time
// stamps are compared with, and the time a run starts at. Not a file
// operation: neither counted nor made to fail.
timespec wall_clock();

}  // namespace dos::sys
