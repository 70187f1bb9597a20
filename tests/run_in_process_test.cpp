// Whole runs called in this process over the host's file system held in
// memory (dos/memory_host.h): the recovery, the take-over and the request
// loop from every state of the queue (queue/states.h), each checked byte for
// byte in the files the runs leave.
//
// A stopped run is a run whose every operation from the k-th on fails: from
// that operation on it changes nothing more, as if it had been killed there,
// and what it leaves is one of the queue's states. For each state the sweep
// finds the stops that leave it, lets the next runs finish, and holds what
// they leave to what a run nothing stopped leaves. States no stopped run of
// these scenes leaves (a kept spool, a lock older than an hour) are laid out
// by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dos/memory_host.h"
#include "dos/sys.h"
#include "queue/states.h"
#include "run/run.h"
#include "testing.h"

namespace {

using testing_support::crlf;
using Files = std::map<std::string, std::string>;

// 2 June 1993, 18:04:09 UTC, as the end-to-end tests' fixed clock.
constexpr std::time_t bbs_clock = 739044249;

const std::string configuration = "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nFILES\\\r\nSRVCAL\r\n";
const std::string link_table = "GAMES GAMES\\\r\nEND\r\n";
const std::string readme = "Welcome.\r\n/EX\r\nmore\r\n";

std::string ask(std::string_view sender, std::string_view name) {
  return crlf("SP SRVCAL < " + std::string(sender) + "\n" + std::string(name) +
              "\nR:930602/1804Z @:HOME.BBS [Home] #:101\n\nPlease\n/EX\n");
}

std::string head(std::string_view sender, std::string_view title) {
  return crlf("SP  " + std::string(sender) + " @ HOME.BBS < SRVCAL \nFile: " + std::string(title) +
              " \nProduced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\nFile: " + std::string(title) +
              " from the SRVCAL BBS\n");
}

// README.TXT as a reply holds it: the /EX that would end the message stuffed with a blank.
std::string readme_reply(std::string_view sender) {
  return head(sender, "README.TXT") + "\r\nWelcome.\r\n /EX\r\nmore\r\n\r\n/EX\r\n";
}

std::string apology(std::string_view sender, std::string_view title) {
  return head(sender, title) +
         crlf("\n \n Sorry the server could not process your request \n for the file: " + std::string(title) +
              " \n\n Please be sure to check the spelling and path of your \n"
              " request, as the server could not find this file. \n Thank you... \n \n\n/EX\n");
}

// What the scenes share: the configuration, a served file, the options.
struct Scene {
  std::string options;  // VORKEN.OPT; none when empty
  std::string spool;
  std::string replies;  // the file the replies end in: the reply file, or the import file
};

const Scene plain{"", ask("ALICE", "readme.txt") + ask("BOB", "nofile.txt"), "VORKEN.OUT"};
// Text behind a Ctrl-Z waits beside the batch and goes back into the spool.
const Scene with_rest{"", ask("ALICE", "readme.txt") + "\x1a" + ask("CAROL", "readme.txt"), "VORKEN.OUT"};
const Scene handed_on{"IMPORT MAIL\\MAIL.IN\r\n", ask("ALICE", "readme.txt") + ask("BOB", "nofile.txt"),
                      "MAIL/MAIL.IN"};

// The console of the runs (and the standard error stream of those that
// cannot open their log) goes nowhere while they run.
class QuietConsole {
 public:
  QuietConsole() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(1);
    err_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietConsole() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

// A BBS directory in memory, in the host's place for the test's life.
class Bbs {
 public:
  explicit Bbs(const Scene& scene) : host_(bbs_clock) {
    host_.put_file("VORKEN.CFG", configuration);
    host_.put_file("VEXO.CFG", link_table);
    host_.put_file("FILES/README.TXT", readme);
    host_.put_file("GAMES/CHESS.TXT", "e2-e4\r\n");
    host_.make_directory("MAIL");
    if (!scene.options.empty()) host_.put_file("VORKEN.OPT", scene.options);
    host_.put_file("VORKEN.IN", scene.spool);
    // What was laid out has been quiet for an hour, as a BBS's files are.
    host_.pass(3600);
    dos::sys::use_host(&host_);
  }
  ~Bbs() { dos::sys::use_host(nullptr); }
  Bbs(const Bbs&) = delete;
  Bbs& operator=(const Bbs&) = delete;

  dos::MemoryHost& host() { return host_; }

 private:
  dos::MemoryHost host_;
};

int run_loud() {
  char name[] = "vorken";
  char* arguments[] = {name, nullptr};
  return run_server(1, arguments);
}

int run() {
  QuietConsole quiet;
  char name[] = "vorken";
  char* arguments[] = {name, nullptr};
  return run_server(1, arguments);
}

// A run stopped at operation k: it and every later one fail. False when the
// run ended before it met operation k.
bool run_stopped_at(long k) {
  dos::sys::inject_fault(k, true);
  run();
  const bool met = dos::sys::operations_done() >= k;
  dos::sys::inject_fault(0, false);
  return met;
}

// Runs until the spool has nothing more to answer and no replies wait, at
// most three: a stopped run's batch, what it gave back, what is left.
void run_until_done(dos::MemoryHost& host, const Scene& scene) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(), 0) << "run " << i + 1;
    const bool waiting = !host.bytes_of("VORKEN.OUT").empty() && scene.replies != "VORKEN.OUT";
    if (host.bytes_of("VORKEN.IN").find("/EX") == std::string::npos && !waiting) return;
  }
}

