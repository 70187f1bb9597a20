// End to end: whole runs of the server over a spool of requests, with the
// reply file and the run log compared byte for byte. Every test builds its
// BBS directory afresh: VORKEN.CFG, the link table, the served files under
// drive C: (the entry "C:" of the run's directory) and the spool.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <glob.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dos/text_file.h"
#include "testing.h"

namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// ---- The clock ----------------------------------------------------------------

// The run's single reading of the clock, fixed with libfaketime when present.
constexpr std::string_view stamp = "Wed Jun 02 18:04:09 1993";

// Without libfaketime the run's own time shows; every test but the worked run
// log compares the log with the time stamp text put back to the fixed one.
std::string fixed_stamps(std::string log) {
  constexpr std::string_view marker = " Request accepted on ";
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
    if (at + marker.size() + stamp.size() <= log.size()) log.replace(at + marker.size(), stamp.size(), stamp);
  return log;
}

// ---- The BBS directory ----------------------------------------------------------

void make_dirs(const std::string& path) { fs::create_directories(path); }

void configure(std::string_view base, std::string_view spool = "VORKEN.IN", std::string_view reply = "VORKEN.OUT",
               std::string_view work = "VORKEN.TMP") {
  write_file("VORKEN.CFG", std::string(spool) + "\r\n" + std::string(reply) + "\r\n" + std::string(work) + "\r\n" +
                               std::string(base) + "\r\nSRVCAL\r\n");
}

// The usual layout: base directory C:\FILES\ and a link table that lists
// nothing the tests request.
void standard_bbs() {
  make_dirs("C:/FILES");
  make_dirs("C:/GAMES");
  configure("C:\\FILES\\");
  write_file("VEXO.CFG", "GAMES C:\\GAMES\\\r\nEND\r\n");
}

// A request as the BBS spools it; an empty bbs leaves out the R: line.
std::string request(std::string_view sender, std::string_view name, std::string_view bbs = "HOME.BBS") {
  std::string r = "SP SRVCAL < " + std::string(sender) + "\n" + std::string(name) + "\n";
  if (!bbs.empty()) r += "R:930602/1804Z @:" + std::string(bbs) + " [Home] #:101\n";
  r += "\nPlease send it\n73\n/EX\n";
  return crlf(r);
}

// A run keeps its file operations bounded: a run that would copy an endless
// device or its own growing reply file is stopped by the size limit instead of
// filling the disk.
RunResult serve(const std::string& spool, const std::string& spool_name = "VORKEN.IN",
                const std::vector<std::string>& env = clock_env()) {
  write_file(spool_name, spool);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = std::min<rlim_t>(old.rlim_max, 8u << 20);
  ::setrlimit(RLIMIT_FSIZE, &limited);
  RunResult r = run_vorken(fs::current_path().string(), env);
  ::setrlimit(RLIMIT_FSIZE, &old);
  return r;
}

// ---- Expected bytes ---------------------------------------------------------------

// The replies' bytes come from testing.h; the run log's lines are built here.

std::string logged_request(std::string_view sender, std::string_view route, std::string_view name) {
  return "\r\n\r\n Request accepted on " + std::string(stamp) + "\r\n " + std::string(sender) + " " +
         std::string(route) + " wants file: " + std::string(name) + " \r\n";
}

std::string logged_served(std::string_view name, std::size_t bytes) {
  return " File: " + std::string(name) + " sucessfully processed " + std::to_string(bytes) + " bytes \r\n";
}

// The apology's line and the one that says why; by default the file is
// missing, looked for under the base directory C:\FILES\ (or where a link
// already led the name) at its host path.
std::string logged_cant_open(std::string_view name, std::string why = {}) {
  if (why.empty()) {
    std::string host = name.find(':') == std::string_view::npos ? "C:/FILES/" + std::string(name) : std::string(name);
    for (char& c : host)
      if (c == '\\') c = '/';
    why = "no such file: '" + host + "'";
  }
  return " PELDRAN: ERROR: can't open '" + std::string(name) + "'\r\n PELDRAN: REASON: " + why + "\r\n";
}

const std::string logged_no_table =
    "VEXO: WARNING: Can't open 'VEXO.CFG'\r\nThe file 'VEXO.CFG' MUST exist for VIRTUAL VEXO to function\r\n\r\n";
const std::string logged_done = " All files have been processed \r\n\r\n";
const std::string console_done = " All files have been processed \n\n";

std::string run_log() { return fixed_stamps(without_reasons(read_file("VORKEN.LOG"))); }

// ---- The worked examples -----------------------------------------------------------

