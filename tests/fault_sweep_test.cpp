// The I/O fault sweep: a realistic run is made once without a fault to learn
// how many file operations it performs, then once for every k up to that count
// with operation k failing, and again with every operation from k on failing
// (a disk that fills up). Whatever fails, the run must end by itself with one
// of its exit statuses and lose no request: each one is answered in the reply
// file, or still in the spool for the next run, or, when the run's status
// says it stopped short, left in the work copy; and a normal run after it
// leaves each one answered exactly once.
//
// The crash sweep stops the run on the spot at its k-th operation instead, as
// a SIGKILL or a power cut would, and then lets a normal run follow: for
// every k, every request must be answered exactly once and the reply file
// hold no torn reply. The runs that finish such a stopped run are swept the
// same way, with and without new requests arriving in between.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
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

// Runs the fault-sweep build in the current directory. `fail_at` 0 means no
// fault; `crash` makes operation `fail_at` end the process instead.
enum class Stop { fail, crash, signal };

Outcome run_faulty(long fail_at, bool from_then_on, const std::string& count_file, Stop how = Stop::fail) {
  pid_t pid = start_quietly(VORKEN_FAULTY_BINARY, [&] {
    const char* what = how == Stop::crash    ? "VORKEN_CRASH_AT"
                       : how == Stop::signal ? "VORKEN_SIGNAL_AT"
                                             : "VORKEN_FAIL_AT";
    if (fail_at > 0) ::setenv(what, std::to_string(fail_at).c_str(), 1);
    if (from_then_on) ::setenv("VORKEN_FAIL_FROM_THEN_ON", "1", 1);
    ::setenv("VORKEN_COUNT_FILE", count_file.c_str(), 1);
    // A run that waits for ever is a hang; the alarm ends it with a signal.
    ::alarm(60);
  });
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
  // Whatever the faulted run left, in the spool or recorded beside the work
  // copy, the next run answers: then every request is answered once.
  const std::vector<std::string> after = crlf_lines(contents_if_any("VORKEN.OUT"));
  for (std::size_t i = 0; i < requests().size(); ++i) {
    int answers = times_answered(after, requests()[i]);
    if (answers == 0) {
      ++f.lost;
      ADD_FAILURE() << where << ": request " << i << (waiting[i] ? " left in the spool" : "")
                    << " but not answered by the next run";
    }
    if (answers > 1) {
      ++f.duplicated;
      ADD_FAILURE() << where << ": request " << i << " answered " << answers << " times";
    }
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
  EXPECT_EQ(f.duplicated, 0);
  EXPECT_EQ(f.crashes, 0);
  EXPECT_EQ(f.hangs, 0);
  EXPECT_EQ(f.bad_status, 0);
}

// ---- The crash sweep -----------------------------------------------------------

// Requests the BBS appends between a stopped run and the next.
const std::vector<Request>& newer_requests() {
  static const std::vector<Request> all = {
      {"SP W1SRV < NEW1\r\nreadme.txt\r\n/EX\r\n", "SP  NEW1  < W1SRV ", "File: README.TXT "},
      {"SP W1SRV < NEW2\r\nnosuch.txt\r\n/EX\r\n", "SP  NEW2  < W1SRV ", "File: NOSUCH.TXT "},
  };
  return all;
}

void append_newer_requests() {
  std::string spool = contents_if_any("VORKEN.IN");
  for (const Request& r : newer_requests()) spool += r.text;
  write_file("VORKEN.IN", spool);
}

// Reply messages that begin but never reach their "/EX" before the next one
// begins or the file ends.
int torn_replies(const std::vector<std::string>& lines) {
  int torn = 0;
  bool open = false;
  for (const std::string& line : lines) {
    if (line.rfind("SP  ", 0) == 0) {
      if (open) ++torn;
      open = true;
    } else if (line == "/EX") {
      open = false;
    }
  }
  return torn + (open ? 1 : 0);
}

struct CrashFigures {
  long operations = 0;
  long runs = 0;
  long lost = 0;
  long doubled = 0;
  long torn = 0;
  long bad_status = 0;
};

// After the stopped runs, a normal run; then every request of `expected` is
// answered exactly once, the earlier run's reply is still there once, and no
// reply is torn.
void check_final(const std::string& where, const std::vector<const Request*>& expected, const std::string& count_file,
                 CrashFigures& f) {
  Outcome last = run_faulty(0, false, count_file);
  ++f.runs;
  if (last.status != 0) {
    ++f.bad_status;
    ADD_FAILURE() << where << ": the normal run after it ended with " << last.status << " signal " << last.signal;
  }
  const std::vector<std::string> replies = crlf_lines(contents_if_any("VORKEN.OUT"));
  for (const Request* r : expected) {
    int answers = times_answered(replies, *r);
    if (answers == 0) {
      ++f.lost;
      ADD_FAILURE() << where << ": " << r->send << r->title << " never answered";
    }
    if (answers > 1) {
      ++f.doubled;
      ADD_FAILURE() << where << ": " << r->send << r->title << " answered " << answers << " times";
    }
  }
  const Request old{"", "SP  OLD1  < W1SRV ", "File: OLD.TXT "};
  if (times_answered(replies, old) != 1) {
    ++f.doubled;
    ADD_FAILURE() << where << ": the earlier run's reply is gone or answered again";
  }
  if (int torn = torn_replies(replies); torn > 0) {
    f.torn += torn;
    ADD_FAILURE() << where << ": " << torn << " torn replies";
  }
}

// The directory as a run stopped at operation `k1` left it, with the newer
// requests appended after it when asked. The stop falls at the same place
// every time: a run performs the same operations on the same directory.
void lay_out_stopped_run(long k1, bool with_newer, const std::string& count_file, CrashFigures& f) {
  lay_out_bbs();
  run_faulty(k1, false, count_file, Stop::crash);
  ++f.runs;
  if (with_newer) append_newer_requests();
}

std::vector<const Request*> all_of(bool with_newer) {
  std::vector<const Request*> all;
  for (const Request& r : requests()) all.push_back(&r);
  if (with_newer)
    for (const Request& r : newer_requests()) all.push_back(&r);
  return all;
}

// How many operations an unfaulted run in a fresh BBS directory performs; 0
// when it did not end well.
long operations_of_a_normal_run(const std::string& count_file) {
  ScratchDir dir;
  lay_out_bbs();
  return run_faulty(0, false, count_file).status == 0 ? read_count(count_file) : 0;
}

void print_figures(const char* what, const CrashFigures& f) {
  std::printf("%s: operations swept %ld, runs %ld, lost %ld, doubled %ld, torn %ld, other statuses %ld\n", what,
              f.operations, f.runs, f.lost, f.doubled, f.torn, f.bad_status);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.doubled, 0);
  EXPECT_EQ(f.torn, 0);
  EXPECT_EQ(f.bad_status, 0);
}