// The files a test compares: all but the run log, whose lines a stopped run
// cut wherever it stopped.
Files compared(const dos::MemoryHost& host) {
  Files files = host.everything();
  files.erase("VORKEN.LOG");
  return files;
}

// What runs nothing stopped leave once every request is answered.
Files unstopped(const Scene& scene) {
  Bbs bbs(scene);
  run_until_done(bbs.host(), scene);
  return compared(bbs.host());
}

bool has(const Files& files, std::string_view name) { return files.count(std::string(name)) == 1; }

bool has_prefix(const Files& files, std::string_view prefix) {
  for (const auto& [name, bytes] : files)
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// What each state's names look like in the files a stop left.
bool leaves(queue::State state, const Files& f) {
  using queue::State;
  const bool batch = has(f, "VORKEN.TMP (batch)");
  switch (state) {
    case State::lock_left: return has(f, "VORKEN.LCK") || has(f, "VORKEN.LCK (new)");
    case State::record_draft: return has(f, "VORKEN.TMP (batch new)");
    case State::put_back_stopped: return has_prefix(f, "VORKEN.IN (taken) (") || has_prefix(f, "VORKEN.IN (rest) (");
    case State::recorded_batch: return batch;
    case State::recorded_set_aside: return batch && has(f, "VORKEN.IN (taken)");
    case State::unrecorded_rest: return !batch && has(f, "VORKEN.IN (rest)");
    case State::unrecorded_set_aside: return !batch && has(f, "VORKEN.IN (taken)");
    case State::kept_spool: return has_prefix(f, "VORKEN.IN (open ");
    case State::replies_waiting:
      return has(f, "VORKEN.OUT (handing)") || has_prefix(f, "MAIL/MAIL.IN (") ||
             (f.count("VORKEN.OUT") == 1 && !f.at("VORKEN.OUT").empty());
    case State::run_lock: return has(f, "VORKEN.LOG (lock)");
    case State::spool_made_again: return has(f, "VORKEN.IN (new)");
  }
  return false;
}

// Stops the scene's run at every operation in turn; wherever the stop left
// `state`, the runs after it must leave what a run nothing stopped leaves.
// The number of stops that left it.
int sweep(queue::State state, const Scene& scene) {
  const Files expected = unstopped(scene);
  int met = 0;
  for (long k = 1;; ++k) {
    Bbs bbs(scene);
    if (!run_stopped_at(k)) break;
    const Files left = compared(bbs.host());
    if (!leaves(state, left)) continue;
    ++met;
    run_until_done(bbs.host(), scene);
    EXPECT_EQ(compared(bbs.host()), expected) << "stopped at operation " << k;
    EXPECT_EQ(bbs.host().open_descriptors(), 0u) << "stopped at operation " << k;
    if (::testing::Test::HasFailure()) break;
  }
  return met;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log's dates in UTC; the waits for a lock short, as the suite's.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("VORKEN_TEST_WAIT_MS", "300", 1);
    // The lock files the runs write date from the fake clock, after this boot.
    dos::sys::pretend_boot_time(bbs_clock - 24 * 3600);
  }
  void TearDown() override { dos::sys::pretend_boot_time(0); }
};

// ---- A run nothing stopped, and two in one process ------------------------------

TEST_F(InProcess, ARunAnswersEveryRequestAndLeavesItsFilesByteForByte) {
  Bbs bbs(plain);
  ::testing::internal::CaptureStdout();
  const int status = run_loud();
  std::fflush(stdout);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(console, testing_support::banner() + " All files have been processed \n\n");
  const Files expected = {
      {"FILES/", ""},
      {"FILES/README.TXT", readme},
      {"GAMES/", ""},
      {"GAMES/CHESS.TXT", "e2-e4\r\n"},
      {"MAIL/", ""},
      {"VORKEN.CFG", configuration},
      {"VORKEN.IN", ""},
      {"VORKEN.LOG (lock)", std::to_string(::getpid()) + "\n"},
      {"VORKEN.OUT", readme_reply("ALICE") + apology("BOB", "NOFILE.TXT")},
      {"VORKEN.TMP", plain.spool},
      {"VEXO.CFG", link_table},
  };
  EXPECT_EQ(compared(bbs.host()), expected);
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.LOG"),
            crlf("\n\n Request accepted on Wed Jun 02 19:04:09 1993\n ALICE @ HOME.BBS wants file: readme.txt \n"
                 " File: readme.txt sucessfully processed 21 bytes \n"
                 "\n\n Request accepted on Wed Jun 02 19:04:09 1993\n BOB @ HOME.BBS wants file: nofile.txt \n"
                 " PELDRAN: ERROR: can't open 'nofile.txt'\n"
                 " PELDRAN: REASON: no such file: 'FILES/nofile.txt'\n"
                 " All files have been processed \n\n"));
  EXPECT_EQ(bbs.host().open_descriptors(), 0u);
}