TEST(RequestLoop, WorkedRunLogOfTwoRequests) {
  if (faketime_library().empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", std::string(810, 'r') + "\r\n");
  write_file("VORKEN.LOG", "earlier run\r\n");
  RunResult r = serve(request("SENDER", "readme.txt", "HOME.BBS") + request("OTHER", "nofile.txt", "FAR.BBS"));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + " All files have been processed \n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")),
            "earlier run\r\n"
            "\r\n"
            "\r\n"
            " Request accepted on Wed Jun 02 18:04:09 1993\r\n"
            " SENDER @ HOME.BBS wants file: readme.txt \r\n"
            " File: readme.txt sucessfully processed 812 bytes \r\n"
            "\r\n"
            "\r\n"
            " Request accepted on Wed Jun 02 18:04:09 1993\r\n"
            " OTHER @ FAR.BBS wants file: nofile.txt \r\n"
            " PELDRAN: ERROR: can't open 'nofile.txt'\r\n"
            " PELDRAN: REASON: no such file: 'C:/FILES/nofile.txt'\r\n"
            " All files have been processed \r\n"
            "\r\n")
      << "the clock was not fixed by libfaketime, or the log is wrong";
}

// The clock is read once per run: here every reading of it moves the fake
// clock on by an hour, so a second reading would show in the next request.
TEST(RequestLoop, EveryRequestOfARunCarriesTheSameTimeStamp) {
  if (faketime_library().empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\n");
  RunResult r = serve(request("A", "readme.txt") + request("B", "nofile.txt") + request("C", "readme.txt"), "VORKEN.IN",
                      clock_env("@1993-06-02 18:04:09 i3600"));
  EXPECT_EQ(r.status, 0);
  std::string log = without_reasons(read_file("VORKEN.LOG"));
  std::vector<std::string> stamps;
  constexpr std::string_view marker = " Request accepted on ";
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
    stamps.push_back(log.substr(at + marker.size(), log.find('\r', at) - at - marker.size()));
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[1], stamps[0]);
  EXPECT_EQ(stamps[2], stamps[0]);
  EXPECT_EQ(stamps[0].substr(0, 11), "Wed Jun 02 ");
}

const std::string worked_file_reply =
    "SP  SENDER @ HOME.BBS < SRVCAL \r\n"
    "File: README.TXT \r\n"
    "Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\r\n"
    "File: README.TXT from the SRVCAL BBS\r\n"
    "\r\n"
    "Hello\r\n"
    "World\r\n"
    "\r\n"
    "/EX\r\n";

const std::string worked_apology =
    "SP  OTHER @ FAR.BBS < SRVCAL \r\n"
    "File: NOFILE.TXT \r\n"
    "Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\r\n"
    "File: NOFILE.TXT from the SRVCAL BBS\r\n"
    "\r\n"
    " \r\n"
    " Sorry the server could not process your request \r\n"
    " for the file: NOFILE.TXT \r\n"
    "\r\n"
    " Please be sure to check the spelling and path of your \r\n"
    " request, as the server could not find this file. \r\n"
    " Thank you... \r\n"
    " \r\n"
    "\r\n"
    "/EX\r\n";

TEST(ReplyMessages, WorkedRepliesAloneAndBackToBack) {
  const std::string served = request("SENDER", "readme.txt", "HOME.BBS");
  const std::string missing = request("OTHER", "nofile.txt", "FAR.BBS");
  struct Row {
    const char* what;
    std::string spool, reply;
  } rows[] = {
      {"file reply", served, worked_file_reply},
      {"apology", missing, worked_apology},
      {"both in one run", served + missing, worked_file_reply + worked_apology},
      {"apology first", missing + served, worked_apology + worked_file_reply},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    standard_bbs();
    write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
    RunResult r = serve(row.spool);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), row.reply);
  }
}

TEST(ReplyMessages, NextRunAppendsRightAfterTheLastReply) {
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
  ASSERT_EQ(serve(request("SENDER", "readme.txt", "HOME.BBS")).status, 0);
  ASSERT_EQ(serve(request("OTHER", "nofile.txt", "FAR.BBS")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), worked_file_reply + worked_apology);
}

// ---- The text of a served file -------------------------------------------------------

struct TextRow {
  const char* what;
  std::string on_disk;  // the served file's bytes
  std::string stored;   // its text as the reply holds it
};

void expect_served(const TextRow& row) {
  SCOPED_TRACE(row.what);
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/text.txt", row.on_disk);
  RunResult r = serve(request("SENDER", "text.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", "text.txt", row.stored));
  // The count is the file's length on disk, whatever the reply got of it.
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "text.txt") +
                           logged_served("text.txt", row.on_disk.size()) + logged_done);
}

TEST(ReplyMessages, FileTextUnderTheTextFileRule) {
  std::string seventy_k;
  for (int i = 0; i < 1000; ++i) seventy_k += std::string(68, static_cast<char>('A' + i % 26)) + "\r\n";
  const std::string long_line(2 * dos::TextFile::buffer_size + 1000, 'q');
  const TextRow rows[] = {
      {"empty file: two empty lines, then /EX", "", ""},
      {"14 bytes on disk for 12 characters", "Hello\r\nWorld\r\n", "Hello\r\nWorld\r\n"},
      {"line feeds alone: 12 bytes counted, CR LF in the reply", "Hello\nWorld\n", "Hello\r\nWorld\r\n"},
      {"no final line end: /EX on the next line", "Hello\r\nWorld", "Hello\r\nWorld"},
      {"Ctrl-Z in the middle ends the text, the count covers it all", "Hello\r\n\x1AWorld\r\n", "Hello\r\n"},
      {"Ctrl-Z inside a line", "Hel\x1Alo\r\n", "Hel"},
      {"bare carriage returns are dropped, the lines run together", "Hello\rWorld\r", "HelloWorld"},
      {"bytes above 127 and zero bytes are copied", std::string("caf\xE9 \x00\xFF\x80!\r\n", 11),
       std::string("caf\xE9 \x00\xFF\x80!\r\n", 11)},
      {"70000 bytes", seventy_k, seventy_k},
      {"one line longer than two copy blocks", long_line, long_line},
  };
  ASSERT_GT(long_line.size(), 2 * dos::TextFile::buffer_size);
  for (const TextRow& row : rows) expect_served(row);
}

