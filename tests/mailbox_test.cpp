// End to end: the run wired to a mailbox that locks its files, through the
// real binary. The mailbox's side is played here: its lock files (empty, or
// a process id of a run), its export file as the spool, its import file.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing.h"

namespace {
using namespace testing_support;
namespace fs = std::filesystem;

const std::string request = "SP SRVCAL < KB6XYZ\r\nreadme.txt\r\nPlease\r\n/EX\r\n";
const std::string file_text = "Hello\r\n";

// VORKEN's directory: the spool and reply file as given, the served file
// under FILES\, and a mailbox directory mail\ that holds its files in small
// letters.
void bbs(std::string_view spool = "VORKEN.IN", std::string_view reply = "VORKEN.OUT", std::string_view options = {}) {
  fs::create_directories("FILES");
  fs::create_directories("mail");
  write_file("mail/dirmes.sys", "");
  write_file("FILES/README.TXT", file_text);
  write_file("VEXO.CFG", "END\r\n");
  write_file("VORKEN.CFG",
             std::string(spool) + "\r\n" + std::string(reply) + "\r\nVORKEN.TMP\r\nFILES\\\r\nSRVCAL\r\n");
  if (!options.empty()) write_file("VORKEN.OPT", std::string(options));
}

int replies_in(const std::string& name) {
  if (!file_exists(name)) return 0;
  std::string text = read_file(name);
  int n = 0;
  for (std::size_t at = text.find("File: README.TXT \r\nProduced"); at != std::string::npos;
       at = text.find("File: README.TXT \r\nProduced", at + 1))
    ++n;
  return n;
}

bool log_has(std::string_view line) { return without_reasons(read_file("VORKEN.LOG")).find(line) != std::string::npos; }

// A process id that was in use and is no more.
std::string dead_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

// Locks found in place: those of nobody alive are removed and say so; the
// run's own shared lock is taken once and never taken for a stopped run's.
TEST(MailboxLocks, LeftLocksAreClearedAndTheRunsOwnTakenOnce) {
  const long no_lock = 1L << 40, hour = 3600;
  struct Row {
    const char* what;
    std::string lock_text;
    long age_seconds;
    std::string logged;  // "" for no lock line at all
  } rows[] = {
      {"no lock: VORKEN.IN and VORKEN.OUT share one", "", no_lock, ""},
      {"an hour and more old", "", 2 * hour, " PELDRAN: 'VORKEN.LCK' was older than an hour: removed as stale \r\n"},
      {"a stopped run's", dead_process() + "\r\n", 0,
       " PELDRAN: 'VORKEN.LCK' was left by a run that stopped: removed \r\n"},
      {"dated a day ahead (the clock set back)", "", -24 * hour,
       " PELDRAN: 'VORKEN.LCK' was dated in the future: removed as stale \r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    bbs();
    write_file("VORKEN.IN", request);
    if (row.age_seconds != no_lock) {
      write_file("VORKEN.LCK", row.lock_text);
      timespec then{::time(nullptr) - row.age_seconds, 0};
      timespec times[2] = {then, then};
      ASSERT_EQ(::utimensat(AT_FDCWD, "VORKEN.LCK", times, 0), 0);
    }
    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 0) << without_reasons(read_file("VORKEN.LOG"));
    EXPECT_EQ(replies_in("VORKEN.OUT"), 1);
    EXPECT_EQ(read_file("VORKEN.IN"), "");
    EXPECT_FALSE(file_exists("VORKEN.LCK"));
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")).find("PELDRAN: '") != std::string::npos, !row.logged.empty());
    if (!row.logged.empty()) {
      EXPECT_TRUE(log_has(row.logged)) << without_reasons(read_file("VORKEN.LOG"));
    }
  }
}

// A lock's name that no plain file holds (a directory, say) would keep the
// spool waiting for good while every run ended with status 0: the run stops
// at start-up with a status that shows, touching nothing.
TEST(MailboxLocks, ALockThatIsNoPlainFileStopsTheRunAtStartUp) {
  ScratchDir dir;
  bbs("mail\\vorken.in");
  write_file("mail/vorken.in", request);
  fs::create_directory("mail/vorken.lck");
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner() + "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n");
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
            crlf("PELDRAN: FATAL ERROR: can't open 'mail/vorken.lck'\n"
                 "The lock 'mail/vorken.lck' is no plain file: nothing can take it or tell "
                 "that it is stale\n\n"));
  EXPECT_EQ(read_file("mail/vorken.in"), request);
  EXPECT_TRUE(fs::is_directory("mail/vorken.lck"));
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
  EXPECT_FALSE(file_exists("VORKEN.TMP"));
}

