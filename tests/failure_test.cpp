// Failures of the host's files, end to end, running as root as CI does: a full
// disk and a file-size limit where the run writes its replies, the run log on
// a full disk, files the run must create in places that do not exist, and
// requested files the host will not let the run read. Whatever fails, no
// request may be lost, and a run whose replies did not reach the reply file
// must not say that it is done. (Read-only files of the run, a work copy on
// /dev/full and a missing spool or configuration are in handoff_test.cpp.)
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing.h"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;

const std::string two_requests =
    "SP W1SRV < N0CALL\r\nreadme.txt\r\n/EX\r\n"
    "SP W1SRV @ W1SRV < K7ABC\r\nbig.txt\r\nR:261221/0901Z @:K7BBS.#SEA.WA.USA.NOAM\r\n/EX\r\n";

std::string config(const std::string& reply_name, const std::string& work_name) {
  return "VORKEN.IN\r\n" + reply_name + "\r\n" + work_name + "\r\nC:\\FILES\\\r\nW1SRV\r\n";
}

// The stop's lines as the run log stores them.
std::string stored_full_or_read_only(const std::string& name) { return crlf(full_or_read_only(name)); }

void lay_out_bbs(const std::string& reply_name, const std::string& work_name) {
  write_file("VORKEN.CFG", config(reply_name, work_name));
  write_file("VEXO.CFG", "END\r\n");
  fs::create_directories("C:/FILES");
  write_file("C:/FILES/README.TXT", "Welcome.\r\n");
  write_file("C:/FILES/BIG.TXT", std::string(200000, 'x') + "\r\n");
  write_file("VORKEN.IN", two_requests);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs vorken under a file-size limit. The limit's signal keeps its default
// action, which would kill the run: the program itself must turn it into a
// failed write.
RunResult run_with_file_size_limit(rlim_t bytes) {
  struct rlimit old_limit;
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = bytes;
  auto old_handler = std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  RunResult r = run_vorken(fs::current_path().string());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  return r;
}

// ---- Where the replies are written --------------------------------------------

// Replies that cannot be written answered nobody. The run must not end with
// "All files have been processed" and status 0 while its batch, already gone
// from the spool, waits only in the work copy: it stops with the reply file's
// lines and status 1. A reply file that is no regular file (a device) stops
// the run before it touches the spool; one that fills up mid-run is cut back
// to what it held before the run, and the batch stays recorded beside the
// work copy, so the next run with room answers every request once.
struct FullCase {
  const char* name;
  const char* reply_name;
  const char* work_name;
  rlim_t size_limit;  // 0: none
  int status;
  const char* stop_name;  // the file the stop's lines name
  bool spool_untouched;   // the run stopped before the take-over
  const char* reason;     // the line after them that says why
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class WhenTheDiskIsFull : public ::testing::TestWithParam<FullCase> {};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(WhenTheDiskIsFull, NoRequestIsLostAndTheRunSaysSo) {
  const FullCase& c = GetParam();
  ScratchDir dir;
  lay_out_bbs(c.reply_name, c.work_name);
  RunResult r = c.size_limit > 0 ? run_with_file_size_limit(c.size_limit) : run_vorken(dir.path());

  EXPECT_EQ(r.status, c.status) << "the run must stop by itself, not by a signal";
  EXPECT_EQ(r.out, banner()) << "nothing on the console but the banner";
  const std::string log = without_reasons(read_file("VORKEN.LOG"));
  EXPECT_TRUE(ends_with(log, stored_full_or_read_only(c.stop_name))) << log;
  EXPECT_EQ(reasons(read_file("VORKEN.LOG")), crlf(c.reason));
  EXPECT_EQ(log.find("All files have been processed"), std::string::npos);
  if (c.spool_untouched) {
    EXPECT_EQ(read_file("VORKEN.IN"), two_requests);
    EXPECT_FALSE(file_exists("VORKEN.TMP"));
    return;
  }
  EXPECT_EQ(read_file("VORKEN.TMP"), two_requests);
  EXPECT_EQ(read_file("VORKEN.IN"), "");
  EXPECT_EQ(read_file("VORKEN.OUT"), "");
  // Room again: the next run answers the batch, each request once.
  RunResult next = run_vorken(dir.path());
  EXPECT_EQ(next.status, 0);
  const std::string replies = read_file("VORKEN.OUT");
  EXPECT_EQ(count_of(replies, "File: README.TXT \r\n"), 1) << replies.substr(0, 300);
  EXPECT_EQ(count_of(replies, "File: BIG.TXT \r\n"), 1);
  EXPECT_EQ(count_of(replies, "/EX\r\n"), 2);
}

const FullCase full_cases[] = {
    // /dev/full is no file to keep replies in.
    {"ReplyFileOnAFullDisk", "/dev/full", "VORKEN.TMP", 0, 1, "/dev/full", true,
     "PELDRAN: REASON: writing the reply file '/dev/full': it is read-only, no regular file, or another of the "
     "server's files\n"},
};
INSTANTIATE_TEST_SUITE_P(Failures, WhenTheDiskIsFull, ::testing::ValuesIn(full_cases),
                         [](const auto& row) { return std::string(row.param.name); });

const std::string no_room_text =
    "\n \n Sorry the server could not send you the file: BIG.TXT \n\n It is too large to send now. \n"
    " Please ask for this file again later. \n Thank you... \n \n\n/EX\n";

// A reply that does not fit (here the limit lets the run log, the work copy
// and the first reply through, and the second reply's 200000 bytes cross
// it) is cut back and answered with a short apology, and the run goes on:
// one big file no longer stops every run that meets it.
TEST(WhenTheDiskIsFull, AReplyThatDoesNotFitIsTakenBackAndApologisedFor) {
  ScratchDir dir;
  lay_out_bbs("VORKEN.OUT", "VORKEN.TMP");
  write_file("VORKEN.IN", two_requests + "SP W1SRV < N0CALL\r\nreadme.txt\r\n/EX\r\n");
  RunResult r = run_with_file_size_limit(50000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " All files have been processed \n\n");
  const std::string readme = file_reply("N0CALL", "", "readme.txt", "Welcome.\r\n", "W1SRV");
  EXPECT_EQ(read_file("VORKEN.OUT"),
            readme + reply_head("K7ABC", "@ K7BBS.#SEA.WA.USA.NOAM", "big.txt", "W1SRV") + crlf(no_room_text) + readme);
  const std::string log = read_file("VORKEN.LOG");
  EXPECT_NE(log.find(" PELDRAN: ERROR: no room to send 'big.txt' now: taken back, the requester is told it is too "
                     "large to send now \r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("big.txt sucessfully processed"), std::string::npos) << log;
  EXPECT_FALSE(file_exists("VORKEN.TMP (batch)"));
}

// Where even the short reply cannot be written, or replies fail to reach the
// disk however the batch ends (a corrupted message after them included), the
// run stops the same way: the replies cut back, status 1, the disk-full
// lines; the next run with room answers every request once. The reply file
// holds earlier replies the BBS has not imported, so the limit leaves room
// for the run log and the work copy but not for this run's replies.
TEST(WhenTheDiskIsFull, RepliesThatCannotBeWrittenStopTheRunTheSameWayWherever) {
  const std::string earlier = crlf(std::string(20000, 'e') + "\n/EX\n");
  std::string apologies;
  for (int i = 0; i < 10; ++i) apologies += "SP W1SRV < A" + std::to_string(i) + "\r\nnosuch.txt\r\n/EX\r\n";
  const std::string corrupted = "SP W1SRV N0CALL\r\nreadme.txt\r\n/EX\r\n";
  struct Row {
    const char* what;
    std::string spool;
    int answered_next;  // replies the next run writes before it meets the corrupted message, if any
  } rows[] = {
      {"the apology for a reply that does not fit", two_requests, 2},
      {"apologies, then a corrupted message", apologies + corrupted, 10},
      {"a reply and a too large one, then a corrupted message", two_requests + corrupted, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    lay_out_bbs("VORKEN.OUT", "VORKEN.TMP");
    write_file("VORKEN.OUT", earlier);
    write_file("VORKEN.IN", row.spool);
    RunResult r = run_with_file_size_limit(static_cast<rlim_t>(earlier.size() + 300));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner());
    const std::string log = read_file("VORKEN.LOG");
    EXPECT_EQ(reasons(log), crlf("PELDRAN: REASON: writing the reply file 'VORKEN.OUT': write: File too large\n"));
    EXPECT_TRUE(ends_with(without_reasons(log), stored_full_or_read_only("VORKEN.OUT"))) << log;
    EXPECT_EQ(read_file("VORKEN.OUT"), earlier) << "this run's replies cut back";
    EXPECT_EQ(read_file("VORKEN.TMP"), row.spool);
    EXPECT_TRUE(file_exists("VORKEN.TMP (batch)"));

    RunResult next = run_vorken(dir.path());
    EXPECT_EQ(next.status, row.spool.find(corrupted) == std::string::npos ? 0 : 254);
    const std::string replies = read_file("VORKEN.OUT");
    EXPECT_EQ(count_of(replies, "/EX\r\n"), 1 + row.answered_next) << replies.substr(earlier.size(), 400);
  }
}

// The BBS imported the reply file between the stopped run and the next: its
// replies cannot be taken back, so the next run answers the batch again all
// the same, and says so. (Here the first reply had reached the file before
// the disk filled up, and was taken back; the import finds none of them.)
TEST(WhenTheDiskIsFull, BatchIsAnsweredAgainWhenTheReplyFileWasTakenAway) {
  ScratchDir dir;
  lay_out_bbs("VORKEN.OUT", "VORKEN.TMP");
  const std::string earlier = crlf(std::string(20000, 'e') + "\n/EX\n");
  write_file("VORKEN.OUT", earlier);
  ASSERT_EQ(run_with_file_size_limit(static_cast<rlim_t>(earlier.size() + 300)).status, 1);
  ASSERT_EQ(::rename("VORKEN.OUT", "IMPORTED.OUT"), 0);

  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " All files have been processed \n\n");
  const std::string log = without_reasons(read_file("VORKEN.LOG"));
  EXPECT_NE(log.find("\r\n PELDRAN: a run stopped before its replies were safe; its requests are answered again \r\n"
                     " PELDRAN: the reply file 'VORKEN.OUT' was taken away since: some requests may be answered "
                     "twice \r\n"),
            std::string::npos)
      << log;
  const std::string replies = read_file("VORKEN.OUT");
  EXPECT_EQ(count_of(replies, "File: README.TXT \r\n"), 1);
  EXPECT_EQ(count_of(replies, "File: BIG.TXT \r\n"), 1);
  EXPECT_FALSE(file_exists("VORKEN.TMP (batch)"));
}

// The run log's writes are not examined: a full disk under the log costs the
// log lines, not the answers.
TEST(WhenTheDiskIsFull, RunLogOnAFullDiskStillAnswersEveryRequest) {
  ScratchDir dir;
  lay_out_bbs("VORKEN.OUT", "VORKEN.TMP");
  fs::create_symlink("/dev/full", "VORKEN.LOG");
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " All files have been processed \n\n");
  const std::string replies = read_file("VORKEN.OUT");
  EXPECT_NE(replies.find("SP  N0CALL  < W1SRV \r\nFile: README.TXT \r\n"), std::string::npos);
  EXPECT_NE(replies.find("SP  K7ABC @ K7BBS.#SEA.WA.USA.NOAM < W1SRV \r\nFile: BIG.TXT \r\n"), std::string::npos);
  EXPECT_EQ(read_file("VORKEN.IN"), "");
}

// ---- Files the run must create where nothing can be ---------------------------

// The reply file opens before the take-over, so one that cannot be created
// leaves the batch in the spool; a work copy that cannot be created stops the
// run before the spool is touched.
struct MissingPlaceCase {
  const char* name;
  const char* reply_name;
  const char* work_name;
  int status;
  const char* stop_name;
  const char* reason;  // the line after the stop's that says why
};

void PrintTo(const MissingPlaceCase& c, std::ostream* os) { *os << c.name; }

class MissingPlace : public ::testing::TestWithParam<MissingPlaceCase> {};

TEST_P(MissingPlace, LeavesTheSpoolWhole) {
  const MissingPlaceCase& c = GetParam();
  ScratchDir dir;
  lay_out_bbs(c.reply_name, c.work_name);
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), stored_full_or_read_only(c.stop_name));
  EXPECT_EQ(reasons(read_file("VORKEN.LOG")), crlf(c.reason));
  EXPECT_EQ(read_file("VORKEN.IN"), two_requests);
  EXPECT_FALSE(file_exists("VORKEN.IN (taken)"));
}

