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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "sweep.h"
#include "testing.h"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;
using namespace sweep;

// The spool and whatever a run holds aside under a name of its own beside it
// while taking it over (such a batch goes back into the spool at the next run).
std::string spool_and_batches_aside() {
  std::string all;
  for (const auto& entry : fs::directory_iterator("."))
    if (entry.is_regular_file() && entry.path().filename().string().rfind("VORKEN.IN", 0) == 0)
      all += read_file(entry.path().string());
  return all;
}

struct Figures {
  long operations = 0;
  long runs = 0;
  long lost = 0;
  long crashes = 0;
  long hangs = 0;
  long bad_status = 0;
  long duplicated = 0;
  long torn = 0;
};

bool is_program_status(int status) { return status == 0 || status == 1 || status == 254 || status == 255; }

// A message with no sender behind the requests: the batch ends corrupted.
const std::string corrupted_message = "SP W1SRV N0CALL\r\nreadme.txt\r\n/EX\r\n";

// One faulted run in a fresh BBS directory, checked, then an unfaulted run
// that must answer whatever the first one left in the spool. Whatever the
// faulted run met, it leaves no torn reply behind: a stop cuts this run's
// replies back. With `corrupted_tail` the spool ends with a corrupted message.
void sweep_one(long k, bool from_then_on, const std::string& count_file, Figures& f, bool corrupted_tail = false) {
  ScratchDir dir;
  lay_out_bbs();
  if (corrupted_tail) write_file("VORKEN.IN", read_file("VORKEN.IN") + corrupted_message);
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

  const Replies replies = read_replies(contents_if_any("VORKEN.OUT"));
  // Torn, other than a reply a failed read of its served file cut short.
  // (Where every operation from k on fails, cutting back fails too; the
  // batch's record then keeps it, and the next run cuts back.)
  int torn = replies.torn;
  for (const auto& [key, n] : replies.short_of_text) torn -= n;
  if (torn > 0 && !from_then_on) {
    ++f.torn;
    ADD_FAILURE() << where << ": status " << o.status << ", " << torn << " torn replies left";
  }
  const std::string spool = spool_and_batches_aside();
  const std::string work = contents_if_any("VORKEN.TMP");
  std::vector<bool> waiting(requests().size(), false);
  for (std::size_t i = 0; i < requests().size(); ++i) {
    const Request& r = requests()[i];
    if (times_answered_if_short(replies, r) > 0) continue;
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
  // A batch whose corrupted message was kept already ends as any other.
  EXPECT_TRUE(next.status == 0 || (corrupted_tail && next.status == 254)) << where << ": the run after it";
  // Whatever the faulted run left, in the spool or recorded beside the work
  // copy, the next run answers: then every request is answered once.
  const Replies after = read_replies(contents_if_any("VORKEN.OUT"));
  for (std::size_t i = 0; i < requests().size(); ++i) {
    int answers = times_answered_if_short(after, requests()[i]);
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
    const Replies replies = read_replies(read_file("VORKEN.OUT"));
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
  EXPECT_EQ(f.torn, 0);
}

// A failed operation at each one in turn, with a corrupted message behind
// the requests: where the replies failed to be written, the run stops the
// way a full disk stops it (status 1, the replies cut back), and only when
// they are safe as a corrupted batch; never with a torn reply left behind
// status 254. The next run answers each request once.
TEST(FaultSweep, AFailedWriteBeforeACorruptedMessageLeavesNoTornReply) {
  const std::string count_file = temp_count_file();
  long operations = 0;
  {
    ScratchDir dir;
    lay_out_bbs();
    write_file("VORKEN.IN", read_file("VORKEN.IN") + corrupted_message);
    ASSERT_EQ(run_faulty(0, false, count_file).status, 254);
    operations = read_count(count_file);
  }
  ASSERT_GT(operations, 0);
  Figures f;
  f.operations = operations;
  for (long k = 1; k <= operations; ++k) sweep_one(k, false, count_file, f, true);
  ::unlink(count_file.c_str());
  std::printf("fault sweep before a corrupted message: operations %ld, runs %ld, lost %ld, torn %ld, twice %ld\n",
              f.operations, f.runs, f.lost, f.torn, f.duplicated);
  EXPECT_EQ(f.lost + f.duplicated + f.crashes + f.hangs + f.bad_status + f.torn, 0);
}

// ---- The crash sweep -----------------------------------------------------------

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
// reply is torn, counting the replies the BBS has `imported` meanwhile.
void check_final(const std::string& where, const std::vector<const Request*>& expected, const std::string& count_file,
                 CrashFigures& f, const std::string& imported = {}) {
  Outcome last = run_faulty(0, false, count_file);
  ++f.runs;
  if (last.status != 0) {
    ++f.bad_status;
    ADD_FAILURE() << where << ": the normal run after it ended with " << last.status << " signal " << last.signal;
  }
  const Replies replies = read_replies(imported + contents_if_any("VORKEN.OUT"));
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
  if (times_answered(replies, earlier_reply()) != 1) {
    ++f.doubled;
    ADD_FAILURE() << where << ": the earlier run's reply is gone or answered again";
  }
  if (int torn = replies.torn; torn > 0) {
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

// A stop's reason line names the failure that made the run stop, not one met
// on its way out: each operation in turn fails as on a full disk (ENOSPC),
// and wherever the reason line gives the host's words, they are that
// failure's. (Giving a batch back after its record could not be written once
// named the put-back's rename of the set-aside spool, "File exists".)
TEST(FaultSweep, EveryStopNamesTheFailureThatCausedIt) {
  const std::string count_file = temp_count_file();
  long operations = 0;
  {
    ScratchDir dir;
    lay_out_bbs();
    ASSERT_EQ(run_faulty(0, false, count_file).status, 0);
    operations = read_count(count_file);
  }
  ASSERT_GT(operations, 0);
  const std::string full = std::strerror(ENOSPC);
  ::setenv("VORKEN_FAIL_ERRNO", std::to_string(ENOSPC).c_str(), 1);
  long stops = 0, named = 0;
  std::string take_over;
  for (long k = 1; k <= operations; ++k) {
    ScratchDir dir;
    lay_out_bbs();
    run_faulty(k, false, count_file);
    const std::string why = reasons(contents_if_any("VORKEN.LOG"));
    if (why.empty()) continue;
    ++stops;
    // Every other errno's words, where the line has host words at all.
    for (int e = 1; e < 134; ++e)
      if (e != ENOSPC && why.find(": " + std::string(std::strerror(e)) + "\r\n") != std::string::npos)
        ADD_FAILURE() << "k=" << k << ": " << why;
    if (why.find(full) == std::string::npos) continue;
    ++named;
    if (why.find("writing the work copy 'VORKEN.TMP': write: ") != std::string::npos && take_over.empty())
      take_over = why;
  }
  ::unsetenv("VORKEN_FAIL_ERRNO");
  ::unlink(count_file.c_str());
  std::printf("reasons swept: operations %ld, stops with a reason %ld, naming the full disk %ld\n", operations, stops,
              named);
  EXPECT_GT(named, 0);
  // The batch record's write during the take-over among them.
  EXPECT_EQ(take_over, crlf("PELDRAN: REASON: writing the work copy 'VORKEN.TMP': write: " + full + "\n"));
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
      const Replies replies = read_replies(imported + contents_if_any("VORKEN.OUT"));
      std::vector<const Request*> expected = all_of(false);
      expected.push_back(&earlier_reply());
      for (const Request* r : expected) {
        int answers = times_answered(replies, *r);
        if (answers == 0) ++f.lost;
        if (answers > 1) ++f.doubled;
        EXPECT_EQ(answers, 1) << where << ": " << r->send << r->title;
      }
      if (int torn = replies.torn; torn > 0) {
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
    // Named for its own inode, as a run names the set-aside spool it keeps.
    write_file("kept", taken.text + late);
    struct stat st;
    ASSERT_EQ(::stat("kept", &st), 0);
    ASSERT_EQ(
        ::rename(
            "kept",
            ("VORKEN.IN (open " + std::to_string(st.st_ino) + " " + std::to_string(taken.text.size()) + ")").c_str()),
        0);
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
    if (contents_if_any("VORKEN.OUT").find(taken.send + "\r\n" + taken.title) != std::string::npos) {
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

// ---- A BBS that locks nothing, writing at every step -----------------------------

// A request the BBS writes while a run works, in two writes through one
// open that cut its title short ("read" | "me.txt"): a run that answered
// the first write alone would send the apology for READ, a torn reply here.
const Request& late_request() { return newer_requests()[0]; }
constexpr std::size_t late_split = 21;

enum class WriterStep {
  whole_at_k,              // the whole message in one write at step k; the run finishes
  held_from_k,             // half at k, the rest once the run has ended; the run finishes
  crash_after_rest,        // half at k, the rest 3 steps later, and the run killed right there
  held_from_start_killed,  // half before the run's first step, the rest once the run is killed at k
};

void PrintTo(WriterStep w, std::ostream* os) {
  const char* names[] = {"WholeAtK", "HeldFromK", "KilledAfterTheRest", "HeldFromTheStartKilledAtK"};
  *os << names[static_cast<int>(w)];
}

// Nothing waits any more: the spool is empty, no batch is recorded and no
// set-aside spool is kept.
bool quiet() {
  if (!contents_if_any("VORKEN.IN").empty() || file_exists("VORKEN.TMP (batch)")) return false;
  for (const auto& entry : fs::directory_iterator("."))
    if (entry.path().filename().string().find(" (open ") != std::string::npos) return false;
  return true;
}

class LocklessWriterSweep : public ::testing::TestWithParam<WriterStep> {};

// The writer writes at step k of a run, for every k (or holds the spool
// from before the run's first step while the run is killed at k); normal
// runs follow until nothing waits. Every request, those in the spool before
// and the one written during the run, is answered exactly once and whole,
// VORKEN.BAD stays empty, and nothing of the run's own is left. Among the
// steps are the set-aside spool's let-go after the batch record (the kill
// between the two once dropped a message still being written) and the
// put-backs of the next runs.
TEST_P(LocklessWriterSweep, EveryRequestWrittenBeforeDuringOrAfterIsAnsweredOnce) {
  const WriterStep step = GetParam();
  const std::string count_file = temp_count_file();
  CrashFigures f;
  f.operations = operations_of_a_normal_run(count_file);
  ASSERT_GT(f.operations, 0);
  std::vector<const Request*> expected = all_of(false);
  expected.push_back(&late_request());
  long unended_logged = 0, killed_after_the_record = 0;
  for (long k = 1; k <= f.operations; ++k) {
    ScratchDir dir;
    lay_out_bbs();
    LocklessWriter writer{k, 0, late_request().text, late_split};
    long stop_at = 0;
    switch (step) {
      case WriterStep::whole_at_k: writer.split = writer.text.size(); break;
      case WriterStep::held_from_k: writer.then = 100000; break;
      case WriterStep::crash_after_rest:
        writer.then = 3;
        stop_at = k + 3;
        break;
      case WriterStep::held_from_start_killed:
        writer = {1, 100000, late_request().text, late_split};
        stop_at = k;
        break;
    }
    run_faulty(stop_at, false, count_file, Stop::crash, 0, &writer);
    ++f.runs;
    if (file_exists("VORKEN.IN (taken)") && file_exists("VORKEN.TMP (batch)")) ++killed_after_the_record;
    const std::string where = "k=" + std::to_string(k);
    for (int i = 0; i < 4 && !quiet(); ++i) {
      run_faulty(0, false, count_file);
      ++f.runs;
    }
    if (contents_if_any("VORKEN.LOG").find("ends in a message still being written") != std::string::npos)
      ++unended_logged;
    EXPECT_TRUE(quiet()) << where << ": requests still wait";
    check_final(where, expected, count_file, f);
    EXPECT_FALSE(file_exists("VORKEN.BAD")) << where << ": " << contents_if_any("VORKEN.BAD");
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(" (") == std::string::npos || name == "VORKEN.LOG (lock)") << where << ": left " << name;
    }
  }
  ::unlink(count_file.c_str());
  print_figures(("lockless writer sweep, " + ::testing::PrintToString(step)).c_str(), f);
  std::printf(
      "  runs that left a message still being written to a later run: %ld, killed between the batch record "
      "and letting go of the set-aside spool: %ld\n",
      unended_logged, killed_after_the_record);
  // Where the writer holds the spool across a take-over that ends, the run
  // leaves the half message to a later run; killed, some runs stop between
  // the batch record and letting go of the set-aside spool.
  if (step == WriterStep::held_from_k) {
    EXPECT_GT(unended_logged, 0);
  }
  if (step == WriterStep::held_from_start_killed) {
    EXPECT_GT(killed_after_the_record, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, LocklessWriterSweep,
                         ::testing::Values(WriterStep::whole_at_k, WriterStep::held_from_k,
                                           WriterStep::crash_after_rest, WriterStep::held_from_start_killed),
                         [](const auto& row) { return ::testing::PrintToString(row.param); });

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
// what is left exactly once. Every other stop, the BBS imports the reply
// file (the reply file is its import file, as when the run is wired to the
// mailbox without IMPORT) before the next run: a stopped run that left this
// batch's replies in it would have them sent, and then sent again.
TEST(SignalSweep, EveryStopBySignalEndsCleanly) {
  CrashFigures f;
  long stopped = 0;
  long k = 0;
  auto ended_cleanly = [&](const std::string& where, const Outcome& o, const std::string& count_file) {
    const bool bbs_imports = ++k % 2 == 1;
    EXPECT_TRUE(o.status == 0 || o.status == 255) << where << ": status " << o.status << " signal " << o.signal;
    if (o.status == 255) {
      ++stopped;
      EXPECT_NE(read_file("VORKEN.LOG")
                    .find("PELDRAN: FATAL ERROR: stopped by a signal\r\n"
                          "The requests of this run are answered by the next run\r\n"),
                std::string::npos)
          << where;
    }
    if (int torn = read_replies(contents_if_any("VORKEN.OUT")).torn; torn > 0) {
      f.torn += torn;
      ADD_FAILURE() << where << ": the stopped run left " << torn << " torn replies";
    }
    std::string imported;
    if (bbs_imports && file_exists("VORKEN.OUT") && !file_exists("VORKEN.LCK")) {
      // A DOS importer reads up to the Ctrl-Z that may end the file.
      const std::string out = read_file("VORKEN.OUT");
      imported = out.substr(0, out.find('\x1a'));
      ::unlink("VORKEN.OUT");
    }
    check_final(where + (bbs_imports ? ", imported between" : ""), all_of(false), count_file, f, imported);
  };
  ASSERT_NO_FATAL_FAILURE(sweep_each_stop(Stop::signal, f, ended_cleanly));
  std::printf("signal sweep: operations %ld, runs %ld, stopped %ld, lost %ld, doubled %ld, torn %ld\n", f.operations,
              f.runs, stopped, f.lost, f.doubled, f.torn);
  EXPECT_GT(stopped, f.operations / 2);
  EXPECT_EQ(f.lost + f.doubled + f.torn + f.bad_status, 0);
}

// A SIGTERM at any moment of the start-up of a run whose spool holds nothing
// still ends it with the clean stop, its line and status 255, up to and with
// the spool's read that finds it empty: the signal came before the run had
// decided that there was nothing to do.
TEST(SignalSweep, ASignalDuringStartUpOverAnEmptySpoolStops) {
  const std::string empty, count_file = temp_count_file();
  long operations = 0, read_at = -1;
  {
    ScratchDir dir;
    lay_out_bbs(&empty);
    read_at = spool_read_operation();
  }
  {
    ScratchDir dir;
    lay_out_bbs(&empty);
    if (run_faulty(0, false, count_file).status == 0) operations = read_count(count_file);
  }
  ASSERT_GT(read_at, 0);
  ASSERT_GT(operations, read_at);
  for (long k = 1; k <= operations; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    ScratchDir dir;
    lay_out_bbs(&empty);
    const Outcome o = run_faulty(k, false, count_file, Stop::signal);
    ASSERT_EQ(o.signal, 0);
    if (k <= read_at) {
      EXPECT_EQ(o.status, 255);
      EXPECT_NE(read_file("VORKEN.LOG").find("PELDRAN: FATAL ERROR: stopped by a signal\r\n"), std::string::npos);
    } else {
      EXPECT_TRUE(o.status == 0 || o.status == 255) << o.status;
    }
    EXPECT_EQ(read_file("VORKEN.IN"), "");
  }
  ::unlink(count_file.c_str());
}

}  // namespace
