// The I/O fault sweep: a realistic run is made once without a fault to learn
// how many file operations it performs, then once for every k up to that count
// with operation k failing, and again with every operation from k on failing
// (a disk that fills up). Whatever fails, the run must end by itself with one
// of its exit statuses and lose no request: each one is answered in the reply
// file, or still in the spool for the next run, or, when the run's status
// says it stopped short, left in the work copy.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dos/text_file.h"
#include "testing.h"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::string_view callsign = "W1SRV";

// One request of the spool, and what its reply must carry.
struct Request {
  std::string text;   // the message exactly as the BBS spooled it
  std::string send;   // the reply's send line: requester, home BBS, server
  std::string title;  // the reply's title line
};

const std::vector<Request>& requests() {
  static const std::vector<Request> all = {
      // Served from under the base directory.
      {"SP W1SRV < N0CALL\r\nreadme.txt\r\n/EX\r\n", "SP  N0CALL  < W1SRV ", "File: README.TXT "},
      // Through the link table, and bigger than a stream's buffer, so that
      // some writes of the reply file fail in the middle of a reply.
      {"SP W1SRV @ W1SRV < K7ABC\r\ngames/chess.txt\r\nR:261221/0901Z @:K7BBS.#SEA.WA.USA.NOAM\r\n/EX\r\n",
       "SP  K7ABC @ K7BBS.#SEA.WA.USA.NOAM < W1SRV ", "File: GAMES\\CHESS.TXT "},
      // Not there: the apology.
      {"SP W1SRV < N0CALL\r\nnosuch.txt\r\n/EX\r\n", "SP  N0CALL  < W1SRV ", "File: NOSUCH.TXT "},
      // From a distant BBS: the last R: line names the requester's home BBS.
      {"SP W1SRV @ W1SRV < KB6XYZ $124_W1XYZ\r\ndocs/bandplan.txt\r\n"
       "R:261221/0939Z @:N0BBS.#NCA.CA.USA.NOAM #:101 [Test] $:124_W1XYZ\r\n"
       "R:260101/1200Z @:W1XYZ.#NCA.CA.USA.NOAM #124 [Town]\r\n\r\nPlease send it\r\n/EX\r\n",
       "SP  KB6XYZ @ W1XYZ.#NCA.CA.USA.NOAM < W1SRV ", "File: DOCS\\BANDPLAN.TXT "},
  };
  return all;
}

// A BBS directory as a sysop leaves it between runs: an earlier run's log,
// work copy and replies the BBS has not imported yet (ended by a DOS
// program's Ctrl-Z), the served area behind a drive entry, and the spool.
void lay_out_bbs() {
  write_file("VORKEN.CFG", "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nC:\\FILES\\\r\nW1SRV\r\n");
  write_file("VEXO.CFG", "GAMES C:\\BBS\\GAMES\\\r\nEND\r\n");
  write_file("VORKEN.LOG", "\r\n\r\n Request accepted on Mon Dec 21 09:00:00 2026\r\n");
  write_file("VORKEN.TMP", "SP W1SRV < OLD1\r\nold.txt\r\n/EX\r\n");
  write_file("VORKEN.OUT", "SP  OLD1  < W1SRV \r\nFile: OLD.TXT \r\n\r\n/EX\r\n\x1a");
  fs::create_directories("C:/FILES/DOCS");
  fs::create_directories("C:/BBS/GAMES");
  write_file("C:/FILES/README.TXT", "Welcome to the W1SRV file server.\r\nSend a message titled with a name.\r\n");
  write_file("C:/FILES/DOCS/BANDPLAN.TXT", "2m: 144-148 MHz\r\n70cm: 420-450 MHz\r\n");
  std::string chess;
  for (int i = 0; chess.size() < 300000; ++i) chess += "Move " + std::to_string(i) + ": e2-e4 e7-e5\r\n";
  ASSERT_GT(chess.size(), dos::TextFile::buffer_size) << "a reply must take more than one write";
  write_file("C:/BBS/GAMES/CHESS.TXT", chess);
  std::string spool;
  for (const Request& r : requests()) spool += r.text;
  write_file("VORKEN.IN", spool);
  // The served area has been quiet for a while, so each directory a request
  // is looked up in without regard to case is listed once a run, whatever the
  // machine's pace: the run performs the same operations every time.
  const timespec an_hour_ago{std::time(nullptr) - 3600, 0};
  const timespec times[2] = {an_hour_ago, an_hour_ago};
  for (const char* served : {"C:/FILES", "C:/FILES/DOCS", "C:/BBS/GAMES"})
    ASSERT_EQ(::utimensat(AT_FDCWD, served, times, 0), 0) << served;
}