// A stopping signal while the run waits at start-up, for the mailbox's lock
// or for another run's, ends it at once with the clean stop: its lines and
// status 255, the spool untouched.
TEST(StartUp, AStoppingSignalWhileTheRunWaitsEndsItCleanly) {
  struct Row {
    const char* what;
    void (*hold)(int& fd);
  } rows[] = {
      {"waiting for the mailbox's lock", [](int&) { write_file("mail/vorken.lck", ""); }},
      {"waiting for another run",
       [](int& fd) {
         fd = ::open("VORKEN.LOG (lock)", O_RDWR | O_CREAT, 0600);
         ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    bbs("mail\\vorken.in");
    write_file("mail/vorken.in", request);
    write_file("VORKEN.LOG", "");
    int held = -1;
    row.hold(held);
    pid_t run = start_quietly(VORKEN_BINARY);
    ::usleep(500 * 1000);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    if (held >= 0) ::close(held);
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
              crlf("PELDRAN: FATAL ERROR: stopped by a signal\n"
                   "The requests of this run are answered by the next run\n\n"));
    EXPECT_EQ(read_file("mail/vorken.in"), request);
    EXPECT_FALSE(file_exists("VORKEN.TMP"));
  }
}

// While the mailbox holds the spool's lock the spool waits as it is, and the
// run ends as an empty run would, but says on the console why it took
// nothing. (The run waits a minute for the lock; the suite's short waits end
// it sooner.)
TEST(MailboxLocks, ASpoolTheMailboxKeepsLockedWaitsForTheNextRun) {
  ScratchDir dir;
  bbs("mail\\vorken.in");
  write_file("mail/vorken.in", request);
  write_file("mail/vorken.lck", "");
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " \n The mailbox kept its lock 'mail/vorken.lck': the requests wait for the next run \n");
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
            " PELDRAN: 'mail/vorken.lck' stayed locked: the spool waits for the next run \r\n");
  EXPECT_EQ(read_file("mail/vorken.in"), request);
  EXPECT_EQ(read_file("mail/vorken.lck"), "");
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
  EXPECT_FALSE(file_exists("VORKEN.TMP"));
}

// Without the suite's short waits a run waits for the mailbox's lock as long
// as a mailbox may hold it: still waiting long past the short wait, it takes
// the spool as soon as the mailbox lets go.
TEST(MailboxLocks, TheProductionWaitOutlastsAMailboxThatLetsGo) {
  ScratchDir dir;
  bbs("mail\\vorken.in");
  write_file("mail/vorken.in", request);
  write_file("mail/vorken.lck", "");
  pid_t run = start_quietly(VORKEN_BINARY, [] { ::unsetenv("VORKEN_TEST_WAIT_MS"); });
  ::sleep(3);
  int status = 0;
  EXPECT_EQ(::waitpid(run, &status, WNOHANG), 0) << "the run stopped waiting for the lock within 3 s";
  fs::remove("mail/vorken.lck");
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(replies_in("VORKEN.OUT"), 1);
  EXPECT_EQ(read_file("mail/vorken.in"), "");
  EXPECT_FALSE(file_exists("mail/vorken.lck"));
}

// True when process `pid` has a file open whose host path ends with `tail`.
bool holds_open(pid_t pid, std::string_view tail) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (fs::read_symlink(fd.path(), error).string().ends_with(tail)) return true;
  return false;
}