// A line that begins with /EX or /AB would end or throw away the reply in the
// BBS's import; it goes out with a blank in front. Nothing else changes.
TEST(ReplyMessages, EndAndAbortLinesOfTheTextAreStuffed) {
  const TextRow rows[] = {
      {"/EX", "Hi\r\n/EX\r\nSP  EVIL @ FAR.BBS < SRVCAL \r\nforged\r\n",
       "Hi\r\n /EX\r\nSP  EVIL @ FAR.BBS < SRVCAL \r\nforged\r\n"},
      {"/ex", "/ex\r\n", " /ex\r\n"},
      {"/Ex at the very start, no line end", "/Ex", " /Ex"},
      {"/EXIT now", "a\r\n/EXIT now\r\nb\r\n", "a\r\n /EXIT now\r\nb\r\n"},
      {"/ABOUT this file", "/ABOUT this file\r\n", " /ABOUT this file\r\n"},
      {"/ab and /aB", "/ab\r\n/aB\r\n", " /ab\r\n /aB\r\n"},
      {"one after another", "/EX\r\n/AB\r\n/EX\r\n", " /EX\r\n /AB\r\n /EX\r\n"},
      {"after an empty line", "x\r\n\r\n/EX\r\n", "x\r\n\r\n /EX\r\n"},
      {"after a line feed alone", "x\n/EX\n", "x\r\n /EX\r\n"},
      {"a dropped CR inside the marker still makes one", "/\rEX\r\n", " /EX\r\n"},
      {"a bare CR does not start a line", "a\r/EX\r\n", "a/EX\r\n"},
      {"blank in front: unchanged", " /EX\r\n", " /EX\r\n"},
      {"not in the first column: unchanged", "x/EX\r\n", "x/EX\r\n"},
      {"tab in front: unchanged", "\t/AB\r\n", "\t/AB\r\n"},
      {"too short to be a marker", "/E\r\n/A\r\n/\r\n", "/E\r\n/A\r\n/\r\n"},
      {"other slash lines", "/EY\r\n/AX\r\n/XE\r\n//EX\r\n", "/EY\r\n/AX\r\n/XE\r\n//EX\r\n"},
      {"/E at the end of the file", "text\r\n/E", "text\r\n/E"},
      {"behind a Ctrl-Z nothing is sent", "ok\r\n\x1A/EX\r\n", "ok\r\n"},
  };
  for (const TextRow& row : rows) expect_served(row);
}

// The text is copied a read buffer at a time; a marker that the buffer's
// edge cuts must be found all the same. `at` is the marker's offset in the
// file on disk, where the buffer's edges are, with LF or CR LF line ends.
TEST(ReplyMessages, MarkersAtTheCopyBlockBoundary) {
  // `length` bytes on disk of ordinary lines ending in `end`.
  auto filler = [](std::size_t length, const std::string& end) {
    std::string text;
    while (text.size() + 64 + end.size() + 3 <= length) text += std::string(63, 'a') + end;
    return text + std::string(length - text.size() - end.size(), 'b') + end;
  };
  auto without_cr = [](std::string text) {
    std::erase(text, '\r');
    return text;
  };
  constexpr std::size_t block = dos::TextFile::buffer_size;
  struct Row {
    std::size_t at;
    std::string line;
    bool stuffed;
  } rows[] = {
      {block - 3, "/EX", true},  {block - 2, "/EX", true},       {block - 1, "/ex", true}, {block, "/EX", true},
      {block + 1, "/AB", true},  {2 * block - 2, "/EXIT", true}, {2 * block, "/aB", true}, {block - 1, "/EY", false},
      {block - 2, "/AX", false}, {block - 1, "/E", false},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.at % block <= 1 || row.at % block >= block - 3) << row.at << " is not at a block's edge";
    for (const std::string end : {"\n", "\r\n"}) {
      const std::string before = filler(row.at, end);
      std::string sent = without_cr(before) + (row.stuffed ? " " : "") + row.line + "\nmore text\n";
      TextRow served{"", before + row.line + end + "more text" + end, crlf(sent)};
      std::string what = "offset " + std::to_string(row.at) + " " + row.line + (end.size() == 2 ? " CR LF" : " LF");
      served.what = what.c_str();
      expect_served(served);
    }
  }
  // A marker in the file's last characters, cut by the edge, and nothing after.
  const std::string before = filler(block - 1, "\n");
  expect_served({"marker at the end of the file", before + "/EX", crlf(before + " /EX")});
}