std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A request is answered by a complete reply message: its send line names the
// requester at his home BBS and comes from the server, the next line is its
// title, and the message goes on to its "/EX" end marker before any other
// message begins. A reply cut short by a failed write answers nothing.
int times_answered(const std::vector<std::string>& reply_lines, const Request& r) {
  int answers = 0;
  for (std::size_t i = 0; i + 1 < reply_lines.size(); ++i) {
    if (reply_lines[i] != r.send || reply_lines[i + 1] != r.title) continue;
    for (std::size_t j = i + 2; j < reply_lines.size() && reply_lines[j].rfind("SP  ", 0) != 0; ++j) {
      if (reply_lines[j] == "/EX") {
        ++answers;
        break;
      }
    }
  }
  return answers;
}

std::string contents_if_any(const std::string& name) { return file_exists(name) ? read_file(name) : std::string(); }

// The spool and whatever a run holds aside under a name of its own beside it
// while taking it over (such a batch goes back into the spool at the next run).
std::string spool_and_batches_aside() {
  std::string all;
  for (const auto& entry : fs::directory_iterator("."))
    if (entry.is_regular_file() && entry.path().filename().string().rfind("VORKEN.IN", 0) == 0)
      all += read_file(entry.path().string());
  return all;
}

struct Outcome {
  int status = -1;  // exit status, -1 when the run did not exit by itself
  int signal = 0;   // the signal that ended it, SIGALRM for a hang
};