// Starts a run that would wait a minute for a lock the mailbox holds; once
// `waiting` tells it is where the test wants it (30 s at most), `meanwhile`
// plays the other programs. The run's exit status, or -1.
int run_meanwhile(const std::function<bool(pid_t)>& waiting, const std::function<void()>& meanwhile) {
  pid_t run = start_quietly(VORKEN_BINARY, [] { ::setenv("VORKEN_TEST_WAIT_MS", "60000", 1); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting(run) && std::chrono::steady_clock::now() < give_up) ::usleep(10000);
  meanwhile();
  int status = 0;
  if (::waitpid(run, &status, 0) != run || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A BBS that writes its spool anew and renames it over the old one, while
// the run holds the old one open (here: waiting for the mailbox's lock),
// leaves a file the run never read under the spool's name. The run moves
// nothing of it: it says so, and the requests wait for the next run, which
// answers the new spool's.
TEST(MailboxLocks, ASpoolReplacedWhileTheRunHoldsTheOldOneIsLeftForTheNextRun) {
  ScratchDir dir;
  bbs("mail\\vorken.in");
  const std::string newer = "SP SRVCAL < K7ABC\r\nreadme.txt\r\n/EX\r\n";
  write_file("mail/vorken.in", request);
  write_file("mail/vorken.lck", "");
  const int status = run_meanwhile([](pid_t run) { return holds_open(run, "/mail/vorken.in"); },
                                   [&] {
                                     write_file("mail/new.in", newer);
                                     fs::rename("mail/new.in", "mail/vorken.in");
                                     fs::remove("mail/vorken.lck");
                                   });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
            " PELDRAN: 'mail\\vorken.in' was replaced by another file while it was read: nothing is taken, the "
            "requests wait for the next run \r\n");
  EXPECT_EQ(read_file("mail/vorken.in"), newer);
  EXPECT_EQ(replies_in("VORKEN.OUT"), 0);
  EXPECT_FALSE(file_exists("mail/vorken.in (taken)"));
  EXPECT_FALSE(file_exists("VORKEN.TMP (batch)"));

  RunResult next = run_vorken(dir.path());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(replies_in("VORKEN.OUT"), 1);
  EXPECT_EQ(read_file("VORKEN.OUT").rfind("SP  K7ABC ", 0), 0u);
  EXPECT_EQ(read_file("mail/vorken.in"), "");
}

// With IMPORT, finished replies move into the import file only while it is
// absent; until then they wait in the reply file, and a later run, an empty
// one too, moves them on.
TEST(HandOff, RepliesMoveIntoTheImportFileWhenItIsFree) {
  ScratchDir dir;
  bbs("VORKEN.IN", "VORKEN.OUT", "IMPORT MAIL\\MAIL.IN\r\n");
  write_file("VORKEN.IN", request);
  RunResult r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0) << without_reasons(read_file("VORKEN.LOG"));
  EXPECT_EQ(replies_in("mail/mail.in"), 1);  // in the mailbox's spelling
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
  EXPECT_TRUE(log_has(" PELDRAN: 'MAIL\\MAIL.IN' now holds the replies for the BBS to import \r\n"));

  // Not imported yet: the next batch waits.
  write_file("VORKEN.IN", request + request);
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(replies_in("mail/mail.in"), 1);
  EXPECT_EQ(replies_in("VORKEN.OUT"), 2);
  EXPECT_TRUE(log_has(" PELDRAN: 'MAIL\\MAIL.IN' is not imported yet: the replies wait in 'VORKEN.OUT' \r\n"));

  // The mailbox imports; a run with nothing to take over hands the rest on.
  ASSERT_EQ(::unlink("mail/mail.in"), 0);
  r = run_vorken(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " \n No files to process \n");
  EXPECT_EQ(replies_in("mail/mail.in"), 2);
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
  for (const auto& entry : fs::directory_iterator("mail")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "dirmes.sys" || name == "mail.in") << name;
  }
}

// Only the reply file the run wrote is moved into the import file: one that
// took its name while the run waited for the import file's lock is none of
// the run's, and is left where it is.
TEST(HandOff, AReplyFileReplacedWhileTheRunWaitsIsLeftAlone) {
  ScratchDir dir;
  bbs("VORKEN.IN", "VORKEN.OUT", "IMPORT MAIL\\MAIL.IN\r\n");
  write_file("VORKEN.IN", request);
  write_file("mail/mail.lck", "");
  const std::string foreign = "not the server's\r\n";
  // The batch is answered and its record gone: the run waits for the lock to hand the replies over.
  const int status =
      run_meanwhile([](pid_t) { return replies_in("VORKEN.OUT") == 1 && !file_exists("VORKEN.TMP (batch)"); },
                    [&] {
                      write_file("OTHER.OUT", foreign);
                      fs::rename("OTHER.OUT", "VORKEN.OUT");
                      fs::remove("mail/mail.lck");
                    });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log_has(" PELDRAN: WARNING: 'VORKEN.OUT' is no file this server left there: it is left alone \r\n"));
  EXPECT_EQ(read_file("VORKEN.OUT"), foreign);
  EXPECT_FALSE(file_exists("mail/mail.in"));
}

