#include "queue/lock_file.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dos/names.h"
#include "dos/sys.h"
#include "testing.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

std::string own_lock_text() { return std::to_string(::getpid()) + "\r\n"; }

// A process id that was in use and is no more.
long dead_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

void age_seconds(const char* path, long seconds) {
  timespec then{::time(nullptr) - seconds, 0};
  timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

queue::LockFile found(std::string_view dos_name) {
  queue::LockFile lock;
  // As start-up resolves the file's name.
  std::string path;
  EXPECT_TRUE(dos::host_path(dos_name, path)) << dos_name;
  EXPECT_TRUE(queue::find_lock(path, lock)) << dos_name;
  return lock;
}

TEST(LockName, ReplacesTheExtensionOfTheLastComponent) {
  struct Row {
    std::string_view file, lock;
  } rows[] = {
      {"VORKEN.IN", "VORKEN.LCK"},      {"VORKEN.OUT", "VORKEN.LCK"}, {"C:\\mail\\mail.in", "C:\\mail\\mail.LCK"},
      {"C:MAIL.IN", "C:MAIL.LCK"},      {"MAIL", "MAIL.LCK"},         {"dir.x\\file", "dir.x\\file.LCK"},
      {"dir.x/file", "dir.x/file.LCK"}, {"a.b.c", "a.b.LCK"},         {"C:x", "C:x.LCK"},
  };
  for (const Row& row : rows) EXPECT_EQ(queue::lock_name_for(row.file), row.lock) << row.file;
}

TEST(FindLock, TakesTheMailboxsCaseAndAnExistingSpelling) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("mail", 0755), 0);
  write_file("mail/mail.in", "");
  write_file("mail/dirmes.sys", "");
  ASSERT_EQ(::mkdir("Mixed", 0755), 0);
  write_file("Mixed/VORKEN.CFG", "");
  write_file("Mixed/notes", "");
  ASSERT_EQ(::mkdir("Taken", 0755), 0);
  write_file("Taken/Mail.Lck", "");
  write_file("Mixed/vorken.exp", "");  // the mailbox's export file in VORKEN's directory
  ASSERT_EQ(::mkdir("Empty", 0755), 0);
  ASSERT_EQ(::symlink(".", "c:"), 0);
  write_file("mail/vorken.in", "");
  ASSERT_EQ(::symlink("mail/vorken.in", "LINKED.IN"), 0);

  struct Row {
    std::string_view file, path;
  } rows[] = {
      {"C:\\MAIL\\MAIL.IN", "c:/mail/mail.lck"},  // every name there is in small letters
      {"mail\\mail.in", "mail/mail.lck"},
      {"Mixed\\vorken.in", "Mixed/vorken.LCK"},   // missing, and a capital there: as written
      {"MIXED\\VORKEN.EXP", "Mixed/vorken.lck"},  // the file is in small letters: the mailbox's
      {"Mixed\\VORKEN.CFG", "Mixed/VORKEN.LCK"},
      {"TAKEN\\MAIL.IN", "Taken/Mail.Lck"},  // an existing lock in any case
      {"LINKED.IN", "mail/vorken.lck"},      // where the link leads
      {"Empty\\X.IN", "Empty/X.LCK"},        // nothing to go by: as written
  };
  for (const Row& row : rows) EXPECT_EQ(found(row.file).path, row.path) << row.file;
  // The scratch directory itself holds names with capitals.
  EXPECT_EQ(found("VORKEN.IN").path, "VORKEN.LCK");
}

TEST(TakeLock, HoldsTheProcessIdUntilReleased) {
  ScratchDir dir;
  queue::LockFile lock = found("VORKEN.IN");
  queue::LockNotes notes;
  ASSERT_EQ(queue::take_lock(lock, 0, notes), queue::LockResult::taken);
  EXPECT_TRUE(lock.held.valid);
  EXPECT_EQ(read_file("VORKEN.LCK"), own_lock_text());
  EXPECT_FALSE(file_exists("VORKEN.LCK (new)"));
  EXPECT_FALSE(notes.stale_removed || notes.dead_removed);
  EXPECT_TRUE(queue::release_lock(lock));
  EXPECT_FALSE(lock.held.valid);
  EXPECT_FALSE(file_exists("VORKEN.LCK"));
  EXPECT_TRUE(queue::release_lock(lock));  // a second release does nothing
}