// Runs the fault-sweep build in the current directory. `fail_at` 0 means no fault.
Outcome run_faulty(long fail_at, bool from_then_on, const std::string& count_file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (fail_at > 0) ::setenv("VORKEN_FAIL_AT", std::to_string(fail_at).c_str(), 1);
    if (from_then_on) ::setenv("VORKEN_FAIL_FROM_THEN_ON", "1", 1);
    ::setenv("VORKEN_COUNT_FILE", count_file.c_str(), 1);
    // A run that waits for ever is a hang; the alarm ends it with a signal.
    ::alarm(60);
    ::execl(VORKEN_FAULTY_BINARY, VORKEN_FAULTY_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome o;
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  return o;
}

long read_count(const std::string& count_file) {
  std::string text = contents_if_any(count_file);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

struct Figures {
  long operations = 0;
  long runs = 0;
  long lost = 0;
  long crashes = 0;
  long hangs = 0;
  long bad_status = 0;
  long duplicated = 0;
};

bool is_program_status(int status) { return status == 0 || status == 1 || status == 254 || status == 255; }

// One faulted run in a fresh BBS directory, checked, then an unfaulted run
// that must answer whatever the first one left in the spool.
void sweep_one(long k, bool from_then_on, const std::string& count_file, Figures& f) {
  ScratchDir dir;
  lay_out_bbs();
  const std::string where = "k=" + std::to_string(k) + (from_then_on ? " from then on" : "");
  Outcome o = run_faulty(k, from_then_on, count_file);
  ++f.runs;
  if (o.signal == SIGALRM) {
    ++f.hangs;
    ADD_FAILURE() << where << ": the run hung";
  } else if (o.signal != 0) {
    ++f.crashes;
    ADD_FAILURE() << where << ": the run died of signal " << o.signal;
  } else if (!is_program_status(o.status)) {
    ++f.bad_status;
    ADD_FAILURE() << where << ": exit status " << o.status;
  }

  const std::vector<std::string> replies = crlf_lines(contents_if_any("VORKEN.OUT"));
  const std::string spool = spool_and_batches_aside();
  const std::string work = contents_if_any("VORKEN.TMP");
  std::vector<bool> waiting(requests().size(), false);
  for (std::size_t i = 0; i < requests().size(); ++i) {
    const Request& r = requests()[i];
    if (times_answered(replies, r) > 0) continue;
    if (spool.find(r.text) != std::string::npos) {
      waiting[i] = true;
      continue;
    }
    // Stopped short, and saying so: the request waits in the work copy.
    if (o.status > 0 && work.find(r.text) != std::string::npos) continue;
    ++f.lost;
    ADD_FAILURE() << where << ": status " << o.status << ", request " << i << " lost";
  }

  // What was left in the spool (or set aside by the faulted run) is the next
  // run's batch, and that run has no fault.
  Outcome next = run_faulty(0, false, count_file);
  ++f.runs;
  EXPECT_EQ(next.status, 0) << where << ": the run after it";
  const std::vector<std::string> after = crlf_lines(contents_if_any("VORKEN.OUT"));
  for (std::size_t i = 0; i < requests().size(); ++i) {
    int answers = times_answered(after, requests()[i]);
    if (waiting[i] && answers == 0) {
      ++f.lost;
      ADD_FAILURE() << where << ": request " << i << " left in the spool but not answered by the next run";
    }
    if (answers > 1) ++f.duplicated;
  }
}

std::string temp_count_file() {
  std::string name = (fs::temp_directory_path() / "vorken-count-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  ::close(fd);
  return name;
}

TEST(FaultSweep, EveryFailedOperationLeavesEveryRequestAnsweredOrKept) {
  const std::string count_file = temp_count_file();
  long operations = 0;
  {
    // The unfaulted run is the sweep's yardstick: every request answered.
    ScratchDir dir;
    lay_out_bbs();
    Outcome o = run_faulty(0, false, count_file);
    ASSERT_EQ(o.status, 0);
    operations = read_count(count_file);
    ASSERT_GT(operations, 0);
    const std::vector<std::string> replies = crlf_lines(read_file("VORKEN.OUT"));
    for (const Request& r : requests()) EXPECT_EQ(times_answered(replies, r), 1) << r.title;
    EXPECT_EQ(read_file("VORKEN.IN"), "");
    std::string out = read_file("VORKEN.OUT");
    EXPECT_NE(out.find("Welcome to the W1SRV file server."), std::string::npos);
    EXPECT_NE(out.find("Move 999: e2-e4"), std::string::npos);
    EXPECT_NE(out.find("Sorry the server could not process your request"), std::string::npos);
    EXPECT_NE(out.find("70cm: 420-450 MHz"), std::string::npos);
    // Another unfaulted run performs exactly as many operations.
    ScratchDir again;
    lay_out_bbs();
    ASSERT_EQ(run_faulty(0, false, count_file).status, 0);
    ASSERT_EQ(read_count(count_file), operations) << "the run's operations must not vary";
  }

  Figures f;
  f.operations = operations;
  for (bool from_then_on : {false, true})
    for (long k = 1; k <= operations; ++k) sweep_one(k, from_then_on, count_file, f);
  ::unlink(count_file.c_str());

  std::printf(
      "fault sweep: operations swept %ld, runs made %ld, requests lost %ld, crashes %ld, hangs %ld, "
      "other statuses %ld, requests answered twice %ld\n",
      f.operations, f.runs, f.lost, f.crashes, f.hangs, f.bad_status, f.duplicated);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.crashes, 0);
  EXPECT_EQ(f.hangs, 0);
  EXPECT_EQ(f.bad_status, 0);
}

}  // namespace
