// End to end: the BBS appends to the spool while the server takes it over.
//
// A child process plays the BBS: for a few seconds it appends complete,
// numbered request messages to the spool, each with one open for appending,
// one write and a close, and a pause of a millisecond or two between them.
// Meanwhile the server runs again and again in the same directory, and the
// work copy of every run that took a batch over is saved. At the end every
// number the BBS appended must stand in exactly one saved work copy or still
// be in the spool, whole, and in the order it was appended; and every one
// taken over must be answered exactly once in the reply file.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sweep.h"
#include "testing.h"

namespace {
using namespace testing_support;

constexpr int append_for_ms = 3000;
constexpr int give_up_after_ms = 15000;
constexpr int digits = 6;

// The requested files do not exist, so each is answered with an apology whose
// title line names it.
const std::string head = "SP VORKEN < N0CALL @ REQ\nREQ";
const std::string tail = ".TXT\n/EX\n";

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The BBS: appends messages 0, 1, 2, ... for `append_for_ms`, then tells the
// parent through `report` how many it appended. Exits 1 when an append failed.
[[noreturn]] void append_requests(int report) {
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  int status = 0;
  while (ms_since(start) < append_for_ms) {
    char message[128];
    int len = std::snprintf(message, sizeof message, "%s%0*d%s", head.c_str(), digits, n, tail.c_str());
    int fd = ::open("VORKEN.IN", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, message, static_cast<std::size_t>(len)) != len) status = 1;
    if (fd >= 0) ::close(fd);
    if (status != 0) break;
    ++n;
    struct timespec pause = {0, (n % 2 == 0 ? 1 : 2) * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
  if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) status = 1;
  ::_exit(status);
}

struct Tally {
  std::vector<int> seen;  // the numbers, in the order met
  int malformed = 0;      // stretches that are not one whole message
};

// Reads a sequence of whole messages; `crlf_lines` when they were stored by
// the server (the work copy), raw as the BBS wrote them otherwise (the spool).
void tally(const std::string& text, bool crlf_lines, Tally& t) {
  const std::string h = crlf_lines ? crlf(head) : head;
  const std::string e = crlf_lines ? crlf(tail) : tail;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t digits_at = at + h.size();
    bool whole = text.compare(at, h.size(), h) == 0 && digits_at + digits <= text.size() &&
                 text.compare(digits_at + digits, e.size(), e) == 0;
    for (std::size_t i = 0; whole && i < digits; ++i)
      whole = std::isdigit(static_cast<unsigned char>(text[digits_at + i]));
    if (!whole) {
      ++t.malformed;
      // Resynchronise on the next message's start.
      std::size_t next = text.find(h, at + 1);
      at = next == std::string::npos ? text.size() : next;
      continue;
    }
    t.seen.push_back(std::stoi(text.substr(digits_at, digits)));
    at = digits_at + digits + e.size();
  }
}