const MissingPlaceCase missing_places[] = {
    {"ReplyFileInAMissingDirectory", "OUT\\VORKEN.OUT", "VORKEN.TMP", 1, "OUT\\VORKEN.OUT",
     "PELDRAN: REASON: writing the reply file 'OUT\\VORKEN.OUT': stat 'OUT/VORKEN.OUT': No such file or directory\n"},
    {"ReplyFileOnADriveWithoutItsEntry", "Z:\\VORKEN.OUT", "VORKEN.TMP", 1, "Z:\\VORKEN.OUT",
     "PELDRAN: REASON: writing the reply file 'Z:\\VORKEN.OUT': its drive has no entry in the server's directory\n"},
    {"WorkCopyInAMissingDirectory", "VORKEN.OUT", "TMP\\VORKEN.TMP", 255, "TMP\\VORKEN.TMP",
     "PELDRAN: REASON: writing the work copy 'TMP\\VORKEN.TMP': stat 'TMP/VORKEN.TMP': No such file or directory\n"},
    {"WorkCopyOnADriveWithoutItsEntry", "VORKEN.OUT", "Z:\\VORKEN.TMP", 255, "Z:\\VORKEN.TMP",
     "PELDRAN: REASON: writing the work copy 'Z:\\VORKEN.TMP': its drive has no entry in the server's directory\n"},
};
INSTANTIATE_TEST_SUITE_P(Failures, MissingPlace, ::testing::ValuesIn(missing_places),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Requested files the run cannot read ---------------------------------------

// DOS knows no read permission, and root reads whatever the permission bits
// say: a file without them is served like any other. "Unreadable" is what the
// host refuses: a name that leads nowhere gets the apology, and a file that
// opens but whose read fails (here /proc/self/mem, whose first page is never
// mapped: every read of it fails) gets a reply cut short at the failure, as at
// the end of the file, with its length on disk (0). None of them stops the
// run: every request is answered, in order.
TEST(UnreadableRequestedFile, EachIsAnsweredAndTheRunGoesOn) {
  ScratchDir dir;
  lay_out_bbs("VORKEN.OUT", "VORKEN.TMP");
  write_file("C:/FILES/SECRET.TXT", "no permission bits\r\n");
  ASSERT_EQ(::chmod("C:/FILES/SECRET.TXT", 0), 0);
  fs::create_symlink("/proc/self/mem", "C:/FILES/MEM.TXT");
  fs::create_symlink("NOWHERE.TXT", "C:/FILES/DANGLING.TXT");
  // The run's own inputs may be read-only too: reading them is no write.
  make_read_only("VORKEN.CFG");
  make_read_only("VEXO.CFG");
  write_file("VORKEN.IN",
             "SP W1SRV < A1\r\nsecret.txt\r\n/EX\r\n"
             "SP W1SRV < A2\r\nmem.txt\r\n/EX\r\n"
             "SP W1SRV < A3\r\ndangling.txt\r\n/EX\r\n"
             "SP W1SRV < A4\r\nreadme.txt\r\n/EX\r\n");
  RunResult r = run_vorken(dir.path());
  ASSERT_EQ(r.status, 0);

  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A1", "", "secret.txt", "no permission bits\r\n", "W1SRV") +
                                         file_reply("A2", "", "mem.txt", "", "W1SRV") +
                                         apology("A3", "", "dangling.txt", "W1SRV") +
                                         file_reply("A4", "", "readme.txt", "Welcome.\r\n", "W1SRV"));
  const std::string log = without_reasons(read_file("VORKEN.LOG"));
  EXPECT_NE(log.find(" File: secret.txt sucessfully processed 20 bytes \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" File: mem.txt sucessfully processed 0 bytes \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" PELDRAN: ERROR: can't open 'dangling.txt'\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" File: readme.txt sucessfully processed 10 bytes \r\n"), std::string::npos) << log;
}

}  // namespace