// Which locks found in place are waited for and which are taken at once.
// The machine is made to have started ten minutes ago: no lock from before
// then can be held, and a lock's date tells nothing once it lies ahead.
TEST(TakeLock, WaitsForLiveLocksAndClearsLeftOnes) {
  enum Note { none, stale, future, before_boot, dead };
  const long hour = 3600, boot_ago = 600;
  struct Row {
    const char* what;
    std::string text;
    long age_seconds;
    queue::LockResult result;
    Note note;
  } rows[] = {
      {"the mailbox's empty lock", "", 0, queue::LockResult::busy, none},
      {"a live process's lock", "1\r\n", 0, queue::LockResult::busy, none},
      {"not a process id", "mailbox\r\n", 0, queue::LockResult::busy, none},
      {"an hour and more old", "", 2 * hour, queue::LockResult::taken, stale},
      {"a live process's, hours old", "1\r\n", 2 * hour, queue::LockResult::taken, stale},
      {"a stopped run's", std::to_string(dead_process()) + "\r\n", 0, queue::LockResult::taken, dead},
      {"one with this very process id (a run before a restart)", own_lock_text(), 0, queue::LockResult::taken, dead},
      {"dated hours ahead (the clock set back)", "", -2 * hour, queue::LockResult::taken, future},
      {"a live process's, dated ahead", "1\r\n", -2 * hour, queue::LockResult::taken, future},
      {"a few seconds ahead (a file server's clock)", "", -10, queue::LockResult::busy, none},
      {"made before the boot", "", boot_ago + 60, queue::LockResult::taken, before_boot},
      {"made after the boot", "", boot_ago - 60, queue::LockResult::busy, none},
  };
  dos::sys::pretend_boot_time(::time(nullptr) - boot_ago);
  for (const Row& row : rows) {
    ScratchDir dir;
    write_file("MAIL.LCK", row.text);
    if (row.age_seconds != 0) age_seconds("MAIL.LCK", row.age_seconds);
    queue::LockFile lock = found("MAIL.IN");
    queue::LockNotes notes;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue::take_lock(lock, 200, notes), row.result) << row.what;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(notes.stale_removed, row.note == stale) << row.what;
    EXPECT_EQ(notes.future_removed, row.note == future) << row.what;
    EXPECT_EQ(notes.before_boot_removed, row.note == before_boot) << row.what;
    EXPECT_EQ(notes.dead_removed, row.note == dead) << row.what;
    if (row.result == queue::LockResult::busy) {
      EXPECT_GE(waited, std::chrono::milliseconds(200)) << row.what;
      EXPECT_EQ(read_file("MAIL.LCK"), row.text) << row.what;  // the holder's lock is untouched
      EXPECT_FALSE(lock.held.valid) << row.what;
    } else {
      EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text()) << row.what;
    }
    EXPECT_FALSE(file_exists("MAIL.LCK (new)")) << row.what;
  }
  dos::sys::pretend_boot_time(0);
}

// A lock's name taken by no plain file can neither be taken nor judged: the
// take says so at once, without waiting, and leaves it; so does the look at
// start-up. A FIFO in its place does not hold the look up.
TEST(TakeLock, ANameThatIsNoPlainFileIsRefusedAtOnce) {
  const std::function<void()> makers[] = {
      [] { ASSERT_EQ(::mkdir("MAIL.LCK", 0755), 0); },
      [] { ASSERT_EQ(::mkfifo("MAIL.LCK", 0644), 0); },
      [] { ASSERT_EQ(::symlink("nowhere", "MAIL.LCK"), 0); },
  };
  for (const auto& make : makers) {
    ScratchDir dir;
    make();
    queue::LockFile lock = found("MAIL.IN");
    queue::LockNotes notes;
    EXPECT_FALSE(queue::clear_left_lock(lock, notes));
    EXPECT_TRUE(notes.not_plain);
    auto start = std::chrono::steady_clock::now();
    queue::LockNotes taking;
    EXPECT_EQ(queue::take_lock(lock, 5000, taking), queue::LockResult::not_plain);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(lock.held.valid);
    struct stat st;
    EXPECT_EQ(::lstat("MAIL.LCK", &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    EXPECT_FALSE(file_exists("MAIL.LCK (new)"));
  }
}

TEST(TakeLock, GetsTheLockOnceTheMailboxLetsItGo) {
  ScratchDir dir;
  write_file("MAIL.LCK", "");
  std::thread mailbox([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::unlink("MAIL.LCK");
  });
  queue::LockFile lock = found("MAIL.IN");
  queue::LockNotes notes;
  EXPECT_EQ(queue::take_lock(lock, 30'000, notes), queue::LockResult::taken);
  mailbox.join();
  EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text());
}

TEST(ReleaseLock, LeavesALockThatIsNoLongerTheRunsOwn) {
  ScratchDir dir;
  queue::LockFile lock = found("MAIL.IN");
  queue::LockNotes notes;
  ASSERT_EQ(queue::take_lock(lock, 0, notes), queue::LockResult::taken);
  // The mailbox took it for stale, removed it and made its own.
  ASSERT_EQ(::unlink("MAIL.LCK"), 0);
  write_file("MAIL.LCK", "");
  EXPECT_TRUE(queue::release_lock(lock));
  EXPECT_EQ(read_file("MAIL.LCK"), "");
}

TEST(TakeLock, FailsWhereTheLockCannotBeMade) {
  ScratchDir dir;
  queue::LockFile lock = found("GONE\\MAIL.IN");
  queue::LockNotes notes;
  EXPECT_EQ(queue::take_lock(lock, 1000, notes), queue::LockResult::failed);
}

// A run stopped at any operation of the take (every later one failing too,
// as when the process is gone) leaves no lock, or one that holds its process
// id; either way the next take gets it at once.
TEST(TakeLock, AStopAtAnyOperationLeavesNothingThatBlocks) {
  ScratchDir dir;
  for (long k = 1;; ++k) {
    queue::LockFile lock = found("MAIL.IN");
    queue::LockNotes notes;
    dos::sys::inject_fault(k, true);
    queue::LockResult result = queue::take_lock(lock, 0, notes);
    long ops = dos::sys::operations_done();
    dos::sys::inject_fault(0, false);
    if (file_exists("MAIL.LCK")) {
      EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text()) << k;
    }
    queue::LockFile next = found("MAIL.IN");
    EXPECT_EQ(queue::take_lock(next, 0, notes), queue::LockResult::taken) << k;
    EXPECT_TRUE(queue::release_lock(next));
    ::unlink("MAIL.LCK (new)");
    if (result == queue::LockResult::taken && ops < k) break;  // no operation failed: swept them all
  }
}

}  // namespace