// Nothing of the first run is kept by the second: the same requests over
// a served file that changed get the new text, and the first run's listing
// of the served directory is no guide to the second's.
TEST_F(InProcess, ASecondRunInTheSameProcessStartsFromNothingKept) {
  Bbs bbs(plain);
  ASSERT_EQ(run(), 0);
  bbs.host().remove("FILES/README.TXT");
  bbs.host().put_file("FILES/readme.txt", "Second.\r\n");
  bbs.host().put_file("VORKEN.IN", ask("ALICE", "README.TXT"));
  bbs.host().put_file("VORKEN.OUT", "");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.OUT"), head("ALICE", "README.TXT") + "\r\nSecond.\r\n\r\n/EX\r\n");
}

// ---- One test per state of the queue ----------------------------------------------

TEST_F(InProcess, AMailboxLockAStoppedRunLeftIsCleared) { EXPECT_GT(sweep(queue::State::lock_left, plain), 0); }

TEST_F(InProcess, ABatchRecordThatNeverTookItsPlaceIsDropped) {
  EXPECT_GT(sweep(queue::State::record_draft, plain), 0);
}

TEST_F(InProcess, APutBackStoppedHalfWayIsFinished) { EXPECT_GT(sweep(queue::State::put_back_stopped, with_rest), 0); }

TEST_F(InProcess, ARecordedBatchIsAnsweredAgainFromTheWorkCopy) {
  EXPECT_GT(sweep(queue::State::recorded_batch, plain), 0);
  EXPECT_GT(sweep(queue::State::recorded_batch, with_rest), 0);
}

TEST_F(InProcess, TheSetAsideSpoolOfARecordedBatchIsDropped) {
  EXPECT_GT(sweep(queue::State::recorded_set_aside, plain), 0);
}

TEST_F(InProcess, TheRestOfABatchNeverRecordedIsDropped) {
  EXPECT_GT(sweep(queue::State::unrecorded_rest, with_rest), 0);
}

TEST_F(InProcess, ASetAsideSpoolWhoseBatchWasNeverRecordedGoesBack) {
  EXPECT_GT(sweep(queue::State::unrecorded_set_aside, plain), 0);
  EXPECT_GT(sweep(queue::State::unrecorded_set_aside, with_rest), 0);
}

TEST_F(InProcess, RepliesWaitingForTheImportFileAreHandedOn) {
  EXPECT_GT(sweep(queue::State::replies_waiting, handed_on), 0);
}

TEST_F(InProcess, TheRunLockStaysAndTakesTheNextRun) { EXPECT_GT(sweep(queue::State::run_lock, plain), 0); }

TEST_F(InProcess, ASpoolMadeAgainThatNeverTookItsPlaceIsRemoved) {
  EXPECT_GT(sweep(queue::State::spool_made_again, plain), 0);
}

// A kept spool: a BBS may still have been writing it at the take-over, so
// the run kept it as "VORKEN.IN (open I N)", N its bytes the batch took.
// What it gained behind them (here a whole request) goes back into the spool
// and is answered; the kept file goes once nobody holds it open.
TEST_F(InProcess, AKeptSpoolIsFoldedBackAndAnswered) {
  const Scene scene{"", "", "VORKEN.OUT"};
  Bbs bbs(scene);
  const std::string taken = ask("ALICE", "readme.txt"), later = ask("BOB", "readme.txt");
  bbs.host().put_file("VORKEN.KEPT", taken + later);
  struct stat st;
  ASSERT_EQ(dos::sys::lstat("VORKEN.KEPT", &st), 0);
  const std::string kept = "VORKEN.IN (open " + std::to_string(st.st_ino) + " " + std::to_string(taken.size()) + ")";
  ASSERT_EQ(dos::sys::rename("VORKEN.KEPT", kept.c_str()), 0);
  bbs.host().pass(2 * 3600);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.OUT"), readme_reply("BOB"));
  EXPECT_FALSE(bbs.host().exists(kept));
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.IN"), "");
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.TMP"), later);
}

// A lock the mailbox left an hour ago and more, with no process id in it, is
// stale: it goes at once, and the spool is answered.
TEST_F(InProcess, AMailboxLockOlderThanAnHourIsCleared) {
  Bbs bbs(plain);
  bbs.host().put_file("VORKEN.LCK", "");
  bbs.host().pass(2 * 3600);
  ASSERT_EQ(run(), 0);
  EXPECT_FALSE(bbs.host().exists("VORKEN.LCK"));
  EXPECT_EQ(bbs.host().bytes_of("VORKEN.OUT"), readme_reply("ALICE") + apology("BOB", "NOFILE.TXT"));
}

}  // namespace
