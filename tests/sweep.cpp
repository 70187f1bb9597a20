/*
 * Builds a small BBS directory in the current directory, runs the fault-injection binary on it as
 * a child process, and judges the reply file that the run leaves. The order is to lay the
 * directory out, run with a stop at operation k, append newer requests if wanted and run again,
 * then hand the reply file's text to read_replies. That compares it with whole_replies, built once
 * per process by an unstopped run in a scratch directory of its own. File names are relative, so a
 * caller must already stand in a directory of its own.
 */
#include "sweep.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/text_file.h"
#include "testing.h"

namespace sweep {
namespace fs = std::filesystem;
using namespace testing_support;

// Every request needs its own pair of send and title lines, because whole_replies files the
// replies under that pair and a second request with the same pair would overwrite the first.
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

// These ask for files already named in requests(), but from new callsigns, so their send lines and
// therefore their keys stay distinct.
const std::vector<Request>& newer_requests() {
  static const std::vector<Request> all = {
      {"SP W1SRV < NEW1\r\nreadme.txt\r\n/EX\r\n", "SP  NEW1  < W1SRV ", "File: README.TXT "},
      {"SP W1SRV < NEW2\r\nnosuch.txt\r\n/EX\r\n", "SP  NEW2  < W1SRV ", "File: NOSUCH.TXT "},
  };
  return all;
}

const Request& earlier_reply() {
  static const Request old{"", "SP  OLD1  < W1SRV ", "File: OLD.TXT "};
  return old;
}

namespace {
// The first two lines must match earlier_reply(): 20 bytes of send line and 16 of title line make
// the 36-byte key under which whole_replies looks this text up.
constexpr std::string_view earlier_reply_text = "SP  OLD1  < W1SRV \r\nFile: OLD.TXT \r\n\r\n/EX\r\n";
}

void lay_out_bbs(const std::string* spool, bool apart) {
  // The configuration file gets DOS paths with a backslash, while the files written further down
  // use a slash, as the host needs.
  const std::string work = apart ? std::string(work_apart_dir) + "\\VORKEN.TMP" : "VORKEN.TMP";
  const std::string reply = apart ? std::string(replies_apart_dir) + "\\VORKEN.OUT" : "VORKEN.OUT";
  // One entry to a line, in this order: spool, reply file, work copy, served directory, the
  // server's callsign.
  write_file("VORKEN.CFG", "VORKEN.IN\r\n" + reply + "\r\n" + work + "\r\nC:\\FILES\\\r\nW1SRV\r\n");
  // Because of this entry games/chess.txt leads to C:\BBS\GAMES, outside the served C:\FILES.
  write_file("VEXO.CFG", "GAMES C:\\BBS\\GAMES\\\r\nEND\r\n");
  write_file("VORKEN.LOG", "\r\n\r\n Request accepted on Mon Dec 21 09:00:00 2026\r\n");
  if (apart) fs::create_directories(work_apart_dir);
  if (apart) fs::create_directories(replies_apart_dir);
  write_file(apart ? std::string(work_apart_dir) + "/VORKEN.TMP" : "VORKEN.TMP",
             "SP W1SRV < OLD1\r\nold.txt\r\n/EX\r\n");
  write_file(apart ? std::string(replies_apart_dir) + "/VORKEN.OUT" : "VORKEN.OUT",
             std::string(earlier_reply_text) + "\x1a");
  fs::create_directories("C:/FILES/DOCS");
  fs::create_directories("C:/BBS/GAMES");
  write_file("C:/FILES/README.TXT", "Welcome to the W1SRV file server.\r\nSend a message titled with a name.\r\n");
  write_file("C:/FILES/DOCS/BANDPLAN.TXT", "2m: 144-148 MHz\r\n70cm: 420-450 MHz\r\n");
  std::string chess;
  // The size is tested before each line is added, so the file ends with the first whole line that
  // reaches the limit. The move numbers make the lines differ, so a block written in the wrong
  // place shows up in a byte comparison.
  for (int i = 0; chess.size() < dos::TextFile::buffer_size + 40000; ++i)
    chess += "Move " + std::to_string(i) + ": e2-e4 e7-e5\r\n";
  ASSERT_GT(chess.size(), dos::TextFile::buffer_size) << "a reply must take more than one write";
  write_file("C:/BBS/GAMES/CHESS.TXT", chess);
  std::string all;
  for (const Request& r : requests()) all += r.text;
  // A null spool selects requests(); a pointer to an empty string is taken as it is and gives an
  // empty spool.
  write_file("VORKEN.IN", spool != nullptr ? *spool : all);
  // The whole fixture has been quiet for a while, and the runs take anything
  // changed in the last ten minutes as still changing (run_faulty): each
  // directory looked up in without regard to case is listed once a run until
  // the run changes it, and the link table is read once, whatever the
  // machine's pace, so the run performs the same operations every time.
  const timespec an_hour_ago{std::time(nullptr) - 3600, 0};
  const timespec times[2] = {an_hour_ago, an_hour_ago};
  std::vector<std::string> laid{"."};
  // The iterator does not return the directory it starts in, hence the "." put in beforehand. This
  // step has to come last: writing or creating anything afterwards would give that file and its
  // directory a fresh time again.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(".")) laid.push_back(e.path().string());
  for (const std::string& path : laid)
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void append_newer_requests() {
  std::string more;
  for (const Request& r : newer_requests()) more += r.text;
  // O_APPEND puts the text behind whatever the stopped run left in the spool, and O_CREAT covers a
  // spool that is no longer there.
  int fd = ::open("VORKEN.IN", O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  // Syncing a file does not ensure that its directory entry is on disk, so a spool just created
  // needs the directory synced too.
  int dir = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::fsync(dir), 0);
  ::close(dir);
}

std::string contents_if_any(const std::string& name) { return file_exists(name) ? read_file(name) : std::string(); }

// The variables are set in the child between fork and exec, so the test process keeps its own
// environment and no setting leaks into the next run. The pending alarm survives the exec. The
// call returns once the child has ended.
Outcome run_faulty(long k, bool from_then_on, const std::string& count_file, Stop how, unsigned long seed,
                   const LocklessWriter* writer) {
  pid_t pid = start_quietly(VORKEN_FAULTY_BINARY, [&] {
    // Each way of stopping has its own variable holding k; Stop::fail is the last branch.
    const char* what = how == Stop::crash       ? "VORKEN_CRASH_AT"
                       : how == Stop::signal    ? "VORKEN_SIGNAL_AT"
                       : how == Stop::power_cut ? "VORKEN_POWER_CUT_AT"
                                                : "VORKEN_FAIL_AT";
    if (k > 0) ::setenv(what, std::to_string(k).c_str(), 1);
    if (seed != 0) ::setenv("VORKEN_POWER_CUT_SEED", std::to_string(seed).c_str(), 1);
    if (from_then_on) ::setenv("VORKEN_FAIL_FROM_THEN_ON", "1", 1);
    ::setenv("VORKEN_COUNT_FILE", count_file.c_str(), 1);
    if (writer != nullptr) {
      ::setenv("VORKEN_WRITER_FILE", "VORKEN.IN", 1);
      ::setenv("VORKEN_WRITER_TEXT", writer->text.c_str(), 1);
      ::setenv("VORKEN_WRITER_SPLIT", std::to_string(writer->split).c_str(), 1);
      ::setenv("VORKEN_WRITER_AT", std::to_string(writer->at).c_str(), 1);
      ::setenv("VORKEN_WRITER_THEN", std::to_string(writer->then).c_str(), 1);
      ::setenv("VORKEN_WRITER_WAIT_MS", "50", 1);
      ::setenv("VORKEN_COUNTED_WAITS", "1", 1);
    }
    // Longer than any run (the alarm below ends one at a minute), shorter
    // than the fixture's age: see lay_out_bbs.
    ::setenv("VORKEN_QUIET_MS", "600000", 1);
    // A run that waits for ever is a hang; the alarm ends it with a signal.
    ::alarm(60);
  });
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome o;
  // A normal end sets the status and leaves signal at 0; a run killed by a signal keeps status -1.
  // If the binary cannot be executed, start_quietly's child exits with 127, which shows up here as
  // the status.
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  return o;
}

long spool_read_operation() {
  // The order of the redirections matters: stderr is first pointed at the pipe, then stdout is
  // sent away. The other way round both would go to /dev/null and no trace would arrive.
  const std::string command =
      std::string("VORKEN_QUIET_MS=600000 VORKEN_TRACE=1 ") + VORKEN_FAULTY_BINARY + " 2>&1 >/dev/null </dev/null";
  FILE* trace = ::popen(command.c_str(), "r");
  if (trace == nullptr) return -1;
  long k = 0, read_at = -1;
  bool after_flags = false;
  char line[256];
  while (std::fgets(line, sizeof line, trace) != nullptr) {
    const std::string_view op(line);
    ++k;
    // Each setting of flags arms the search and the next read disarms it, so a later pair replaces
    // an earlier one. With flags at 1, read at 2, flags at 3, write at 4 and reads at 5 and 6,
    // read_at becomes 2, then 5, and the read at 6 is ignored.
    if (op.find(": set_status_flags") != std::string_view::npos) {
      after_flags = true;
    } else if (after_flags && op.find(": read\n") != std::string_view::npos) {
      read_at = k;
      after_flags = false;
    }
  }
  ::pclose(trace);
  return read_at;
}

long read_count(const std::string& count_file) {
  std::string text = contents_if_any(count_file);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

std::string temp_count_file() {
  // mkstemp fills in the X's in place and creates the file empty, so read_count gives -1 until a
  // run has written to it. The caller has to unlink it.
  std::string name = (fs::temp_directory_path() / "vorken-count-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  ::close(fd);
  return name;
}

namespace {

// Has the same form as the first two lines of a message, both line ends included, since
// whole_replies and read_replies cut their keys straight out of the text.
std::string key_of(const Request& r) { return r.send + "\r\n" + r.title + "\r\n"; }

// Every request's whole reply, from one run over all of them that nothing
// stopped, by its send and title lines.
const std::map<std::string, std::string>& whole_replies() {
  // The first call does the run, changing the current directory until ScratchDir goes out of
  // scope; later calls return the stored map.
  static const std::map<std::string, std::string> all = [] {
    std::map<std::string, std::string> replies;
    ScratchDir dir;
    std::string spool;
    for (const auto* list : {&requests(), &newer_requests()})
      for (const Request& r : *list) spool += r.text;
    lay_out_bbs(&spool);
    const std::string count_file = temp_count_file();
    EXPECT_EQ(run_faulty(0, false, count_file).status, 0);
    ::unlink(count_file.c_str());
    const std::string out = read_file("VORKEN.OUT");
    for (std::size_t at = 0; at < out.size();) {
      // The match begins at the line end of the message before, so adding 2 lands on the "S". The
      // earlier reply is 43 bytes long: the match is at 41 and the next message starts at 43.
      std::size_t next = out.find("\r\nSP  ", at);
      next = next == std::string::npos ? out.size() : next + 2;
      std::string message = out.substr(at, next - at);
      std::size_t title_end = message.find("\r\n", message.find("\r\n") + 2) + 2;
      replies[message.substr(0, title_end)] = message;
      at = next;
    }
    // The 1 is the earlier reply: 4 requests, 2 newer ones and it make 7 entries.
    EXPECT_EQ(replies.size(), requests().size() + newer_requests().size() + 1) << "each reply must differ";
    // lay_out_bbs put a Ctrl-Z behind this reply, so equality also shows that the run removed it
    // before adding its own.
    EXPECT_EQ(replies[key_of(earlier_reply())], earlier_reply_text);
    return replies;
  }();
  return all;
}

}  // namespace

Replies read_replies(std::string_view text) {
  const std::map<std::string, std::string>& whole = whole_replies();
  Replies found;
  // A Ctrl-Z at the very end is a DOS program's end mark, not a reply.
  while (!text.empty() && text.back() == '\x1a') text.remove_suffix(1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t send_end = text.find("\r\n", at);
    std::size_t title_end = send_end == std::string_view::npos ? send_end : text.find("\r\n", send_end + 2);
    if (title_end != std::string_view::npos) {
      auto it = whole.find(std::string(text.substr(at, title_end + 2 - at)));
      // substr stops at the end of the text, so a reply cut off there compares unequal instead of
      // reading too far.
      if (it != whole.end() && text.substr(at, it->second.size()) == it->second) {
        ++found.whole[it->first];
        at += it->second.size();
        continue;
      }
      std::size_t next = text.find("\r\nSP  ", at);
      std::size_t end = text.find("\r\n/EX\r\n", at);
      // The end line counts only if it comes before the next send line; otherwise it belongs to a
      // later message and this one has lost its end.
      if (it != whole.end() && end != std::string_view::npos && (next == std::string_view::npos || end < next)) {
        ++found.short_of_text[it->first];
        ++found.torn;
        at = end + 7;
        continue;
      }
    }
    // Anything else counts as one torn message, and reading resumes at the next send line that
    // starts a line. A message run into the middle of another's line is therefore counted together
    // with it.
    ++found.torn;
    std::size_t next = text.find("\r\nSP  ", at);
    at = next == std::string_view::npos ? text.size() : next + 2;
  }
  return found;
}

// A result above 1 means that the request was answered more than once.
int times_answered(const Replies& replies, const Request& r) {
  auto it = replies.whole.find(key_of(r));
  return it == replies.whole.end() ? 0 : it->second;
}

int times_answered_if_short(const Replies& replies, const Request& r) {
  auto it = replies.short_of_text.find(key_of(r));
  return times_answered(replies, r) + (it == replies.short_of_text.end() ? 0 : it->second);
}

}  // namespace sweep