// Stops (`how`) a run in a fresh BBS directory at each operation of a normal
// run in turn, and hands what it left to `check` with the stopped run's
// outcome. `f` takes the number of operations and counts the runs.
using StopCheck = std::function<void(const std::string& where, const Outcome& o, const std::string& count_file)>;
void sweep_each_stop(Stop how, CrashFigures& f, const StopCheck& check) {
  const std::string count_file = temp_count_file();
  f.operations = operations_of_a_normal_run(count_file);
  ASSERT_GT(f.operations, 0);
  for (long k = 1; k <= f.operations; ++k) {
    ScratchDir dir;
    lay_out_bbs();
    Outcome o = run_faulty(k, false, count_file, how);
    ++f.runs;
    check("k=" + std::to_string(k), o, count_file);
  }
  ::unlink(count_file.c_str());
}

TEST(CrashSweep, EveryStoppedRunIsFinishedByTheNextAnsweringEachRequestOnce) {
  CrashFigures f;
  long stopped = 0;
  auto finished_by_the_next = [&](const std::string& where, const Outcome& o, const std::string& count_file) {
    // A run whose waits took fewer tries than the counted one (a lease
    // granted at once) ends before operation k: a normal run, checked the same.
    if (o.status == 99) ++stopped;
    check_final(where, all_of(false), count_file, f);
  };
  ASSERT_NO_FATAL_FAILURE(sweep_each_stop(Stop::crash, f, finished_by_the_next));
  print_figures("crash sweep", f);
  // The count of a run's operations moves a little with the machine's load
  // (a directory listing read again when it changed a moment before), so the
  // sweep asks only that most runs were really stopped, not nearly all.
  EXPECT_GT(stopped, f.operations * 3 / 4) << "too few runs reached the operation they were to stop at";
}