// ---- Names and paths ------------------------------------------------------------------

TEST(RequestLoop, BaseDirectoryIsPutInFrontAsItStands) {
  ScratchDir dir;
  make_dirs("C:/FILES");
  configure("C:\\FILES");
  write_file("VEXO.CFG", "END\r\n");
  write_file("C:/FILESreadme.txt", "joined\r\n");
  write_file("C:/FILES/readme.txt", "under the directory\r\n");
  RunResult r = serve(request("SENDER", "readme.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", "readme.txt", "joined\r\n"));
  EXPECT_EQ(run_log(),
            logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_served("readme.txt", 8) + logged_done);
}

// The title is in capitals; the log lines and the path opened keep the case
// of the request (the exact spelling is taken first when it exists).
TEST(RequestLoop, TitleUpperCasedLogAndPathKeepTheCase) {
  ScratchDir dir;
  standard_bbs();
  make_dirs("C:/FILES/Docs");
  make_dirs("C:/FILES/DOCS");
  write_file("C:/FILES/Docs/ReadMe-2.txt", "as requested\r\n");
  write_file("C:/FILES/DOCS/README-2.TXT", "upper-cased\r\n");
  write_file("C:/FILES/caf\xE9.txt", "bytes above 127 stay as they are\r\n");
  RunResult r = serve(request("SENDER", "Docs/ReadMe-2.txt") + request("SENDER", "caf\xE9.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"),
            file_reply("SENDER", "@ HOME.BBS", "DOCS\\README-2.TXT", "as requested\r\n") +
                file_reply("SENDER", "@ HOME.BBS", "CAF\xE9.TXT", "bytes above 127 stay as they are\r\n"));
  EXPECT_TRUE(read_file("VORKEN.OUT").starts_with("SP  SENDER @ HOME.BBS < SRVCAL \r\nFile: DOCS\\README-2.TXT \r\n"));
  EXPECT_EQ(run_log(),
            logged_request("SENDER", "@ HOME.BBS", "Docs\\ReadMe-2.txt") + logged_served("Docs\\ReadMe-2.txt", 14) +
                logged_request("SENDER", "@ HOME.BBS", "caf\xE9.txt") + logged_served("caf\xE9.txt", 34) + logged_done);
}

TEST(RequestLoop, LinkedNameLogsRequestedAndRewrittenNames) {
  ScratchDir dir;
  standard_bbs();
  write_file("VEXO.CFG", "GAMES C:\\ARCADE\\\r\nEND\r\n");
  make_dirs("C:/ARCADE");
  write_file("C:/ARCADE/chess.txt", "e2-e4\r\n");
  make_dirs("C:/FILES/games");
  write_file("C:/FILES/games/chess.txt", "under the base directory\r\n");
  RunResult r = serve(request("SENDER", "games/chess.txt") + request("OTHER", "Games\\none.txt", "FAR.BBS"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", "games\\chess.txt", "e2-e4\r\n") +
                                         apology("OTHER", "@ FAR.BBS", "Games\\none.txt"));
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "games\\chess.txt") +
                           logged_served("C:\\ARCADE\\chess.txt", 7) +
                           logged_request("OTHER", "@ FAR.BBS", "Games\\none.txt") +
                           logged_cant_open("C:\\ARCADE\\none.txt") + logged_done);
}

// Neither a link's long target nor a long base directory in front of a long
// name is cut: the file opens, and the log shows the whole name.
TEST(RequestLoop, LongPathsAreNeverCut) {
  std::string deep = "C:";
  for (int i = 0; i < 8; ++i) deep += "\\directory-of-the-sysop-level-" + std::to_string(i);
  deep += "\\";
  std::string deep_host = deep;
  for (char& c : deep_host)
    if (c == '\\') c = '/';
  const std::string base = "C:\\" + std::string(36, 'd') + "\\";  // 40 characters
  const std::string name = std::string(45, 'n') + ".txt";         // 49 characters
  ASSERT_EQ(base.size(), 40u);

  ScratchDir dir;
  make_dirs(deep_host);
  make_dirs("C:/" + std::string(36, 'd'));
  configure(base);
  write_file("VEXO.CFG", "DEEP " + deep + "\r\nEND\r\n");
  write_file(deep_host + "far.txt", "deep down\r\n");
  write_file("C:/" + std::string(36, 'd') + "/" + name, "long name\r\n");
  RunResult r = serve(request("SENDER", "deep\\far.txt") + request("SENDER", name));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", "deep\\far.txt", "deep down\r\n") +
                                         file_reply("SENDER", "@ HOME.BBS", name, "long name\r\n"));
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "deep\\far.txt") + logged_served(deep + "far.txt", 11) +
                           logged_request("SENDER", "@ HOME.BBS", name) + logged_served(name, 11) + logged_done);
}

