#include "dos/sys.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "dos/power_cut.h"

namespace dos::sys {
namespace {

// What a process ended by the crash mode reports; no run ends with it.
constexpr int crash_status = 99;

long done = 0;
long fail_at = 0;
bool fail_after = false;
int fail_error = EIO;
long crash_at = 0;
long signal_at = 0;
long power_cut_at = 0;
unsigned long power_cut_seed = 0;
volatile std::sig_atomic_t stop_signal = 0;
Host* stand_in = nullptr;

void note_stop(int) { stop_signal = 1; }

// The record of the watch that is on; null: failures are noted nowhere.
Failures* watching = nullptr;

void keep(Failure& kept, const char* call, const char* path, int error) {
  kept.path.assign(path);
  kept.call = call;
  kept.error = error;
}

// Records `rc` as a failure of `call` (on `path`) when it is one; gives it
// back unchanged, errno with it.
template <typename T>
T noted(T rc, const char* call, const char* path = "") {
  if (rc == T(-1) && watching != nullptr) {
    int error = errno;
    if (error != ENOENT && error != ENOTDIR)
      keep(watching->failed, call, path, error);
    else if (watching->missing.call == nullptr)
      keep(watching->missing, call, path, error);
    keep(watching->latest, call, path, error);
    errno = error;
  }
  return rc;
}

#ifdef VORKEN_FAULT_INJECTION
bool trace = false;
void writer_step();
void writer_finish();
#endif

// True when the operation about to run is one that a test wants to fail.
bool faulted(const char* operation = __builtin_FUNCTION()) {
  ++done;
#ifdef VORKEN_FAULT_INJECTION
  if (trace) std::fprintf(stderr, "vorken: operation %ld: %s\n", done, operation);
  writer_step();
  if ((crash_at != 0 && done == crash_at) || (power_cut_at != 0 && done == power_cut_at)) writer_finish();
#else
  (void)operation;
#endif
  if (crash_at != 0 && done == crash_at) ::_exit(crash_status);
  if (power_cut_at != 0 && done == power_cut_at) power_cut::cut(power_cut_seed, crash_status);
  if (signal_at != 0 && done == signal_at) ::raise(SIGTERM);
  if (fail_at == 0) return false;
  if (done == fail_at || (fail_after && done > fail_at)) {
    errno = fail_error;
    return true;
  }
  return false;
}

#ifdef VORKEN_FAULT_INJECTION
// The fault-sweep build (vorken_faulty) takes its fault from the environment,
// since the sweep runs the whole program: VORKEN_FAIL_AT=k fails operation k,
// VORKEN_FAIL_FROM_THEN_ON=1 every one after it too, VORKEN_CRASH_AT=k ends
// the process at operation k (status 99, nothing written out),
// VORKEN_FAIL_ERRNO=e fails it with errno e in place of EIO,
// VORKEN_SIGNAL_AT=k sends the run a SIGTERM there, VORKEN_POWER_CUT_AT=k
// cuts the power there (dos/power_cut.h: the directory is left as a cut
// could leave it, in the worst case unless VORKEN_POWER_CUT_SEED=s picks
// another such state, and the process ends with status 99), and VORKEN_COUNT_FILE
// names a file that receives the number of operations the run performed. The
// count is written with the host's calls directly, so it is not counted itself.
// VORKEN_TRACE=1 lists every operation on the standard error stream, to find
// the k of a failing sweep run. VORKEN_QUIET_MS=N takes a file or directory
// changed less than N milliseconds ago as still changing (see quiet_span).
const char* count_file = nullptr;
long long quiet_ms = 0;

// VORKEN_COUNTED_WAITS=1: the waits' clock moves only by the run's own
// pauses, so a wait lasts as many looks on any machine, and with it the
// run's count of operations. VORKEN_WRITER_WAIT_MS=N caps the wait for a
// BBS still writing the spool, which only the sweeps shorten.
bool counted_waits = false;
long long waited_ms = 0;
long writer_wait_ms = -1;

// A BBS that locks nothing, played inside the run's process so that it
// writes at a step of the run the sweep picks: just before operation
// VORKEN_WRITER_AT=k it opens VORKEN_WRITER_FILE for appending (making it
// where no file stands) and writes the first VORKEN_WRITER_SPLIT bytes of
// VORKEN_WRITER_TEXT (all of them where no split is given); the rest follows
// through the same open, and is closed, VORKEN_WRITER_THEN=j operations
// later. A run that ends before (at its end, a crash or a power cut) has the
// writer finish just before it ends, the whole message where it had not
// begun: the BBS outlives the run, and every message it writes is there for
// some run to answer. Each write is synced (and the directory, where the
// writer made the file) through the power-cut model as the run's own syncs
// are: what a BBS has not synced is not the run's to keep. The writer uses
// the host's calls directly, so it counts no operation, and its open counts
// as another process's for the run's leases.
struct LocklessWriter {
  const char* path = nullptr;
  std::string text;
  std::size_t split = 0;
  long at = 0, then = 0;
  int fd = -1;
  bool created = false;  // it made the file: its name needs its directory synced
  bool finished = false;
  bool finish_asked = false;  // writer_finish is set to run at the program's end
} writer;

void sync_writer_directory() {
  std::string dir = writer.path;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  power_cut::after_sync(fd, ::fsync(fd));
  ::close(fd);
}

void writer_put(std::size_t from, std::size_t to, bool last) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT;
  if (writer.fd < 0) {
    const bool existed = power_cut::before_open(writer.path, flags);
    writer.fd = ::open(writer.path, flags | O_CLOEXEC, 0644);
    power_cut::after_open(writer.path, flags, existed, writer.fd);
    if (writer.fd < 0) return;
    writer.created = !existed;
  }
  power_cut::before_change(writer.fd);
  for (std::size_t at = from; at < to;) {
    const ssize_t put = ::write(writer.fd, writer.text.data() + at, to - at);
    if (put <= 0) break;
    at += static_cast<std::size_t>(put);
  }
  power_cut::after_sync(writer.fd, ::fsync(writer.fd));
  if (writer.created) sync_writer_directory();
  if (!last) return;
  power_cut::after_close(writer.fd);
  ::close(writer.fd);
  writer.fd = -1;
  writer.finished = true;
}

void writer_step() {
  if (writer.path == nullptr || writer.finished) return;
  // Its finish at the run's end is asked for at the run's first operation,
  // not while the program starts: by then the power-cut model's tables are
  // made, so they are taken down only after the writer has finished with them.
  if (!writer.finish_asked) {
    writer.finish_asked = true;
    std::atexit(writer_finish);
  }
  if (done == writer.at) writer_put(0, writer.split, writer.then == 0 || writer.split == writer.text.size());
  if (writer.fd >= 0 && done == writer.at + writer.then) writer_put(writer.split, writer.text.size(), true);
}

void writer_finish() {
  if (writer.path == nullptr || writer.finished) return;
  writer_put(writer.fd < 0 ? 0 : writer.split, writer.text.size(), true);
}

void write_count() {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", done);
  int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<std::size_t>(n)) != n) std::perror("VORKEN_COUNT_FILE");
  ::close(fd);
}

