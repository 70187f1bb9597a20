/*
 * Gives the tests their surroundings: a scratch directory to work in, helpers for files and child
 * processes, the exact texts the server is expected to produce, and a loop that fails one
 * operation after another. ScratchDir changes the current directory of the whole process, and the
 * file helpers take names relative to it. The run helpers fork and set up the child before the
 * exec, so redirections and environment changes do not touch the test process. The text builders
 * are layered, so a change to reply_head or cant_open reaches every text built on it.
 */
#include "testing.h"

#include "dos/names.h"
#include "dos/sys.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace fs = std::filesystem;

// Scratch directories must be destroyed in the reverse order of their making, because each one
// returns to the directory that was current when it was made.
ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorken-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = fs::current_path().string();
  fs::current_path(path_);
  // Relative names mean other files after a change of directory, so this call follows the change
  // both here and in the destructor.
  dos::forget_spellings();
}

// Uses the error_code overloads so that a failed clean-up does not throw out of a destructor. The
// process leaves the directory before it is deleted. Each entry gets its permissions before the
// iterator moves on, so a directory is opened up before it is entered; symbolic links are skipped
// because the change would reach their targets.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
  dos::forget_spellings();
  // Read-only files and directories must not keep their scratch directory alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Replaces an existing file, but the directory must already exist. A failed ASSERT_TRUE returns