// A deleted link table must not open the server's own directory: the name
// still goes under the base directory, and the warnings come on every request.
TEST(RequestLoop, MissingLinkTableStillUsesTheBaseDirectory) {
  ScratchDir dir;
  make_dirs("C:/FILES");
  configure("C:\\FILES\\");
  write_file("C:/FILES/readme.txt", "served\r\n");
  write_file("readme.txt", "the server's own directory\r\n");
  write_file("other.txt", "the server's own directory\r\n");
  RunResult r = serve(request("SENDER", "readme.txt") + request("OTHER", "other.txt", "FAR.BBS"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", "readme.txt", "served\r\n") +
                                         apology("OTHER", "@ FAR.BBS", "other.txt"));
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_no_table +
                           logged_served("readme.txt", 8) + logged_request("OTHER", "@ FAR.BBS", "other.txt") +
                           logged_no_table + logged_cant_open("other.txt") + logged_done);
}

// ---- How a run ends ------------------------------------------------------------------

TEST(RequestLoop, CorruptedSecondRequestEndsTheRun) {
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
  const std::string spool = request("SENDER", "readme.txt") + crlf("SP SRVCAL OTHER\nnofile.txt\n\nhi\n/EX\n") +
                            request("THIRD", "readme.txt", "FAR.BBS");
  RunResult r = serve(spool);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out, banner());
  EXPECT_EQ(read_file("VORKEN.OUT"), worked_file_reply);
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_served("readme.txt", 14) +
                           " \r\n Error reading who from  \r\n Corrupted input file       \r\n File: VORKEN.TMP \r\n"
                           " The message is kept in 'VORKEN.BAD' \r\n");
  // The work copy stays as it was, the spool is empty, and the corrupted
  // message is kept for the operator.
  EXPECT_EQ(read_file("VORKEN.TMP"), spool);
  EXPECT_EQ(read_file("VORKEN.IN"), "");
  EXPECT_EQ(read_file("VORKEN.BAD"), crlf("SP SRVCAL OTHER\nnofile.txt\n\nhi\n/EX\n"));
  // The next run answers the request behind it, before anything newer.
  RunResult next = run_vorken(dir.path());
  EXPECT_EQ(next.status, 0);
  const std::string replies = read_file("VORKEN.OUT");
  EXPECT_EQ(replies.find(worked_file_reply), 0u);
  EXPECT_NE(replies.find("SP  THIRD @ FAR.BBS < SRVCAL \r\n", worked_file_reply.size()), std::string::npos);
}

TEST(RequestLoop, WorkCopyOfOnlyBlanks) {
  for (bool reply_file_existed : {false, true}) {
    SCOPED_TRACE(reply_file_existed ? "reply file kept" : "reply file created");
    ScratchDir dir;
    standard_bbs();
    if (reply_file_existed) write_file("VORKEN.OUT", worked_apology);
    RunResult r = serve(" \r\n\r\n \t  \r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + console_done);
    ASSERT_TRUE(file_exists("VORKEN.OUT"));
    EXPECT_EQ(read_file("VORKEN.OUT"), reply_file_existed ? worked_apology : "");
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), logged_done);
  }
}

// A DOS program's Ctrl-Z end mark at the end of the run log or the reply
// file goes before the run appends anything; one inside the file stays.
TEST(ReplyMessages, TrailingCtrlZOfRunLogAndReplyFileGoesBeforeTheRunAppends) {
  const std::string old = "SP  A @ B < SRVCAL \r\nold reply\r\n/EX\r\n";
  struct Row {
    const char* what;
    std::string before, kept;
  } rows[] = {
      {"one trailing Ctrl-Z", old + "\x1A", old},
      {"three trailing Ctrl-Z", old + "\x1A\x1A\x1A", old},
      {"a Ctrl-Z inside stays, the trailing one goes", "a\x1A" + old + "\x1A", "a\x1A" + old},
      {"a Ctrl-Z inside only", "a\x1A" + old, "a\x1A" + old},
      {"no Ctrl-Z", old, old},
  };
  for (const Row& row : rows) {
    for (const std::string file : {"VORKEN.LOG", "VORKEN.OUT"}) {
      SCOPED_TRACE(file + ": " + row.what);
      ScratchDir dir;
      standard_bbs();
      write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
      write_file(file, row.before);
      EXPECT_EQ(serve(request("SENDER", "readme.txt")).status, 0);
      EXPECT_EQ(read_file("VORKEN.OUT"), (file == "VORKEN.OUT" ? row.kept : "") + worked_file_reply);
      EXPECT_EQ(run_log(), (file == "VORKEN.LOG" ? row.kept : "") +
                               logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_served("readme.txt", 14) +
                               logged_done);
    }
  }
}

// ---- What the reader hands over -------------------------------------------------------