// An import file's name the replies cannot be moved to whole, or one of the
// server's own files, stops the run at start-up before anything is touched.
TEST(HandOff, AnImportFileThatCannotTakeTheRepliesStopsTheRunAtStartUp) {
  const std::string not_plain = "' is no plain file\n\n", no_dir = "' is in no directory that exists\n\n",
                    own = "' is one of the server's own files\n\n";
  struct Row {
    const char* import;
    const std::string& why;
  } rows[] = {
      {"\\dev\\null", not_plain},
      {"mail", not_plain},
      {"gone\\mail.in", no_dir},
      {"VORKEN.BAD", own},
      {"VORKEN.TMP", own},
      {"vorken.in", own},
      {"VORKEN.LOG", own},
      {"vorken.cfg", own},
      {"VEXO.CFG", own},
      {"VORKEN.LCK", own},
      {"mail\\mail.lck", own},
      {"VORKEN.OPT", own},
      // Files that do not exist yet, named in another letter case.
      {"vorken.bad", own},
      {"Vorken.Tmp", own},
      {"vexo.cfg", own},
      {"vorken.opt", own},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.import);
    ScratchDir dir;
    bbs("VORKEN.IN", "VORKEN.OUT", "IMPORT " + std::string(row.import) + "\r\n");
    write_file("VORKEN.IN", request);
    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner() + "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n");
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
              crlf("PELDRAN: FATAL ERROR: can't open '" + std::string(row.import) + "'\nThe import file '" +
                   row.import + row.why));
    EXPECT_EQ(read_file("VORKEN.IN"), request);
    EXPECT_FALSE(file_exists("VORKEN.OUT"));
    EXPECT_FALSE(file_exists("VORKEN.TMP"));
    EXPECT_FALSE(file_exists("VORKEN.BAD"));
  }
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(file_exists("/dev/null (ready)"));
}

// Across file systems the replies wait on the way, beside the import file,
// and the log says so rather than naming the reply file they have left.
TEST(HandOff, AcrossFileSystemsTheLogSaysWhereTheRepliesTrulyWait) {
  struct stat here, shm;
  ScratchDir dir;
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system";
  char templ[] = "/dev/shm/vorken-import.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string mail = templ, import = mail + "/mail.in";
  bbs("VORKEN.IN", "VORKEN.OUT", "IMPORT " + import + "\r\n");
  write_file(import, "not imported yet\r\n");
  write_file("VORKEN.IN", request);
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_TRUE(
      log_has(" PELDRAN: '" + import + "' is not imported yet: the replies wait in '" + import + " (ready)' \r\n"))
      << without_reasons(read_file("VORKEN.LOG"));
  EXPECT_EQ(replies_in(import + " (ready)"), 1);
  fs::remove_all(mail);
}

// A reply file that the configuration names as the import file is appended
// to as before (under the import file's lock), and one made in capitals
// among the mailbox's small letters is warned about.
TEST(HandOff, AReplyFileInCapitalsAmongSmallLettersIsWarnedAbout) {
  ScratchDir dir;
  bbs("VORKEN.IN", "MAIL\\MAIL.IN");
  write_file("VORKEN.IN", request);
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(replies_in("mail/MAIL.IN"), 1);
  EXPECT_TRUE(
      log_has(" PELDRAN: WARNING: created 'mail/MAIL.IN' in capitals where every other name is in small "
              "letters: a mailbox looking for it in small letters never sees it \r\n"));
  EXPECT_FALSE(file_exists("mail/mail.lck"));
  EXPECT_FALSE(file_exists("mail/MAIL.LCK"));
}

// IMPORT naming the reply file in another letter case names the reply file:
// the run appends to it under the import file's lock from the first run on,
// as it does when both are spelled alike, and never hands a file to itself.
TEST(HandOff, AnImportFileNamedAsTheReplyFileInOtherCaseIsTheReplyFileFromTheFirstRun) {
  ScratchDir dir;
  bbs("VORKEN.IN", "VORKEN.OUT", "IMPORT vorken.out\r\n");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    write_file("VORKEN.IN", request);
    EXPECT_EQ(run_vorken(dir.path()).status, 0);
    EXPECT_EQ(replies_in("VORKEN.OUT"), run);
    EXPECT_FALSE(file_exists("vorken.out"));
    EXPECT_FALSE(log_has("now holds the replies"));
    EXPECT_FALSE(log_has("not imported yet"));
  }
}

