// End to end: runs stopped at random instants while the BBS keeps appending.
//
// A child process plays the BBS, appending numbered requests to the spool for
// a few seconds. Meanwhile the server is started again and again in the same
// directory, and most runs are stopped after a random few milliseconds: by
// SIGKILL (a service manager's timeout, the OOM killer), some by SIGTERM or
// SIGINT (a shutdown, Ctrl-C at the console), a few left to finish. A final
// run follows. Then every request the BBS appended must be answered exactly
// once in the reply file, and no reply may be torn.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing.h"

namespace {
using namespace testing_support;

constexpr int append_for_ms = 4000;
constexpr int digits = 6;

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The BBS: appends requests 0, 1, 2, ... for missing files (each answered
// with an apology that names it), then reports how many through `report`.
[[noreturn]] void append_requests(int report) {
  const auto start = std::chrono::steady_clock::now();
  int n = 0, status = 0;
  while (ms_since(start) < append_for_ms) {
    char message[128];
    int len = std::snprintf(message, sizeof message, "SP VORKEN < N0CALL @ REQ\r\nREQ%0*d.TXT\r\n/EX\r\n", digits, n);
    int fd = ::open("VORKEN.IN", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, message, static_cast<std::size_t>(len)) != len) status = 1;
    if (fd >= 0) ::close(fd);
    if (status != 0) break;
    ++n;
    struct timespec pause = {0, (n % 3 + 1) * 500000L};
    ::nanosleep(&pause, nullptr);
  }
  if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) status = 1;
  ::_exit(status);
}

struct Count {
  std::vector<int> answered;
  int torn = 0;
};

// Each reply message runs from its send line to its "/EX"; one that another
// send line or the end of the file cuts short is torn.
Count count_replies(const std::string& replies, int appended) {
  Count c;
  c.answered.assign(static_cast<std::size_t>(appended), 0);
  const std::string title = "File: REQ";
  int open = -2;  // -2: outside a message; -1: in one whose number is not yet known
  std::size_t at = 0;
  while (at < replies.size()) {
    std::size_t end = replies.find("\r\n", at);
    if (end == std::string::npos) end = replies.size();
    std::string line = replies.substr(at, end - at);
    at = end + 2;
    if (line.rfind("SP  ", 0) == 0) {
      if (open != -2) ++c.torn;
      open = -1;
    } else if (open == -1 && line.rfind(title, 0) == 0 && line.size() >= title.size() + digits) {
      open = std::stoi(line.substr(title.size(), digits));
    } else if (line == "/EX" && open != -2) {
      if (open >= 0 && open < appended) ++c.answered[static_cast<std::size_t>(open)];
      open = -2;
    }
  }
  if (open != -2) ++c.torn;
  return c;
}