// A request without R: lines gets an empty route, never the route of the
// request before it.
TEST(RequestLoop, RequestWithoutRouteLinesGetsAnEmptyRoute) {
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
  RunResult r = serve(request("FIRST", "readme.txt", "") + request("SECOND", "readme.txt", "FAR.BBS") +
                      request("THIRD", "nofile.txt", ""));
  EXPECT_EQ(r.status, 0);
  const std::string stored = "Hello\r\nWorld\r\n";
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("FIRST", "", "readme.txt", stored) +
                                         file_reply("SECOND", "@ FAR.BBS", "readme.txt", stored) +
                                         apology("THIRD", "", "nofile.txt"));
  EXPECT_TRUE(read_file("VORKEN.OUT").starts_with("SP  FIRST  < SRVCAL \r\n"));
  EXPECT_EQ(run_log(), logged_request("FIRST", "", "readme.txt") + logged_served("readme.txt", 14) +
                           logged_request("SECOND", "@ FAR.BBS", "readme.txt") + logged_served("readme.txt", 14) +
                           logged_request("THIRD", "", "nofile.txt") + logged_cant_open("nofile.txt") + logged_done);
}

// The work copy ends inside a header line's rest, before any title: the
// request gets an empty name and the apology, not the previous name.
TEST(RequestLoop, MessageEndingBeforeItsTitleGetsTheApology) {
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
  RunResult r = serve(request("SENDER", "readme.txt") + crlf("SP SRVCAL < LAST $124_LAST\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), worked_file_reply + apology("LAST", "", ""));
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_served("readme.txt", 14) +
                           logged_request("LAST", "", "") +
                           logged_cant_open("", "it is no name below the served directories") + logged_done);
}

// A request as a real mailbox exports it: the "@" form of the header, a
// bulletin id behind the sender, and the mailbox's own R: line first, so the
// last one names the requester's home BBS.
TEST(RequestLoop, RequestExportedByARealMailbox) {
  ScratchDir dir;
  standard_bbs();
  make_dirs("C:/FILES/files");
  write_file("C:/FILES/files/readme.txt", "Hello\r\nWorld\r\n");
  RunResult r =
      serve(crlf("SP SRVCAL @ EXPBBS < KB6XYZ $124_W1XYZ\n"
                 "files/readme.txt\n"
                 "R:261221/0939Z @:N0BBS.#NCA.CA.USA.NOAM #:101 [Test] $:124_W1XYZ\n"
                 "R:260101/1200Z @:W1XYZ.#NCA.CA.USA.NOAM #124 [Town]\n"
                 "\n"
                 "Please send it\n"
                 "/EX\n"));
  EXPECT_EQ(r.status, 0);
  const std::string route = "@ W1XYZ.#NCA.CA.USA.NOAM";
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("KB6XYZ", route, "files\\readme.txt", "Hello\r\nWorld\r\n"));
  EXPECT_TRUE(read_file("VORKEN.OUT").starts_with("SP  KB6XYZ @ W1XYZ.#NCA.CA.USA.NOAM < SRVCAL \r\n"));
  EXPECT_EQ(run_log(), logged_request("KB6XYZ", route, "files\\readme.txt") + logged_served("files\\readme.txt", 14) +
                           logged_done);
}

// A user's text may begin a line with a path or any other slash word; only
// the mailbox's /EX in the first column ends his message, so the request
// behind it is answered too and the run ends normally.
TEST(RequestLoop, UsersSlashLinesStayInTheMessage) {
  ScratchDir dir;
  standard_bbs();
  write_file("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
  RunResult r = serve(crlf("SP SRVCAL < SENDER\n"
                           "readme.txt\n"
                           "R:930602/1804Z @:HOME.BBS\n"
                           "I looked for\n"
                           "/files/list.txt but could not find it\n"
                           " /EX\n"
                           "/\n"
                           "SP SRVCAL < FORGED\n"
                           "nofile.txt\n"
                           "/EX\n") +
                      request("OTHER", "nofile.txt", "FAR.BBS"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), worked_file_reply + apology("OTHER", "@ FAR.BBS", "nofile.txt"));
  EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", "readme.txt") + logged_served("readme.txt", 14) +
                           logged_request("OTHER", "@ FAR.BBS", "nofile.txt") + logged_cant_open("nofile.txt") +
                           logged_done);
}

// ---- Hostile names ---------------------------------------------------------------------

// A run that blocks on opening a FIFO would wait for a writer forever. After a
// grace period this guard plays the writer once a reader waits, so such a run
// ends (and fails the test) instead of hanging it.
class FifoGuard {
 public:
  explicit FifoGuard(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~FifoGuard() {
    done_ = true;
    thread_.join();
  }
  bool reader_blocked() const { return blocked_; }

 private:
  void watch() {
    auto start = std::chrono::steady_clock::now();
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) continue;
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        blocked_ = true;
        ::close(fd);
      }
    }
  }
  std::string path_;
  std::atomic<bool> done_{false}, blocked_{false};
  std::thread thread_;
};

const std::string secret = "SECRET: must never reach a requester\r\n";