struct FaultFromEnvironment {
  FaultFromEnvironment() {
    if (const char* k = std::getenv("VORKEN_FAIL_AT")) {
      const char* all = std::getenv("VORKEN_FAIL_FROM_THEN_ON");
      inject_fault(std::strtol(k, nullptr, 10), all != nullptr && all[0] == '1');
      if (const char* e = std::getenv("VORKEN_FAIL_ERRNO")) fail_error = static_cast<int>(std::strtol(e, nullptr, 10));
    }
    if (const char* k = std::getenv("VORKEN_CRASH_AT")) inject_crash(std::strtol(k, nullptr, 10));
    if (const char* k = std::getenv("VORKEN_SIGNAL_AT")) signal_at = std::strtol(k, nullptr, 10);
    if (const char* k = std::getenv("VORKEN_POWER_CUT_AT")) {
      inject_crash(0);
      power_cut_at = std::strtol(k, nullptr, 10);
      if (const char* seed = std::getenv("VORKEN_POWER_CUT_SEED")) power_cut_seed = std::strtoul(seed, nullptr, 10);
    }
    trace = std::getenv("VORKEN_TRACE") != nullptr;
    if (const char* ms = std::getenv("VORKEN_QUIET_MS")) quiet_ms = std::strtoll(ms, nullptr, 10);
    count_file = std::getenv("VORKEN_COUNT_FILE");
    if (count_file != nullptr) std::atexit(write_count);
    counted_waits = std::getenv("VORKEN_COUNTED_WAITS") != nullptr;
    if (const char* ms = std::getenv("VORKEN_WRITER_WAIT_MS")) writer_wait_ms = std::strtol(ms, nullptr, 10);
    writer.path = std::getenv("VORKEN_WRITER_FILE");
    if (writer.path != nullptr) {
      if (const char* text = std::getenv("VORKEN_WRITER_TEXT")) writer.text = text;
      writer.split = writer.text.size();
      if (const char* n = std::getenv("VORKEN_WRITER_SPLIT"))
        writer.split = std::min(writer.text.size(), static_cast<std::size_t>(std::strtoul(n, nullptr, 10)));
      if (const char* k = std::getenv("VORKEN_WRITER_AT")) writer.at = std::strtol(k, nullptr, 10);
      if (const char* j = std::getenv("VORKEN_WRITER_THEN")) writer.then = std::strtol(j, nullptr, 10);
    }
  }
} fault_from_environment;
#endif