// A spool reached through a link is taken over where the link points: the
// link stays, the file it names is emptied, and what the BBS appends there
// is the next run's.
TEST(SpoolThroughALink, IsTakenOverWhereTheLinkPoints) {
  ScratchDir dir;
  bbs();
  write_file("mail/vorken.in", request);
  ASSERT_EQ(::symlink("mail/vorken.in", "VORKEN.IN"), 0);
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(run_vorken(dir.path()).status, 0) << run;
    struct stat st;
    ASSERT_EQ(::lstat("VORKEN.IN", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << run;
    EXPECT_EQ(read_file("mail/vorken.in"), "") << run;
    EXPECT_EQ(replies_in("VORKEN.OUT"), run) << run;
    write_file("mail/vorken.in", request);  // the mailbox appends again
  }
  EXPECT_FALSE(file_exists("mail/vorken.in (taken)"));
}

// The spool made again keeps the rights of the one it replaces, whatever the
// run's umask, so the BBS's account can go on appending.
TEST(SpoolMadeAgain, KeepsTheRightsOfTheOneItReplaces) {
  ScratchDir dir;
  bbs();
  write_file("VORKEN.IN", request);
  ASSERT_EQ(::chmod("VORKEN.IN", 0664), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("VORKEN.IN", 4321, 5432), 0);
  }
  struct stat was;
  ASSERT_EQ(::stat("VORKEN.IN", &was), 0);
  mode_t mask = ::umask(077);
  RunResult r = run_vorken(dir.path());
  ::umask(mask);
  EXPECT_EQ(r.status, 0) << without_reasons(read_file("VORKEN.LOG"));
  struct stat now;
  ASSERT_EQ(::stat("VORKEN.IN", &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);  // a new spool
  EXPECT_EQ(now.st_mode & 07777, 0664u);
  EXPECT_EQ(now.st_gid, was.st_gid);
  if (root) {
    EXPECT_EQ(now.st_uid, was.st_uid);
  }
  EXPECT_FALSE(log_has("rights"));
}

}  // namespace