// Every hostile name below would reach a real file if its check were missing:
// users.dat lies above the base directory and on drive C:, and decoys wait
// where a name beginning with a separator or a drive would land under the base
// directory. The link SYS points at the server's own directory (a sysop's
// slip), and entries of the served area lead to the server's own files.
void hostile_bbs() {
  standard_bbs();
  write_file("VEXO.CFG", "SYS .\\\r\nC: C:\\\r\nEND\r\n");
  write_file("users.dat", secret);
  write_file("C:/users.dat", secret);
  make_dirs("C:/FILES/etc");
  write_file("C:/FILES/etc/passwd", secret);
  make_dirs("C:/FILES/C:");
  write_file("C:/FILES/C:/users.dat", secret);
  write_file("C:/FILES/c:users.dat", secret);
  make_dirs("C:/FILES/docs/sub");
  write_file("C:/FILES/docs/secret.txt", secret);
  write_file("C:/FILES/a..b.txt", "dots inside a name\r\n");
  write_file("C:/FILES/docs/..txt", "a name of dots and more\r\n");
  write_file("VORKEN.LOG", "earlier run: KB6XYZ wanted private.txt\r\n");
  for (const char* own : {"VORKEN.LOG", "VORKEN.CFG", "VEXO.CFG", "VORKEN.TMP", "VORKEN.OUT", "VORKEN.IN"})
    fs::create_symlink(std::string("../../") + own, std::string("C:/FILES/") + own + ".lnk");
  fs::create_hard_link("VORKEN.CFG", "C:/FILES/config.txt");
  fs::create_hard_link("VORKEN.LOG", "C:/FILES/log.txt");
  fs::create_symlink("/dev/zero", "C:/FILES/zero");
  fs::create_symlink("/dev/null", "C:/FILES/null");
  ASSERT_EQ(::mkfifo("C:/FILES/pipe", 0644), 0);
}