// Wired to a mailbox: each run hands its replies to the import file. A run
// stopped at each of its operations in turn, the mailbox importing (reading
// and deleting its import file) between the runs or not, then a normal run:
// every reply reaches the mailbox, or waits for it in the reply file, exactly
// once and whole, and no lock or hand-off file is left.
TEST(CrashSweep, AStoppedHandOffLosesAndDoublesNoReply) {
  const std::string count_file = temp_count_file();
  auto lay_out = [] {
    lay_out_bbs();
    fs::create_directories("mail");
    write_file("mail/dirmes.sys", "");
    write_file("VORKEN.OPT", "IMPORT MAIL\\MAIL.IN\r\n");
  };
  long operations = 0;
  {
    ScratchDir dir;
    lay_out();
    if (run_faulty(0, false, count_file).status == 0) operations = read_count(count_file);
  }
  ASSERT_GT(operations, 0);
  CrashFigures f;
  f.operations = operations;
  {
    // Neighbouring stops alternate between the mailbox importing in between
    // and not, which halves the runs while both meet every step of the hand-off.
    for (long k = 1; k <= operations; ++k) {
      const bool mailbox_between = k % 2 == 0;
      ScratchDir dir;
      lay_out();
      std::string imported;
      auto mailbox_imports = [&imported] {
        if (!file_exists("mail/mail.in")) return;
        imported += read_file("mail/mail.in");
        ::unlink("mail/mail.in");
      };
      run_faulty(k, false, count_file, Stop::crash);
      ++f.runs;
      if (mailbox_between) mailbox_imports();
      // Replies still waiting for the import file count where they wait.
      run_faulty(0, false, count_file);
      ++f.runs;
      mailbox_imports();
      const std::string where = "k=" + std::to_string(k) + (mailbox_between ? ", imported between" : "");
      const std::vector<std::string> replies = crlf_lines(imported + contents_if_any("VORKEN.OUT"));
      std::vector<const Request*> expected = all_of(false);
      const Request old{"", "SP  OLD1  < W1SRV ", "File: OLD.TXT "};
      expected.push_back(&old);
      for (const Request* r : expected) {
        int answers = times_answered(replies, *r);
        if (answers == 0) ++f.lost;
        if (answers > 1) ++f.doubled;
        EXPECT_EQ(answers, 1) << where << ": " << r->send << r->title;
      }
      if (int torn = torn_replies(replies); torn > 0) {
        f.torn += torn;
        ADD_FAILURE() << where << ": " << torn << " torn replies";
      }
      for (const auto& entry : fs::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".LCK") == std::string::npos && name.find(" (handing)") == std::string::npos)
            << where << ": left " << name;
      }
      for (const auto& entry : fs::directory_iterator("mail")) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "dirmes.sys" || name == "mail.in") << where << ": left " << name;
      }
    }
  }
  ::unlink(count_file.c_str());
  print_figures("hand-off crash sweep", f);
}

// A set-aside spool that a BBS might still have been writing to is kept
// under "VORKEN.IN (open I N)", N the bytes its run took over; what stands
// behind them came later. A run that folds those late requests in (ahead of
// the newer ones in the spool) is stopped at each of its operations in turn,
// then a normal run follows: every late and newer request is answered once,
// the bytes taken over before are never answered again, and nothing of the
// kept spool is left once nobody holds it open.
TEST(CrashSweep, AKeptSpoolIsFoldedInOnceWhereverTheFoldStops) {
  const Request taken{"SP W1SRV < OLD2\r\nold.txt\r\n/EX\r\n", "SP  OLD2  < W1SRV ", "File: OLD.TXT "};
  auto lay_out = [&taken] {
    lay_out_bbs();
    const std::string late = read_file("VORKEN.IN");
    write_file("VORKEN.IN (open 7 " + std::to_string(taken.text.size()) + ")", taken.text + late);
    write_file("VORKEN.IN", "");
    append_newer_requests();
  };
  const std::string count_file = temp_count_file();
  CrashFigures f;
  {
    ScratchDir dir;
    lay_out();
    ASSERT_EQ(run_faulty(0, false, count_file).status, 0);
    f.operations = read_count(count_file);
  }
  ASSERT_GT(f.operations, 0);
  for (long k = 1; k <= f.operations; ++k) {
    ScratchDir dir;
    lay_out();
    run_faulty(k, false, count_file, Stop::crash);
    ++f.runs;
    const std::string where = "k=" + std::to_string(k);
    check_final(where, all_of(true), count_file, f);
    if (times_answered(crlf_lines(contents_if_any("VORKEN.OUT")), taken) != 0) {
      ++f.doubled;
      ADD_FAILURE() << where << ": a request taken over before was answered again";
    }
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(" (open ") == std::string::npos) << where << ": left " << name;
    }
  }
  ::unlink(count_file.c_str());
  print_figures("kept spool fold crash sweep", f);
}

// The stops whose next run has the most to finish: with the batch held aside
// in the middle of the take-over, with its record just written, half way
// through the replies, and with the replies all written but the record not
// yet gone.
enum class StoppedWith { batch_aside, record_written, half_the_replies, every_reply };

struct RecoveryCase {
  StoppedWith stop;
  bool with_newer;  // the BBS appends requests between the two runs
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
  const char* names[] = {"BatchAside", "RecordWritten", "HalfTheReplies", "EveryReply"};
  *os << names[static_cast<int>(c.stop)] << (c.with_newer ? "WithNewerRequests" : "");
}