// A close that is made to fail still releases what it closed, as the host's
// does: `rc` is the host's own result, given up for the fault when `fail`.
int released_all_the_same(bool fail, int rc) {
  if (!fail) return rc;
  errno = fail_error;
  return -1;
}

}  // namespace

namespace {
long test_wait_ms = -1;  // none: the production waits

// A variable that is not a plain number of milliseconds is ignored.
void read_test_wait() {
  const char* text = std::getenv("VORKEN_TEST_WAIT_MS");
  if (text == nullptr || *text < '0' || *text > '9') return;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end == '\0' && ms >= 0) test_wait_ms = ms;
}

// The waits' clock: the host's steady clock, or in the fault build with
// counted waits the sum of the pauses so far.
std::chrono::steady_clock::time_point waits_now() {
#ifdef VORKEN_FAULT_INJECTION
  if (counted_waits) return std::chrono::steady_clock::time_point(std::chrono::milliseconds(waited_ms));
#endif
  return std::chrono::steady_clock::now();
}
}  // namespace

Deadline deadline_in(int ms) { return {waits_now() + std::chrono::milliseconds(ms)}; }
bool passed(const Deadline& deadline) { return waits_now() >= deadline.at; }
void pause(int ms) {
#ifdef VORKEN_FAULT_INJECTION
  waited_ms += ms;
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int lock_wait(int production_ms) {
  return test_wait_ms >= 0 && test_wait_ms < production_ms ? static_cast<int>(test_wait_ms) : production_ms;
}

int writer_wait(int production_ms) {
#ifdef VORKEN_FAULT_INJECTION
  if (writer_wait_ms >= 0 && writer_wait_ms < production_ms) return static_cast<int>(writer_wait_ms);
#endif
  return production_ms;
}

void prepare_process() {
  // A stopping signal that comes before its handler is in place would end
  // the run by its default action, with no line in the run log: the three
  // wait, blocked, until the handler is set, and then reach it. They are let
  // through even where the run was started with them blocked, since a run
  // that never hears them could not be stopped cleanly at all.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, sig);
  ::sigprocmask(SIG_BLOCK, &stopping, nullptr);
  read_test_wait();
  // A file-size limit must end a write with an error (EFBIG) that the run
  // answers with its fatal stop, not kill the run half-way through a reply
  // file; and a BBS that stops reading our console must not kill the run
  // between emptying the spool and writing the replies out.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = note_stop;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
}

long long quiet_span(long long production_ns) {
#ifdef VORKEN_FAULT_INJECTION
  if (quiet_ms > 0 && quiet_ms * 1'000'000LL > production_ns) return quiet_ms * 1'000'000LL;
#endif
  return production_ns;
}

bool stop_requested() { return stop_signal != 0; }

FailureWatch::FailureWatch(Failures& record) : outer_(watching) { watching = &record; }
FailureWatch::~FailureWatch() { watching = outer_; }

pid_t process_id() { return ::getpid(); }
uid_t account() { return ::geteuid(); }

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

namespace {
std::time_t pretended_boot = 0;
}

// The time since the boot (suspended time included) taken off the wall
// clock's now.
std::time_t boot_time() {
  if (pretended_boot != 0) return pretended_boot;
  timespec now{}, up{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return 0;
  std::time_t when = now.tv_sec - up.tv_sec;
  if (now.tv_nsec < up.tv_nsec) --when;
  return when > 0 ? when : 0;
}

void pretend_boot_time(std::time_t when) { pretended_boot = when; }

int open(const char* path, int flags, mode_t mode) {
  if (faulted()) return noted(-1, "open", path);
  if (stand_in != nullptr) return noted(stand_in->open(path, flags, mode), "open", path);
  bool existed = power_cut::before_open(path, flags);
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  power_cut::after_open(path, flags, existed, fd);
  return noted(fd, "open", path);
}

ssize_t read(int fd, void* buf, std::size_t n) {
  if (faulted()) return noted<ssize_t>(-1, "read");
  if (stand_in != nullptr) return noted(stand_in->read_at(fd, buf, n, -1), "read");
  ssize_t got;
  do got = ::read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return noted(got, "read");
}

// A read all the same, to the run log and to the faults it can meet.
ssize_t read_at(int fd, void* buf, std::size_t n, off_t offset) {
  if (faulted()) return noted<ssize_t>(-1, "read");
  if (stand_in != nullptr) return noted(stand_in->read_at(fd, buf, n, offset), "read");
  ssize_t got;
  do got = ::pread(fd, buf, n, offset);
  while (got < 0 && errno == EINTR);
  return noted(got, "read");
}

ssize_t write(int fd, const void* buf, std::size_t n) {
  if (faulted()) return noted<ssize_t>(-1, "write");
  if (stand_in != nullptr) return noted(stand_in->write(fd, buf, n), "write");
  power_cut::before_change(fd);
  ssize_t put;
  do put = ::write(fd, buf, n);
  while (put < 0 && errno == EINTR);
  return noted(put, "write");
}

off_t seek(int fd, off_t offset, int whence) {
  if (faulted()) return noted<off_t>(-1, "lseek");
  if (stand_in != nullptr) return noted(stand_in->seek(fd, offset, whence), "lseek");
  return noted(::lseek(fd, offset, whence), "lseek");
}

int truncate(int fd, off_t length) {
  if (faulted()) return noted(-1, "ftruncate");
  if (stand_in != nullptr) return noted(stand_in->truncate(fd, length), "ftruncate");
  power_cut::before_change(fd);
  return noted(::ftruncate(fd, length), "ftruncate");
}

int sync(int fd) {
  if (faulted()) return noted(-1, "fsync");
  if (stand_in != nullptr) return noted(stand_in->sync(fd), "fsync");
  int rc = ::fsync(fd);
  power_cut::after_sync(fd, rc);
  return noted(rc, "fsync");
}

int start_writeback(int fd) {
  if (faulted()) return noted(-1, "sync_file_range");
  if (stand_in != nullptr) return 0;  // nothing to start: what the stand-in holds is where it stays
  return noted(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), "sync_file_range");
}

int close(int fd) {
  bool fail = faulted();
  if (stand_in != nullptr) return noted(released_all_the_same(fail, stand_in->close(fd)), "close");
  power_cut::after_close(fd);
  return noted(released_all_the_same(fail, ::close(fd)), "close");
}

int fstat(int fd, struct stat* st) {
  if (faulted()) return noted(-1, "fstat");
  if (stand_in != nullptr) return noted(stand_in->fstat(fd, st), "fstat");
  return noted(::fstat(fd, st), "fstat");
}

int stat(const char* path, struct stat* st) {
  if (faulted()) return noted(-1, "stat", path);
  if (stand_in != nullptr) return noted(stand_in->stat(path, st, true), "stat", path);
  return noted(::stat(path, st), "stat", path);
}

int lstat(const char* path, struct stat* st) {
  if (faulted()) return noted(-1, "lstat", path);
  if (stand_in != nullptr) return noted(stand_in->stat(path, st, false), "lstat", path);
  return noted(::lstat(path, st), "lstat", path);
}

ssize_t read_link(const char* path, char* buf, std::size_t n) {
  if (faulted()) return noted<ssize_t>(-1, "readlink", path);
  if (stand_in != nullptr) return noted(stand_in->read_link(path, buf, n), "readlink", path);
  return noted(::readlink(path, buf, n), "readlink", path);
}

int set_mode(int fd, mode_t mode) {
  if (faulted()) return noted(-1, "fchmod");
  if (stand_in != nullptr) return noted(stand_in->set_mode(fd, mode), "fchmod");
  return noted(::fchmod(fd, mode), "fchmod");
}

int set_owner(int fd, uid_t owner, gid_t group) {
  if (faulted()) return noted(-1, "fchown");
  if (stand_in != nullptr) return noted(stand_in->set_owner(fd, owner, group), "fchown");
  return noted(::fchown(fd, owner, group), "fchown");
}

int unlink(const char* path) {
  if (faulted()) return noted(-1, "unlink", path);
  if (stand_in != nullptr) return noted(stand_in->unlink(path), "unlink", path);
  power_cut::before_unlink(path);
  int rc = ::unlink(path);
  power_cut::after_unlink(path, rc);
  return noted(rc, "unlink", path);
}

int rename(const char* from, const char* to) {
  if (faulted()) return noted(-1, "rename", from);
  if (stand_in != nullptr) return noted(stand_in->rename(from, to, true), "rename", from);
  power_cut::before_rename(from, to);
  int rc = ::rename(from, to);
  power_cut::after_rename(from, to, rc);
  return noted(rc, "rename", from);
}

int rename_noreplace(const char* from, const char* to) {
  if (faulted()) return noted(-1, "rename", from);
  if (stand_in != nullptr) return noted(stand_in->rename(from, to, false), "rename", from);
  power_cut::before_rename(from, to);
  int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  power_cut::after_rename(from, to, rc);
  return noted(rc, "rename", from);
}

DIR* open_directory(const char* path) {
  if (faulted()) {
    noted(-1, "opendir", path);
    return nullptr;
  }
  DIR* dir = stand_in != nullptr ? stand_in->open_directory(path) : ::opendir(path);
  if (dir == nullptr) noted(-1, "opendir", path);
  return dir;
}

const dirent* read_directory(DIR* dir) {
  if (faulted()) {
    noted(-1, "readdir");
    return nullptr;
  }
  errno = 0;
  const dirent* entry = stand_in != nullptr ? stand_in->read_directory(dir) : ::readdir(dir);
  if (entry == nullptr && errno != 0) noted(-1, "readdir");
  return entry;
}

int close_directory(DIR* dir) {
  bool fail = faulted();
  const int rc = stand_in != nullptr ? stand_in->close_directory(dir) : ::closedir(dir);
  return noted(released_all_the_same(fail, rc), "closedir");
}

int set_status_flags(int fd, int flags) {
  if (faulted()) return noted(-1, "fcntl");
  if (stand_in != nullptr) return noted(stand_in->set_status_flags(fd, flags), "fcntl");
  return noted(::fcntl(fd, F_SETFL, flags), "fcntl");
}

int set_lease(int fd, int type) {
  if (faulted()) return -1;
  if (stand_in != nullptr) return stand_in->set_lease(fd, type);
  int rc = ::fcntl(fd, F_SETLEASE, type);
  power_cut::after_lease(fd, type, rc);
  return rc;
}

int lock(int fd) {
  if (faulted()) return noted(-1, "flock");
  int rc;
  if (stand_in != nullptr)
    rc = stand_in->lock(fd);
  else
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc < 0 && errno == EINTR);
  // Another process holding it is what the wait polls for, no failure.
  return rc < 0 && errno == EWOULDBLOCK ? rc : noted(rc, "flock");
}

void inject_crash(long k) {
  crash_at = k;
  done = 0;
}

void inject_fault(long k, bool from_then_on) {
  fail_at = k;
  fail_after = from_then_on;
  done = 0;
}

long operations_done() { return done; }

void use_host(Host* host) { stand_in = host; }

timespec wall_clock() {
  if (stand_in != nullptr) return stand_in->wall_clock();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace dos::sys