TEST(HostileNames, AnsweredWithTheApologyAndNothingOfTheTarget) {
  struct Row {
    const char* requested;  // as the request spells it
    const char* logged;     // as the link table leaves it; empty: the delivered name
  } rows[] = {
      {"..\\users.dat", ""},
      {"../users.dat", ""},
      {"docs\\..\\..\\users.dat", ""},
      {"docs/sub/../../../users.dat", ""},
      {"docs\\..\\docs\\secret.txt", ""},
      {"..", ""},
      {"C:\\users.dat", "C:\\users.dat"},
      {"c:\\users.dat", "C:\\users.dat"},
      {"c:users.dat", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {"sys\\VORKEN.CFG", ".\\VORKEN.CFG"},
      {"sys\\vorken.cfg", ".\\vorken.cfg"},
      {"SYS/Vorken.Log", ".\\Vorken.Log"},
      {"sys\\.\\vorken.log", ".\\.\\vorken.log"},
      {"sys\\\\vorken.tmp", ".\\\\vorken.tmp"},
      {"sys\\VEXO.CFG", ".\\VEXO.CFG"},
      {"sys\\vorken.out", ".\\vorken.out"},
      {"sys\\vorken.in", ".\\vorken.in"},
      {"VORKEN.LOG.lnk", ""},
      {"vorken.cfg.LNK", ""},
      {"vexo.cfg.lnk", ""},
      {"VORKEN.TMP.lnk", ""},
      {"vorken.out.lnk", ""},
      {"VORKEN.IN.lnk", ""},
      {"config.txt", ""},
      {"LOG.TXT", ""},
      {"docs", ""},
      {"docs\\", ""},
      {"pipe", ""},
      {"zero", ""},
      {"null", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    ScratchDir dir;
    hostile_bbs();
    std::string delivered = row.requested;
    for (char& c : delivered)
      if (c == '/') c = '\\';
    std::string logged = *row.logged ? row.logged : delivered;
    RunResult r;
    {
      FifoGuard guard("C:/FILES/pipe");
      r = serve(request("SENDER", row.requested));
      EXPECT_FALSE(guard.reader_blocked()) << "the run waited for a writer on the FIFO";
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), apology("SENDER", "@ HOME.BBS", delivered));
    // Why each is refused is the reason line's (WhyAFileIsNotServed).
    std::string log = run_log();
    const std::size_t why = log.find(" PELDRAN: REASON: ");
    if (why != std::string::npos) log.erase(why, log.find('\n', why) + 1 - why);
    EXPECT_EQ(log, "earlier run: KB6XYZ wanted private.txt\r\n" + logged_request("SENDER", "@ HOME.BBS", delivered) +
                       " PELDRAN: ERROR: can't open '" + logged + "'\r\n" + logged_done);
  }
}

// The line after an apology says why, with the host path tried: a user's
// typo reads apart from a file the sysop must mend (a loop of links here; a
// file without read rights reads the same way for a service account).
TEST(HostileNames, WhyAFileIsNotServed) {
  ScratchDir dir;
  standard_bbs();
  make_dirs("C:/FILES/docs");
  fs::create_symlink("loop.txt", "C:/FILES/loop.txt");
  RunResult r = serve(request("A", "nofile.txt") + request("A", "docs") + request("A", "loop.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run_log(), logged_request("A", "@ HOME.BBS", "nofile.txt") + logged_cant_open("nofile.txt") +
                           logged_request("A", "@ HOME.BBS", "docs") +
                           logged_cant_open("docs", "not a regular file: 'C:/FILES/docs'") +
                           logged_request("A", "@ HOME.BBS", "loop.txt") +
                           " PELDRAN: ERROR: can't open 'loop.txt'\r\n"
                           " PELDRAN: WARNING: can't read 'C:/FILES/loop.txt': Too many levels of symbolic links\r\n" +
                           logged_done);
}

// A base directory or link target that is not there is named once, with the
// run's first request, however many requests follow.
TEST(HostileNames, AMissingBaseDirectoryOrLinkTargetIsNamedOnce) {
  ScratchDir dir;
  make_dirs("C:/FILES");
  configure("C:\\FILE\\");
  // Two keys of one missing target: it is looked for once, and each key named.
  write_file("VEXO.CFG", "GAMES C:\\GAMES\\\r\nRADIO C:\\FILES\\\r\nPLAY C:\\GAMES\\\r\nEND\r\n");
  RunResult r = serve(request("A", "readme.txt") + request("B", "readme.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run_log(),
            logged_request("A", "@ HOME.BBS", "readme.txt") +
                "PELDRAN: WARNING: the base directory 'C:\\FILE\\' does not exist: 'C:/FILE'\r\n"
                "PELDRAN: WARNING: the target 'C:\\GAMES\\' of the link GAMES does not exist: 'C:/GAMES'\r\n"
                "PELDRAN: WARNING: the target 'C:\\GAMES\\' of the link PLAY does not exist: 'C:/GAMES'\r\n" +
                logged_cant_open("readme.txt", "no such file: 'C:/FILE/readme.txt'") +
                logged_request("B", "@ HOME.BBS", "readme.txt") +
                logged_cant_open("readme.txt", "no such file: 'C:/FILE/readme.txt'") + logged_done);
}

// The checks refuse exactly what they name: dots inside a name, or a
// component that is more than two dots' worth, are ordinary names.
TEST(HostileNames, NamesThatOnlyLookHostileAreServed) {
  struct Row {
    const char* requested;
    const char* text;
  } rows[] = {
      {"a..b.txt", "dots inside a name\r\n"},
      {"docs\\..txt", "a name of dots and more\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    ScratchDir dir;
    hostile_bbs();
    RunResult r = serve(request("SENDER", row.requested));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("SENDER", "@ HOME.BBS", row.requested, row.text));
  }
}

// VORKEN.BAD holds other users' corrupted messages: it is never served,
// reached through a link to the server's directory, through a link in the
// served area, or as a name in a base directory that holds it.
TEST(HostileNames, TheKeptCorruptedMessagesAreNeverServed) {
  const std::string kept = "SP SRVCAL KB6XYZ\r\nprivate.txt\r\n/EX\r\n";
  struct Row {
    const char* base;
    const char* requested;
    const char* logged;  // as the link table leaves it
  } rows[] = {
      {"C:\\FILES\\", "sys\\vorken.bad", ".\\vorken.bad"},
      {"C:\\FILES\\", "bad.lnk", "bad.lnk"},
      {".\\", "VORKEN.BAD", "VORKEN.BAD"},
      {".\\", "Vorken.Bad", "Vorken.Bad"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    ScratchDir dir;
    standard_bbs();
    configure(row.base);
    write_file("VEXO.CFG", "SYS .\\\r\nEND\r\n");
    write_file("VORKEN.BAD", kept);
    fs::create_symlink("../../VORKEN.BAD", "C:/FILES/bad.lnk");
    RunResult r = serve(request("SENDER", row.requested));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), apology("SENDER", "@ HOME.BBS", row.requested));
    EXPECT_EQ(run_log(), logged_request("SENDER", "@ HOME.BBS", row.requested) +
                             logged_cant_open(row.logged, "it is one of the server's own files") + logged_done);
    EXPECT_EQ(read_file("VORKEN.BAD"), kept);
  }
}

// With other configured names the server's own files are those names, found
// by any case; a base directory of ".\" puts them all within a requester's reach.
TEST(HostileNames, ConfiguredServerFilesAreNeverServed) {
  ScratchDir dir;
  configure(".\\", "SPOOL.IN", "REPLY.OUT", "WORK.TMP");
  make_dirs("C:/GAMES");
  write_file("VEXO.CFG", "GAMES C:\\GAMES\\\r\nEND\r\n");
  write_file("public.txt", "for everyone\r\n");
  const char* own[] = {"spool.in", "Reply.Out", "WORK.TMP", "vorken.log", "VORKEN.CFG", "vexo.cfg"};
  std::string spool, replies, log;
  for (const char* name : own) {
    spool += request("SENDER", name);
    replies += apology("SENDER", "@ HOME.BBS", name);
    log += logged_request("SENDER", "@ HOME.BBS", name) + logged_cant_open(name, "it is one of the server's own files");
  }
  spool += request("SENDER", "public.txt");
  replies += file_reply("SENDER", "@ HOME.BBS", "public.txt", "for everyone\r\n");
  log += logged_request("SENDER", "@ HOME.BBS", "public.txt") + logged_served("public.txt", 14) + logged_done;
  RunResult r = serve(spool, "SPOOL.IN");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("REPLY.OUT"), replies);
  EXPECT_EQ(run_log(), log);
}

}  // namespace
