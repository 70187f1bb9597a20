// Helpers for tests: a fresh scratch directory per test, byte-exact fixture
// files, and running the real vorken binary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory that the test
// works in; the process's current directory moves there for the test's life
// and back afterwards, and the directory is removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  std::string previous_;
};

// Files named relative to the current directory.
void write_file(const std::string& name, std::string_view bytes);
std::string read_file(const std::string& name);  // the bytes; fails the test when missing
bool file_exists(const std::string& name);
void make_read_only(const std::string& name);

// What a run of the binary left behind.
struct RunResult {
  int status = -1;  // exit status, or -1 when the binary did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// The suite's short lock waits (see HACKING.md): a run that meets a lock the
// test holds gives up after this instead of the production wait.
inline constexpr const char* short_waits = "VORKEN_TEST_WAIT_MS=300";

// Runs the vorken binary in `dir` with the short lock waits and the given
// extra environment entries ("NAME=VALUE", which may set the waits
// otherwise) and arguments; standard input is empty.
RunResult run_vorken(const std::string& dir, const std::vector<std::string>& env = {},
                     const std::vector<std::string>& args = {});

// libfaketime's library, "" where the package faketime is not installed.
std::string faketime_library();
// The environment of a run whose clock starts at `faketime` (libfaketime's
// "@YYYY-MM-DD HH:MM:SS") in UTC; without libfaketime, UTC alone.
std::vector<std::string> clock_env(std::string_view faketime = "@1993-06-02 18:04:09");

// The banner every run prints first.
std::string banner();

// Turns "a\nb\n" into "a\r\nb\r\n": the way DOS files hold their lines.
std::string crlf(std::string_view text);

// ---- Processes beside the test ----------------------------------------------

// Starts `binary` in a child process in the current directory, with /dev/null
// as its standard streams; `in_child` runs in the child first (to set its
// environment). The caller waits for the child.
pid_t start_quietly(const char* binary, const std::function<void()>& in_child = {});

// A child process that plays the BBS appending to the spool, and the pipe
// through which it reports how many requests it appended.
struct Appender {
  pid_t pid = -1;
  int report = -1;  // the pipe's reading end
};

// Starts `append` in a child process, given the pipe's writing end; it ends
// the child itself. Fails the test when the child cannot be started.
void start_appender(void (*append)(int report), Appender& bbs);

// The count the appender wrote before it ended, -1 when none came; closes the
// pipe.
int appended_count(Appender& bbs);

// ---- Expected bytes ----------------------------------------------------------

// Upper-cased the DOS way: a-z only.
std::string upper(std::string_view text);

// The reply messages as the reply file holds them (CR LF line ends), for a
// server whose callsign is `callsign` (SRVCAL: the one most tests configure).
// `name` is the requested name as delivered; the title is its upper case.
// `stored` is a served file's text as the reply file holds it.
std::string reply_head(std::string_view sender, std::string_view route, std::string_view name,
                       std::string_view callsign = "SRVCAL");
std::string file_reply(std::string_view sender, std::string_view route, std::string_view name, std::string_view stored,
                       std::string_view callsign = "SRVCAL");
std::string apology(std::string_view sender, std::string_view route, std::string_view name,
                    std::string_view callsign = "SRVCAL");

// A fatal stop's run-log lines as written (LF line ends; crlf() gives the
// stored form): "can't open" with the name, and the reason.
std::string cant_open(std::string_view name);
std::string must_exist(std::string_view name);
std::string full_or_read_only(std::string_view name);
std::string set_read_only(std::string_view name);

// The text without the lines that say why a run stopped ("PELDRAN: REASON:
// ..." in the run log, "VORKEN: REASON: ..." on the standard error stream),
// and those lines alone, their line ends as they stand.
std::string without_reasons(const std::string& text);
std::string reasons(const std::string& text);

// ---- Failing the k-th file operation -------------------------------------------

// The unit tests' fault loop. For k = 1, 2, ... runs `act` with the k-th file
// operation it performs failing (with from_then_on, every later one too), then
// `check(k, met)`, where `met` says that the call reached the fault. It ends
// after the first k the call no longer reaches: that last call ran unfaulted.
void for_each_failing_operation(bool from_then_on, const std::function<void()>& act,
                                const std::function<void(long k, bool met)>& check);

}  // namespace testing_support