TEST(ConcurrentAppend, EveryAppendedRequestIsTakenOverExactlyOnce) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
  write_file("VORKEN.IN", "");

  Appender appender;
  ASSERT_NO_FATAL_FAILURE(start_appender(append_requests, appender));
  const pid_t bbs = appender.pid;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> work_copies;
  int runs = 0, bad_runs = 0, bbs_status = -1;
  for (;;) {
    int wstatus = 0;
    if (::waitpid(bbs, &wstatus, WNOHANG) == bbs) {
      bbs_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (ms_since(start) > give_up_after_ms) {
      ::kill(bbs, SIGKILL);
      ::waitpid(bbs, &wstatus, 0);
      break;
    }
    RunResult r = run_vorken(dir.path());
    ++runs;
    if (r.status != 0) {
      ++bad_runs;
      ADD_FAILURE() << "run " << runs << " ended with status " << r.status << "\n" << r.out << r.err;
      if (bad_runs > 5) {
        ::kill(bbs, SIGKILL);
        ::waitpid(bbs, &wstatus, 0);
        break;
      }
      continue;
    }
    // A run that found the spool empty left the earlier work copy alone.
    if (r.out.find("No files to process") == std::string::npos) work_copies.push_back(read_file("VORKEN.TMP"));
  }
  const int appended = appended_count(appender);
  ASSERT_EQ(bbs_status, 0) << "the appending process failed or was stopped";
  ASSERT_GT(appended, 0);

  Tally t;
  for (const std::string& work : work_copies) tally(work, true, t);
  tally(read_file("VORKEN.IN"), false, t);
  EXPECT_FALSE(file_exists("VORKEN.IN (taken)"));

  std::vector<int> count(static_cast<std::size_t>(appended), 0);
  int unknown = 0, out_of_order = 0, previous = -1;
  for (int n : t.seen) {
    if (n < 0 || n >= appended) {
      ++unknown;
      continue;
    }
    ++count[static_cast<std::size_t>(n)];
    if (n <= previous) ++out_of_order;
    previous = n;
  }
  int lost = 0, duplicated = 0;
  for (int c : count) {
    if (c == 0) ++lost;
    if (c > 1) ++duplicated;
  }
  // Replies: one title line per answered request; what is still in the spool
  // waits for the next run and has none yet.
  std::vector<int> answered(static_cast<std::size_t>(appended), 0);
  const std::string replies = read_file("VORKEN.OUT");
  const std::string title = "\r\nFile: REQ";
  for (std::size_t at = replies.find(title); at != std::string::npos; at = replies.find(title, at + 1)) {
    std::size_t digits_at = at + title.size();
    if (replies.compare(digits_at + digits, 7, ".TXT \r\n") != 0) continue;  // the "from the ... BBS" line
    int n = std::stoi(replies.substr(digits_at, digits));
    if (n >= 0 && n < appended) ++answered[static_cast<std::size_t>(n)];
  }
  Tally waiting;
  tally(read_file("VORKEN.IN"), false, waiting);
  for (int n : waiting.seen)
    if (n >= 0 && n < appended) ++answered[static_cast<std::size_t>(n)];
  int unanswered = 0, answered_twice = 0;
  for (int c : answered) {
    if (c == 0) ++unanswered;
    if (c > 1) ++answered_twice;
  }
  std::printf("appended %d requests during %d runs (%zu took a batch over)\n", appended, runs, work_copies.size());
  std::printf("taken over: lost %d, duplicated %d\n", lost, duplicated);
  std::printf("answered: lost %d, duplicated %d\n", unanswered, answered_twice);
  EXPECT_EQ(unanswered, 0) << "requests neither answered nor still in the spool";
  EXPECT_EQ(answered_twice, 0) << "requests answered more than once";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(t.malformed, 0) << "torn or garbled messages";
  EXPECT_EQ(unknown, 0) << "numbers the BBS never appended";
  EXPECT_EQ(out_of_order, 0) << "requests taken over out of their order";
  EXPECT_GT(work_copies.size(), 10u) << "too few take-overs to prove anything";
}

// A writer of a BBS that locks nothing: it opens the spool for appending
// now, and writes its message only when the test says so.
struct HeldWriter {
  pid_t pid = -1;
  int opened[2] = {-1, -1};
  int go[2] = {-1, -1};
  ~HeldWriter() {
    for (int fd : {opened[0], opened[1], go[0], go[1]})
      if (fd >= 0) ::close(fd);
  }
};

