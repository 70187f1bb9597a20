#include "dos/lock_file.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

void age_hours(const char* path, int hours) {
  timespec then{::time(nullptr) - hours * 3600L, 0};
  timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

dos::LockFile found(std::string_view dos_name) {
  dos::LockFile lock;
  EXPECT_TRUE(dos::find_lock(dos_name, lock)) << dos_name;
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
  for (const Row& row : rows) EXPECT_EQ(dos::lock_name_for(row.file), row.lock) << row.file;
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
  dos::LockFile lock = found("VORKEN.IN");
  dos::LockNotes notes;
  ASSERT_EQ(dos::take_lock(lock, 0, notes), dos::LockResult::taken);
  EXPECT_TRUE(dos::holds(lock));
  EXPECT_EQ(read_file("VORKEN.LCK"), own_lock_text());
  EXPECT_FALSE(file_exists("VORKEN.LCK (new)"));
  EXPECT_FALSE(notes.stale_removed || notes.dead_removed);
  EXPECT_TRUE(dos::release_lock(lock));
  EXPECT_FALSE(dos::holds(lock));
  EXPECT_FALSE(file_exists("VORKEN.LCK"));
  EXPECT_TRUE(dos::release_lock(lock));  // a second release does nothing
}

// Which locks found in place are waited for and which are taken at once.
TEST(TakeLock, WaitsForLiveLocksAndClearsLeftOnes) {
  struct Row {
    const char* what;
    std::string text;
    int age_hours;
    dos::LockResult result;
    bool stale_removed, dead_removed;
  } rows[] = {
      {"the mailbox's empty lock", "", 0, dos::LockResult::busy, false, false},
      {"a live process's lock", "1\r\n", 0, dos::LockResult::busy, false, false},
      {"not a process id", "mailbox\r\n", 0, dos::LockResult::busy, false, false},
      {"an hour and more old", "", 2, dos::LockResult::taken, true, false},
      {"a live process's, hours old", "1\r\n", 2, dos::LockResult::taken, true, false},
      {"a stopped run's", std::to_string(dead_process()) + "\r\n", 0, dos::LockResult::taken, false, true},
      {"one with this very process id (a run before a restart)", own_lock_text(), 0, dos::LockResult::taken, false,
       true},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    write_file("MAIL.LCK", row.text);
    if (row.age_hours > 0) age_hours("MAIL.LCK", row.age_hours);
    dos::LockFile lock = found("MAIL.IN");
    dos::LockNotes notes;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dos::take_lock(lock, 200, notes), row.result) << row.what;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(notes.stale_removed, row.stale_removed) << row.what;
    EXPECT_EQ(notes.dead_removed, row.dead_removed) << row.what;
    if (row.result == dos::LockResult::busy) {
      EXPECT_GE(waited, std::chrono::milliseconds(200)) << row.what;
      EXPECT_EQ(read_file("MAIL.LCK"), row.text) << row.what;  // the holder's lock is untouched
      EXPECT_FALSE(dos::holds(lock)) << row.what;
    } else {
      EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text()) << row.what;
    }
    EXPECT_FALSE(file_exists("MAIL.LCK (new)")) << row.what;
  }
}

TEST(TakeLock, GetsTheLockOnceTheMailboxLetsItGo) {
  ScratchDir dir;
  write_file("MAIL.LCK", "");
  std::thread mailbox([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::unlink("MAIL.LCK");
  });
  dos::LockFile lock = found("MAIL.IN");
  dos::LockNotes notes;
  EXPECT_EQ(dos::take_lock(lock, 30'000, notes), dos::LockResult::taken);
  mailbox.join();
  EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text());
}

TEST(ReleaseLock, LeavesALockThatIsNoLongerTheRunsOwn) {
  ScratchDir dir;
  dos::LockFile lock = found("MAIL.IN");
  dos::LockNotes notes;
  ASSERT_EQ(dos::take_lock(lock, 0, notes), dos::LockResult::taken);
  // The mailbox took it for stale, removed it and made its own.
  ASSERT_EQ(::unlink("MAIL.LCK"), 0);
  write_file("MAIL.LCK", "");
  EXPECT_TRUE(dos::release_lock(lock));
  EXPECT_EQ(read_file("MAIL.LCK"), "");
}

TEST(TakeLock, FailsWhereTheLockCannotBeMade) {
  ScratchDir dir;
  dos::LockFile lock = found("GONE\\MAIL.IN");
  dos::LockNotes notes;
  EXPECT_EQ(dos::take_lock(lock, 1000, notes), dos::LockResult::failed);
}

// A run stopped at any operation of the take (every later one failing too,
// as when the process is gone) leaves no lock, or one that holds its process
// id; either way the next take gets it at once.
TEST(TakeLock, AStopAtAnyOperationLeavesNothingThatBlocks) {
  ScratchDir dir;
  for (long k = 1;; ++k) {
    dos::LockFile lock = found("MAIL.IN");
    dos::LockNotes notes;
    dos::sys::inject_fault(k, true);
    dos::LockResult result = dos::take_lock(lock, 0, notes);
    long ops = dos::sys::operations_done();
    dos::sys::inject_fault(0, false);
    if (file_exists("MAIL.LCK")) {
      EXPECT_EQ(read_file("MAIL.LCK"), own_lock_text()) << k;
    }
    dos::LockFile next = found("MAIL.IN");
    EXPECT_EQ(dos::take_lock(next, 0, notes), dos::LockResult::taken) << k;
    EXPECT_TRUE(dos::release_lock(next));
    ::unlink("MAIL.LCK (new)");
    if (result == dos::LockResult::taken && ops < k) break;  // no operation failed: swept them all
  }
}

}  // namespace