bool stop_leaves(long k, bool (*left)(), const std::string& count_file) {
  ScratchDir dir;
  lay_out_bbs();
  run_faulty(k, false, count_file, Stop::crash);
  return left();
}

bool batch_aside() { return file_exists("VORKEN.IN (taken)") && !file_exists("VORKEN.TMP (batch)"); }
bool batch_recorded() { return file_exists("VORKEN.TMP (batch)"); }

// The operation at which a run is to be stopped for the case.
long stop_for(StoppedWith stop, long operations, const std::string& count_file) {
  auto first = [&](bool (*left)()) {
    for (long k = 1; k <= operations; ++k)
      if (stop_leaves(k, left, count_file)) return k;
    return 0L;
  };
  auto last = [&](bool (*left)()) {
    for (long k = operations; k >= 1; --k)
      if (stop_leaves(k, left, count_file)) return k;
    return 0L;
  };
  switch (stop) {
    case StoppedWith::batch_aside: return first(batch_aside);
    case StoppedWith::record_written: return first(batch_recorded);
    case StoppedWith::half_the_replies: return (first(batch_recorded) + last(batch_recorded)) / 2;
    case StoppedWith::every_reply: return last(batch_recorded);
  }
  return 0;
}

class RecoverySweep : public ::testing::TestWithParam<RecoveryCase> {};

// The run that finishes a stopped run, stopped in turn at each of its own
// operations, and then a normal run.
TEST_P(RecoverySweep, RunThatFinishesAStoppedRunIsItselfSafeToStop) {
  const RecoveryCase& c = GetParam();
  const std::string count_file = temp_count_file();
  const long k1 = stop_for(c.stop, operations_of_a_normal_run(count_file), count_file);
  ASSERT_GT(k1, 0) << "no stop leaves that state";
  CrashFigures f;
  {
    ScratchDir probe;
    lay_out_stopped_run(k1, c.with_newer, count_file, f);
    ASSERT_EQ(run_faulty(0, false, count_file).status, 0);
    f.operations = read_count(count_file);
  }
  for (long k2 = 1; k2 <= f.operations; ++k2) {
    ScratchDir dir;
    lay_out_stopped_run(k1, c.with_newer, count_file, f);
    run_faulty(k2, false, count_file, Stop::crash);
    ++f.runs;
    check_final("k1=" + std::to_string(k1) + " k2=" + std::to_string(k2), all_of(c.with_newer), count_file, f);
  }
  ::unlink(count_file.c_str());
  print_figures(("recovery sweep, first run stopped at " + std::to_string(k1)).c_str(), f);
}

std::vector<RecoveryCase> recovery_cases() {
  std::vector<RecoveryCase> all;
  for (StoppedWith stop :
       {StoppedWith::batch_aside, StoppedWith::record_written, StoppedWith::half_the_replies, StoppedWith::every_reply})
    for (bool with_newer : {false, true}) all.push_back({stop, with_newer});
  return all;
}
INSTANTIATE_TEST_SUITE_P(Stops, RecoverySweep, ::testing::ValuesIn(recovery_cases()),
                         [](const auto& row) { return ::testing::PrintToString(row.param); });

// A SIGTERM at each operation in turn: the run ends by itself, at once where
// it can and with status 255 and its line, or done when the signal came too
// late to matter; either way no torn reply stays, and the next run answers
// what is left exactly once.
TEST(SignalSweep, EveryStopBySignalEndsCleanly) {
  CrashFigures f;
  long stopped = 0;
  auto ended_cleanly = [&](const std::string& where, const Outcome& o, const std::string& count_file) {
    EXPECT_TRUE(o.status == 0 || o.status == 255) << where << ": status " << o.status << " signal " << o.signal;
    if (o.status == 255) {
      ++stopped;
      EXPECT_NE(read_file("VORKEN.LOG")
                    .find("PELDRAN: FATAL ERROR: stopped by a signal\r\n"
                          "The requests of this run are answered by the next run\r\n"),
                std::string::npos)
          << where;
    }
    if (int torn = torn_replies(crlf_lines(contents_if_any("VORKEN.OUT"))); torn > 0) {
      f.torn += torn;
      ADD_FAILURE() << where << ": the stopped run left " << torn << " torn replies";
    }
    check_final(where, all_of(false), count_file, f);
  };
  ASSERT_NO_FATAL_FAILURE(sweep_each_stop(Stop::signal, f, ended_cleanly));
  std::printf("signal sweep: operations %ld, runs %ld, stopped %ld, lost %ld, doubled %ld, torn %ld\n", f.operations,
              f.runs, stopped, f.lost, f.doubled, f.torn);
  EXPECT_GT(stopped, f.operations / 2);
  EXPECT_EQ(f.lost + f.doubled + f.torn + f.bad_status, 0);
}

}  // namespace