// Returns once the writer holds the spool open.
void open_spool_and_hold(HeldWriter& w) {
  ASSERT_EQ(::pipe(w.opened), 0);
  ASSERT_EQ(::pipe(w.go), 0);
  w.pid = ::fork();
  ASSERT_GE(w.pid, 0);
  if (w.pid == 0) {
    ::close(w.go[1]);
    int fd = ::open("VORKEN.IN", O_WRONLY | O_APPEND);
    char c = 'o', message[128];
    if (fd < 0 || ::write(w.opened[1], &c, 1) != 1) ::_exit(1);
    // Each text the test sends is written through the one open, and said
    // done; the test closing its end lets the writer close the spool.
    for (ssize_t length; (length = ::read(w.go[0], message, sizeof message)) > 0;)
      if (::write(fd, message, static_cast<std::size_t>(length)) != length || ::write(w.opened[1], &c, 1) != 1)
        ::_exit(1);
    ::_exit(::close(fd) == 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(w.opened[0], &c, 1), 1);
}

// The held writer writes `text` through the open it made, and keeps it open.
void write_through(HeldWriter& w, const std::string& text) {
  ASSERT_LT(text.size(), 128u);
  ASSERT_EQ(::write(w.go[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  char c = 0;
  ASSERT_EQ(::read(w.opened[0], &c, 1), 1);
}

// The held writer writes `message` through the open it made, and ends.
void write_and_close(HeldWriter& w, const std::string& message) {
  ASSERT_NO_FATAL_FAILURE(write_through(w, message));
  ::close(w.go[1]);
  w.go[1] = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void expect_answered_once(const std::string& replies, const char* number) {
  const std::string title = "\r\nFile: REQ" + std::string(number) + ".TXT \r\n";
  std::size_t at = replies.find(title);
  EXPECT_NE(at, std::string::npos) << number << " never answered";
  if (at != std::string::npos) {
    EXPECT_EQ(replies.find(title, at + 1), std::string::npos) << number << " answered twice";
  }
}

// A BBS that locks nothing opens the spool for appending before the run
// moves it aside, and writes its message only after the run has given up
// waiting for it (and has ended). The set-aside spool is kept, not dropped,
// and the next run folds the late message in and answers it; the log of the
// first run says that nothing could tell the BBS had finished.
TEST(ConcurrentAppend, ASlowWritersLateMessageIsAnsweredByTheNextRun) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
  const std::string first = head + "000001" + tail, late = head + "000002" + tail;
  write_file("VORKEN.IN", first);
  HeldWriter bbs;
  ASSERT_NO_FATAL_FAILURE(open_spool_and_hold(bbs));
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(read_file("VORKEN.LOG").find("' was taken over with neither a lock nor a lease to tell"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(write_and_close(bbs, late));
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
  const std::string replies = read_file("VORKEN.OUT");
  for (const char* n : {"000001", "000002"}) expect_answered_once(replies, n);
}

// A BBS that locks nothing writes one request in two writes through one
// open, and a run comes between them. That run answers the whole message
// before it, not the half one (it says so in the log); a run while the
// writer still holds the kept spool folds nothing of it in; once the end line
// is there, the next run answers the request whole, and only once.
TEST(ConcurrentAppend, AMessageWrittenAcrossATakeOverIsAnsweredWholeOnce) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nSRVCAL\n");
  std::filesystem::create_directories("C:/FILES");
  write_file("C:/FILES/FIRST.TXT", "first\r\n");
  write_file("C:/FILES/README.TXT", "read me\r\n");
  write_file("VORKEN.IN", "SP FILESRV < DL1ABC\nfirst.txt\n/EX\n");
  HeldWriter bbs;
  ASSERT_NO_FATAL_FAILURE(open_spool_and_hold(bbs));
  ASSERT_NO_FATAL_FAILURE(write_through(bbs, "SP FILESRV < DL1ABC\nread"));
  const std::string first = file_reply("DL1ABC", "", "FIRST.TXT", "first\r\n");
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), first);
  EXPECT_NE(read_file("VORKEN.LOG")
                .find(crlf(" PELDRAN: 'VORKEN.IN' ends in a message still being written: a later run answers it "
                           "once its end line is there \n")),
            std::string::npos);
  // The writer still holds the kept spool: its half message stays there.
  EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
  EXPECT_EQ(read_file("VORKEN.OUT"), first);
  ASSERT_NO_FATAL_FAILURE(write_and_close(bbs, "me.txt\nplease\n/EX\n"));
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
  EXPECT_EQ(read_file("VORKEN.OUT"), first + file_reply("DL1ABC", "", "README.TXT", "read me\r\n"));
  EXPECT_FALSE(file_exists("VORKEN.BAD"));
}

// Two writers of a BBS: one opened the spool for appending just before a run
// moved it aside, and that run was killed right after the move; the other
// then started a new spool. The next run puts the set-aside batch back ahead
// of the new spool. The first writer still holds the set-aside inode, so
// that inode must not be replaced by a joined copy: its late message would
// land in a file nobody reads any more. Every message is answered once.
TEST(ConcurrentAppend, ALateMessageToASpoolAKilledRunSetAsideIsAnswered) {
  using sweep::run_faulty, sweep::Stop;
  ScratchDir dir;
  const std::string cfg = "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n";
  const std::string first = head + "000001" + tail, newer = head + "000002" + tail, late = head + "000003" + tail;
  const std::string count_file = sweep::temp_count_file();
  // The first operation after which the spool stands aside, and no batch is recorded.
  long k = 0;
  for (long i = 1; i < 2000 && k == 0; ++i) {
    for (const char* name : {"VORKEN.IN", "VORKEN.IN (taken)", "VORKEN.TMP", "VORKEN.LOG", "VORKEN.OUT"})
      ::unlink(name);
    write_file("VORKEN.CFG", cfg);
    write_file("VORKEN.IN", first);
    run_faulty(i, false, count_file, Stop::crash);
    if (file_exists("VORKEN.IN (taken)") && !file_exists("VORKEN.IN")) k = i;
  }
  ASSERT_GT(k, 0) << "no run stopped with the spool set aside";
  for (const char* name : {"VORKEN.IN", "VORKEN.IN (taken)", "VORKEN.TMP", "VORKEN.LOG", "VORKEN.OUT"}) ::unlink(name);
  write_file("VORKEN.IN", first);

  HeldWriter writer;
  ASSERT_NO_FATAL_FAILURE(open_spool_and_hold(writer));
  run_faulty(k, false, count_file, Stop::crash);
  ASSERT_TRUE(file_exists("VORKEN.IN (taken)"));
  // The other writer starts a new spool.
  int fd = ::open("VORKEN.IN", O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, newer.data(), newer.size()), static_cast<ssize_t>(newer.size()));
  ::close(fd);
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  ASSERT_NO_FATAL_FAILURE(write_and_close(writer, late));
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
  const std::string replies = read_file("VORKEN.OUT");
  for (const char* n : {"000001", "000002", "000003"}) expect_answered_once(replies, n);
  EXPECT_LT(replies.find("REQ000001"), replies.find("REQ000002"))
      << "the set-aside batch goes ahead of the newer spool";
  for (const auto& entry : std::filesystem::directory_iterator("."))
    EXPECT_EQ(entry.path().filename().string().find(" (open "), std::string::npos) << entry.path() << " left behind";
  ::unlink(count_file.c_str());
}

// A BBS that locks nothing holds the spool open while a run puts text back
// ahead of it (here the text behind a Ctrl-Z, after a stopped run recorded
// its batch): the put-back joins the two into a new spool, and the spool the
// writer holds must not be unlinked under it once the joining is done, or
// the message it writes after the run's wait lands in a file nobody reads.
// It is kept instead, and the next run folds the late message in.
TEST(ConcurrentAppend, ALateMessageToASpoolAPutBackJoinedIsAnswered) {
  using sweep::run_faulty, sweep::Stop;
  ScratchDir dir;
  const std::string cfg = "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n";
  const std::string first = head + "000001" + tail, behind = head + "000002" + tail, late = head + "000003" + tail;
  const std::string count_file = sweep::temp_count_file();
  const char* names[] = {"VORKEN.IN",          "VORKEN.IN (taken)", "VORKEN.IN (rest)", "VORKEN.TMP",
                         "VORKEN.TMP (batch)", "VORKEN.LOG",        "VORKEN.OUT"};
  // The first operation after which the batch is recorded, the text behind
  // its Ctrl-Z kept, and the spool made again.
  long k = 0;
  for (long i = 1; i < 2000 && k == 0; ++i) {
    for (const char* name : names) ::unlink(name);
    write_file("VORKEN.CFG", cfg);
    write_file("VORKEN.IN", first + "\x1a" + behind);
    run_faulty(i, false, count_file, Stop::crash);
    if (file_exists("VORKEN.TMP (batch)") && file_exists("VORKEN.IN (rest)") && file_exists("VORKEN.IN")) k = i;
  }
  ASSERT_GT(k, 0) << "no run stopped with its batch recorded and the text behind the Ctrl-Z kept";
  for (const char* name : names) ::unlink(name);
  write_file("VORKEN.IN", first + "\x1a" + behind);
  run_faulty(k, false, count_file, Stop::crash);
  HeldWriter writer;
  ASSERT_NO_FATAL_FAILURE(open_spool_and_hold(writer));
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  ASSERT_NO_FATAL_FAILURE(write_and_close(writer, late));
  for (int run = 0; run < 3; ++run) EXPECT_EQ(run_vorken(dir.path()).status, 0);
  const std::string replies = read_file("VORKEN.OUT");
  for (const char* n : {"000001", "000002", "000003"}) expect_answered_once(replies, n);
  ::unlink(count_file.c_str());
}

}  // namespace