TEST(StopStress, RunsStoppedAtRandomLoseAndDoubleNothing) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
  write_file("VEXO.CFG", "END\n");
  write_file("VORKEN.IN", "");

  Appender appender;
  ASSERT_NO_FATAL_FAILURE(start_appender(append_requests, appender));
  const pid_t bbs = appender.pid;

  std::mt19937 random(20261221);
  int runs = 0, killed = 0, terminated = 0, interrupted = 0, bbs_status = -1;
  const auto start = std::chrono::steady_clock::now();
  // Runs are stopped while the BBS appends, and, on a machine so busy that
  // few runs fitted into its time, after it too until enough were killed:
  // each later run still finds what the killed ones left.
  bool bbs_done = false;
  for (;;) {
    int wstatus = 0;
    if (!bbs_done && ::waitpid(bbs, &wstatus, WNOHANG) == bbs) {
      bbs_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      bbs_done = true;
    }
    if (bbs_done && killed > 10) break;
    if (ms_since(start) > 30000) {
      if (!bbs_done) {
        ::kill(bbs, SIGKILL);
        ::waitpid(bbs, &wstatus, 0);
      }
      break;
    }
    pid_t run = start_quietly(VORKEN_BINARY);
    ++runs;
    auto choice = random() % 20;
    if (choice < 18) {
      struct timespec pause = {0, static_cast<long>(random() % 12000) * 1000L};
      ::nanosleep(&pause, nullptr);
      int sig = choice < 14 ? SIGKILL : (choice < 16 ? SIGTERM : SIGINT);
      ::kill(run, sig);
      (sig == SIGKILL ? killed : sig == SIGTERM ? terminated : interrupted)++;
    }
    ::waitpid(run, &wstatus, 0);
    // A run that ended by itself ends with one of its statuses; a stopped one
    // with 255 or by the signal.
    if (WIFEXITED(wstatus)) {
      EXPECT_TRUE(WEXITSTATUS(wstatus) == 0 || WEXITSTATUS(wstatus) == 255) << WEXITSTATUS(wstatus);
    }
  }
  const int appended = appended_count(appender);
  ASSERT_EQ(bbs_status, 0) << "the appending process failed or was stopped";
  ASSERT_GT(appended, 0);

  RunResult last = run_vorken(dir.path());
  EXPECT_EQ(last.status, 0) << last.out;

  Count c = count_replies(read_file("VORKEN.OUT"), appended);
  int lost = 0, duplicated = 0;
  for (int n : c.answered) {
    if (n == 0) ++lost;
    if (n > 1) ++duplicated;
  }
  std::printf("appended %d requests during %d runs (%d killed, %d terminated, %d interrupted)\n", appended, runs,
              killed, terminated, interrupted);
  std::printf("lost %d, duplicated %d, torn %d\n", lost, duplicated, c.torn);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(c.torn, 0);
  EXPECT_EQ(read_file("VORKEN.IN"), "") << "the final run left requests in the spool";
  EXPECT_GT(killed, 10) << "too few stops to prove anything";
}

// A stopping signal in a run's first milliseconds, at start-up, ends it by
// its own clean stop (its lines, status 255) or, where it comes after the
// run's last look, lets it finish; never by the signal's default action.
// What runs before main (the host's loader) can answer no signal at all, so
// the runs are spawned with the stopping signals blocked up to their first
// instruction: from there on the run must take them itself. One sent before
// the run has done anything stops it.
TEST(StopStress, RunsSignalledInTheirFirstMillisecondsEndCleanly) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
  write_file("VEXO.CFG", "END\n");
  const std::string request = "SP VORKEN < N0CALL @ REQ\r\nREQ000001.TXT\r\n/EX\r\n";
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, sig);
  posix_spawnattr_t attr;
  ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
  ASSERT_EQ(::posix_spawnattr_setsigmask(&attr, &stopping), 0);
  ASSERT_EQ(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK), 0);
  posix_spawn_file_actions_t quiet;
  ASSERT_EQ(::posix_spawn_file_actions_init(&quiet), 0);
  ASSERT_EQ(::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0), 0);
  char binary[] = VORKEN_BINARY, waits[] = "VORKEN_TEST_WAIT_MS=300";
  char* argv[] = {binary, nullptr};
  char* envp[] = {waits, nullptr};
  std::mt19937 random(20270102);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int stopped = 0, finished = 0;
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    write_file("VORKEN.IN", request);
    ::unlink("VORKEN.LOG");
    const long delay_us = run % 10 == 0 ? 0 : static_cast<long>(random() % 5000);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, binary, &quiet, &attr, argv, envp), 0);
    if (delay_us > 0) {
      struct timespec pause = {0, delay_us * 1000L};
      ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, signals[run % 3]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus) << " after " << delay_us << " us";
    const std::string log = read_file("VORKEN.LOG");
    if (WEXITSTATUS(wstatus) == 255) {
      ++stopped;
      EXPECT_NE(log.find("PELDRAN: FATAL ERROR: stopped by a signal\r\n"), std::string::npos) << log;
    } else {
      ++finished;
      EXPECT_EQ(WEXITSTATUS(wstatus), 0);
      EXPECT_NE(delay_us, 0) << "a signal before the run did anything let it finish";
    }
    // Nothing lost: the request is answered, or still waits for the next run.
    RunResult next = run_vorken(dir.path());
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(count_replies(read_file("VORKEN.OUT"), 2).answered[1], 1) << "answered once";
    ::unlink("VORKEN.OUT");
  }
  ::posix_spawn_file_actions_destroy(&quiet);
  ::posix_spawnattr_destroy(&attr);
  std::printf("stopped %d, finished %d\n", stopped, finished);
  EXPECT_GT(stopped, 30);
}

}  // namespace