namespace {

// Runs vorken in the current directory under the account uid:gid (no other
// groups) and the service's umask 027, with the suite's short waits.
int run_as(uid_t uid, gid_t gid) {
  const std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                              " --clear-groups sh -c 'umask 027; " + short_waits + " exec \"" + VORKEN_BINARY +
                              "\"' >/dev/null 2>&1";
  const int wstatus = std::system(command.c_str());
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The mailbox's export file as the fbb wiring has it: the mailbox's own,
// the shared group's, mode 664; VORKEN's directory VORKEN's.
constexpr uid_t mailbox_uid = 5151, vorken_uid = 4242;
constexpr gid_t shared_gid = 4343, vorken_gid = 4242;

void hand_to_vorken(const ScratchDir& dir) {
  ASSERT_EQ(::chown(dir.path().c_str(), vorken_uid, vorken_gid), 0);
  ASSERT_EQ(::chown("VORKEN.IN", mailbox_uid, shared_gid), 0);
  ASSERT_EQ(::chmod("VORKEN.IN", 0664), 0);
}

}  // namespace

// Text put back into a spool that exists already (behind a Ctrl-Z; a kept
// set-aside spool folded in) is joined into a new file that replaces the
// spool: it gets the spool's mode and group, whatever the umask, so the
// mailbox goes on appending. VORKEN runs under an account of its own in the
// shared group, as the fbb wiring has it.
TEST(SpoolMadeAgain, ASpoolPutBackKeepsTheRightsOfTheOneItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  struct Row {
    const char* what;
    std::string spool;
    std::string taken;  // a set-aside spool a stopped take-over left, or none
    std::string after;  // the spool after the run
  } rows[] = {
      {"text behind a Ctrl-Z", request + "\x1a" + request, "", request},
      {"a stopped take-over's set-aside spool", "", request, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    bbs();
    write_file("VORKEN.IN", row.spool);
    if (!row.taken.empty()) write_file("VORKEN.IN (taken)", row.taken);
    hand_to_vorken(dir);
    if (!row.taken.empty()) {
      ASSERT_EQ(::chown("VORKEN.IN (taken)", mailbox_uid, shared_gid), 0);
    }
    EXPECT_EQ(run_as(vorken_uid, shared_gid), 0) << without_reasons(read_file("VORKEN.LOG"));
    EXPECT_EQ(replies_in("VORKEN.OUT"), 1);
    EXPECT_EQ(read_file("VORKEN.IN"), row.after);
    struct stat st;
    ASSERT_EQ(::stat("VORKEN.IN", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_gid, shared_gid);
  }
}

// Where VORKEN may not give the spool's group (its account is not in it),
// no spool is made in its place: the set-aside spool goes back as it was,
// with its requests, and the run stops saying so.
TEST(SpoolMadeAgain, OneThatCannotGetTheRightsIsNotMadeAndTheOldOneKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  ScratchDir dir;
  bbs();
  write_file("VORKEN.IN", request);
  hand_to_vorken(dir);
  struct stat was;
  ASSERT_EQ(::stat("VORKEN.IN", &was), 0);
  EXPECT_EQ(run_as(vorken_uid, vorken_gid), 255);
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
            crlf(" PELDRAN: 'VORKEN.IN' was taken over with neither a lock nor a lease to tell that the BBS had "
                 "finished writing it \n"
                 "PELDRAN: FATAL ERROR: can't open 'VORKEN.IN'\n"
                 "The spool 'VORKEN.IN' cannot be given the rights of the one it replaces: it is kept as it was, and "
                 "its requests wait\n\n"));
  struct stat now;
  ASSERT_EQ(::stat("VORKEN.IN", &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0664u);
  EXPECT_EQ(now.st_uid, mailbox_uid);
  EXPECT_EQ(now.st_gid, shared_gid);
  EXPECT_EQ(read_file("VORKEN.IN"), request);
  EXPECT_FALSE(file_exists("VORKEN.IN (taken)"));
  EXPECT_FALSE(file_exists("VORKEN.IN (new)"));
  EXPECT_EQ(replies_in("VORKEN.OUT"), 0);
}

// A name beside the spool that only looks like one a run leaves (anyone who
// may write the spool's directory can make one) is never taken in: not
// followed where it is a link, not opened where it is a directory or FIFO,
// not folded in where it is not the inode its name claims. The run logs it,
// leaves it as it is, and answers the spool as usual.
TEST(PlantedNames, AreLoggedLeftAloneAndNeverTakenIn) {
  const std::string secret = "SP SRVCAL < THIEF\r\nsecret.txt\r\n/EX\r\n";
  struct Row {
    const char* name;
    void (*plant)(const char* name);
    bool (*still)(const struct stat& st);
  } rows[] = {
      {"VORKEN.IN (open 1 0)", [](const char* n) { ASSERT_EQ(::symlink("../SECRET", n), 0); },
       [](const struct stat& st) { return S_ISLNK(st.st_mode); }},
      {"VORKEN.IN (open 1 0)", [](const char* n) { ASSERT_EQ(::mkdir(n, 0755), 0); },
       [](const struct stat& st) { return S_ISDIR(st.st_mode); }},
      {"VORKEN.IN (open 1 0)", [](const char* n) { ASSERT_EQ(::mkfifo(n, 0644), 0); },
       [](const struct stat& st) { return S_ISFIFO(st.st_mode); }},
      // A regular file, but not the inode its name claims.
      {"VORKEN.IN (open 1 0)", [](const char* n) { write_file(n, read_file("../SECRET")); },
       [](const struct stat& st) { return S_ISREG(st.st_mode); }},
      {"VORKEN.IN (rest)", [](const char* n) { ASSERT_EQ(::symlink("../SECRET", n), 0); },
       [](const struct stat& st) { return S_ISLNK(st.st_mode); }},
      {"VORKEN.IN (taken) (joined)", [](const char* n) { ASSERT_EQ(::symlink("../SECRET", n), 0); },
       [](const struct stat& st) { return S_ISLNK(st.st_mode); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    write_file("SECRET", secret);
    fs::create_directories("srv");
    ASSERT_EQ(::chdir("srv"), 0);
    bbs();
    write_file("VORKEN.IN", request);
    row.plant(row.name);
    RunResult r = run_vorken(dir.path() + "/srv");
    EXPECT_EQ(r.status, 0) << without_reasons(read_file("VORKEN.LOG"));
    EXPECT_EQ(replies_in("VORKEN.OUT"), 1);
    EXPECT_EQ(read_file("VORKEN.OUT").find("THIEF"), std::string::npos);
    EXPECT_EQ(read_file("VORKEN.IN"), "");
    EXPECT_TRUE(log_has(" PELDRAN: WARNING: '" + std::string(row.name) +
                        "' is no file this server left there: it is left alone \r\n"));
    struct stat st;
    ASSERT_EQ(::lstat(row.name, &st), 0);
    EXPECT_TRUE(row.still(st));
    EXPECT_EQ(read_file("../SECRET"), secret);
    ASSERT_EQ(::chdir(".."), 0);
  }
}