// from this helper only, and the calling test goes on.
void write_file(const std::string& name, std::string_view bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << name;
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file is recorded as a test failure and gives an empty string; use file_exists first
// where absence is allowed.
std::string read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing file " << name;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool file_exists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

void make_read_only(const std::string& name) { ASSERT_EQ(::chmod(name.c_str(), 0444), 0) << name; }

namespace {

std::string slurp(int fd) {
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

// Runs the server to its end in dir and collects its exit status and both output streams. The
// streams go to files rather than pipes, so a run with much output cannot block while the parent
// waits for it.
RunResult run_vorken(const std::string& dir, const std::vector<std::string>& env,
                     const std::vector<std::string>& args) {
  RunResult r;
  // The captured output lives outside the run's directory, which stays as the run left it.
  std::string out_name = (fs::temp_directory_path() / "vorken-out-XXXXXX").string();
  std::string err_name = (fs::temp_directory_path() / "vorken-err-XXXXXX").string();
  ::close(::mkstemp(out_name.data()));
  ::close(::mkstemp(err_name.data()));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child changes directory. Its failures end in _exit, which skips the exit handlers
    // and stdio buffers copied from the test process, and 127 marks a run that never started.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::putenv(const_cast<char*>(short_waits));
    // Set after short_waits, so an entry in env for the same variable wins. putenv keeps the
    // pointer it is given, which is fine here because the strings live until the exec.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(VORKEN_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VORKEN_BINARY, argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A run ended by a signal leaves status at the value RunResult starts with.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  int fd = ::open(out_name.c_str(), O_RDONLY);
  r.out = slurp(fd);
  ::close(fd);
  fd = ::open(err_name.c_str(), O_RDONLY);
  r.err = slurp(fd);
  ::close(fd);
  ::unlink(out_name.c_str());
  ::unlink(err_name.c_str());
  return r;
}

// Returns without waiting, so the caller must reap the process, as run_faulty does. in_child runs
// after the redirections and just before the exec, which makes it the place for environment
// variables and alarms; it may be empty.
pid_t start_quietly(const char* binary, const std::function<void()>& in_child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (in_child) in_child();
    ::execl(binary, binary, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void start_appender(void (*append)(int report), Appender& bbs) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  bbs.pid = ::fork();
  ASSERT_GE(bbs.pid, 0);
  if (bbs.pid == 0) {
    ::close(report[0]);
    append(report[1]);
    ::_exit(127);  // an appender ends the child itself; this one did not
  }
  ::close(report[1]);
  // The parent has closed its copy of the write end, so if the child dies without reporting,
  // appended_count sees the end of the pipe instead of waiting for ever.
  bbs.report = report[0];
}

// Blocks until the child reports or ends; -1 means that no complete report came. It closes the
// pipe, so it can be called once for each start_appender, and it leaves the child for the caller
// to reap.
int appended_count(Appender& bbs) {
  int appended = -1;
  if (::read(bbs.report, &appended, sizeof appended) != static_cast<ssize_t>(sizeof appended)) appended = -1;
  ::close(bbs.report);
  bbs.report = -1;
  return appended;
}

std::string banner() {
  return "\nZELMOT -  PACKET Quorvex (VORKEN) Server  -  Version 1.00\n"
         "Copyright (C) 2026 the VORKEN developers. Released 2026-12-21.\n\n";
}

// Expects bare newlines: "a\nb" becomes "a\r\nb", but text that already has "\r\n" would get a
// second carriage return.
std::string crlf(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

// Changes the ASCII letters alone, whatever the locale, and leaves all other bytes as they are.
std::string upper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// route brings its own "@". Sender K7ABC with route "@ K7BBS" gives "SP  K7ABC @ K7BBS < W1SRV ",
// and an empty route leaves two spaces before the "<".
std::string reply_head(std::string_view sender, std::string_view route, std::string_view name,
                       std::string_view callsign) {
  const std::string title = upper(name), server(callsign);
  return crlf("SP  " + std::string(sender) + " " + std::string(route) + " < " + server + " \nFile: " + title +
              " \nProduced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\nFile: " + title + " from the " +
              server + " BBS\n");
}

// The stored bytes are added outside crlf, since a served file must come back unchanged with
// whatever line ends it has.
std::string file_reply(std::string_view sender, std::string_view route, std::string_view name, std::string_view stored,
                       std::string_view callsign) {
  return reply_head(sender, route, name, callsign) + "\r\n" + std::string(stored) + "\r\n/EX\r\n";
}

std::string apology(std::string_view sender, std::string_view route, std::string_view name, std::string_view callsign) {
  return reply_head(sender, route, name, callsign) +
         crlf("\n \n Sorry the server could not process your request \n for the file: " + upper(name) +
              " \n\n Please be sure to check the spelling and path of your \n"
              " request, as the server could not find this file. \n Thank you... \n \n\n/EX\n");
}

std::string cant_open(std::string_view name) {
  return "PELDRAN: FATAL ERROR: can't open '" + std::string(name) + "'\n";
}

std::string must_exist(std::string_view name) {
  return cant_open(name) + "This file MUST exist for the VORKEN Server to function\n\n";
}

std::string full_or_read_only(std::string_view name) {
  return cant_open(name) + "Disk is probably FULL, or file '" + std::string(name) + "' is READ-ONLY\n\n";
}

std::string set_read_only(std::string_view name) {
  return cant_open(name) + "The file '" + std::string(name) + "' is set to READ-ONLY\n\n";
}

namespace {
bool is_reason(std::string_view line) {
  // rfind with position 0 can match only at the start of the line, so a prefix further along does
  // not count.
  return line.rfind("PELDRAN: REASON: ", 0) == 0 || line.rfind("VORKEN: REASON: ", 0) == 0;
}

// The line that dates a fatal stop, left out of both.
bool is_stop_date(std::string_view line) { return line.rfind("PELDRAN: the run ended with status ", 0) == 0; }

// Each line keeps its newline, and a last line without one is kept too. From "A\nPELDRAN: REASON:
// x\nB", reason false gives "A\nB" and reason true gives the middle line.
std::string keep_lines(const std::string& text, bool reason) {
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    if (is_reason(line) == reason && !is_stop_date(line)) kept += line;
    at = end;
  }
  return kept;
}
}  // namespace

std::string without_reasons(const std::string& text) { return keep_lines(text, false); }
std::string reasons(const std::string& text) { return keep_lines(text, true); }

// act must be repeatable, as it runs once for each k. If it always does 3 operations, k from 1 to
// 3 meet the fault, and k = 4 does not; check still sees that last clean pass, with met false,
// before the loop ends.
void for_each_failing_operation(bool from_then_on, const std::function<void()>& act,
                                const std::function<void(long k, bool met)>& check) {
  for (long k = 1;; ++k) {
    // Counted from here on, whatever the tests before left on the counter.
    dos::sys::inject_fault(0, false);
    const long before = dos::sys::operations_done();
    // The fault is set relative to the counter: with 10 operations done and k = 2 it falls on the
    // 12th.
    dos::sys::inject_fault(before + k, from_then_on);
    act();
    const bool met = dos::sys::operations_done() - before >= k;
    // Switched off before check runs, so the operations that check itself performs do not fail.
    dos::sys::inject_fault(0, false);
    check(k, met);
    if (!met) return;
  }
}

std::string faketime_library() {
  for (const char* pattern : {"/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                              "/usr/lib64/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"}) {
    glob_t found{};
    bool hit = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    // Copied before globfree releases the list. The first pattern with a match decides, and an
    // empty string means that no library was found.
    std::string path = hit ? found.gl_pathv[0] : "";
    ::globfree(&found);
    if (hit) return path;
  }
  return "";
}

// Gives the environment for a run under a set clock. Without the library only the time zone is
// fixed, and the run sees the real time.
std::vector<std::string> clock_env(std::string_view faketime) {
  static const std::string library = faketime_library();
  if (library.empty()) return {"TZ=UTC"};
  // A sanitizer build's runtime insists on coming first among the loaded
  // libraries; the preloaded clock comes first here, which is harmless.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and the new one is added behind a colon: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0". Unset or empty options get no colon.
  std::string asan_options = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                             (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0";
  return {"LD_PRELOAD=" + library, "FAKETIME=" + std::string(faketime), "TZ=UTC", asan_options};
}

}  // namespace testing_support
