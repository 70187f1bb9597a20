// Listings: the DOS wildcard rules, a listing's layout, and every guard of a
// file request holding for a listing too.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bbs.h"
#include "mail/listing.h"

namespace {
using namespace bbs;
namespace fs = std::filesystem;

// Each mask is matched against the whole name, without regard to the case of ASCII letters. A
// trailing ".*" also takes a name with no dot, so README.* takes README, but a bare final dot must
// be present, so *. does not. Bytes above 0x7F only match themselves: \xC9 does not take \xE9.
TEST(ListingMasks, DosWildcardRules) {
  struct Row {
    const char* mask;
    const char* name;
    bool matches;
  } rows[] = {
      {"*", "README.TXT", true},
      {"*", "readme", true},
      {"*.*", "README", true},
      {"*.*", "A.B.C", true},
      {"*.TXT", "readme.txt", true},
      {"*.txt", "README.TXT", true},
      {"*.TXT", "README.TXT.BAK", false},
      {"*.TXT", "TXT", false},
      {"READ*", "README.TXT", true},
      {"READ*", "REA", false},
      {"R?ADME.TXT", "README.TXT", true},
      {"?", "", false},
      {"?", "A", true},
      {"?", "AB", false},
      {"??", "A", false},
      {"*ME*", "README.TXT", true},
      {"*ME", "README.TXT", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcZ", false},
      {"a*b*c", "abcbc", true},
      {"README.*", "README", true},
      {"README.*", "README.TXT", true},
      {"README.*", "READMEX", false},
      {"*.", "README", false},
      {"caf\xC9*", "caf\xE9.txt", false},
      {"caf\xE9*", "caf\xE9.txt", true},
      {"**", "x", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(listing::matches(row.mask, row.name), row.matches) << row.mask << " against " << row.name;
}

// The name is padded to 32 columns and the size is right-aligned in 10: news.txt gets 24 blanks,
// the separating blank, then 9 blanks before its 6. A longer name is kept whole and pushes the
// rest right. The min keeps the unsigned subtraction from wrapping when a size is wider than its
// column.
std::string line(std::string_view name, std::string_view size) {
  std::string s(name);
  if (s.size() < 32) s += std::string(32 - s.size(), ' ');
  return s + " " + std::string(10 - std::min<std::size_t>(10, size.size()), ' ') + std::string(size) + "  " +
         std::string(fixed_date) + "\r\n";
}

// The lines must each bring their own line end. The blank line before /EX is added here, so a line
// counting left-out entries belongs in the argument, after the entries.
std::string listing_reply(std::string_view sender, std::string_view title, const std::string& lines) {
  return head(sender, title) + "\r\n" + lines + "\r\n/EX\r\n";
}

// A base directory with files and a subdirectory, and a linked directory.
void served_area(std::string_view options) {
  setup(options);
  put("C:/FILES/README.TXT", "Hello\r\nWorld\r\n");
  put("C:/FILES/news.txt", "none\r\n");
  put("C:/FILES/DOCS/BANDPLAN.TXT", "2 m: 144-146 MHz\r\n");
  put("C:/FILES/DOCS/notes.doc", "x\r\n");
  directory("C:/FILES/DOCS/SUB");
  // Creating an entry changes its directory's modification time, so a directory is stamped only
  // once everything in it exists. line() expects the fixed date for directories too.
  set_mtime("C:/FILES/DOCS");
  put("C:/GAMES/CHESS.TXT", "e2-e4\r\n");
  set_mtime("C:/GAMES");
  set_mtime("C:/FILES");
}

TEST(Listings, MasksAndDirectoriesAreListed) {
  ScratchDir dir;
  served_area("LISTINGS ON\r\n");
  // All nine requests go through one run, so replies and log lines must also come in the order
  // asked. The last request names a plain file and shows that LISTINGS ON leaves ordinary delivery
  // as it was.
  RunResult r =
      run(ask("A", "*") + ask("A", "docs\\*.txt") + ask("A", "DOCS") + ask("A", "docs/") + ask("A", "games\\") +
          ask("A", "GAMES\\*.*") + ask("A", "*.zzz") + ask("A", "docs\\x*") + ask("A", "readme.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"),
            listing_reply(
                "A", "*",
                line("DOCS\\", "<DIR>") + line("GAMES\\", "<DIR>") + line("news.txt", "6") + line("README.TXT", "14")) +
                listing_reply("A", "DOCS\\*.TXT", line("docs\\BANDPLAN.TXT", "18")) +
                listing_reply(
                    "A", "DOCS",
                    line("DOCS\\BANDPLAN.TXT", "18") + line("DOCS\\notes.doc", "3") + line("DOCS\\SUB\\", "<DIR>")) +
                listing_reply(
                    "A", "DOCS\\",
                    line("docs\\BANDPLAN.TXT", "18") + line("docs\\notes.doc", "3") + line("docs\\SUB\\", "<DIR>")) +
                listing_reply("A", "GAMES\\", line("games\\CHESS.TXT", "7")) +
                listing_reply("A", "GAMES\\*.*", line("GAMES\\CHESS.TXT", "7")) + apology("A", "*.zzz") +
                apology("A", "docs\\x*") + file_reply("A", "README.TXT", "Hello\r\nWorld\r\n"));
  // For a linked directory the log names the target, C:\GAMES\, where the reply shows only GAMES\.
  // A mask that takes nothing is logged like a missing file, with the host path as the reason.
  EXPECT_EQ(log_without_stamps(),
            logged_request("A", "*") + " File: * listed 4 of 4 entries \r\n" + logged_request("A", "docs\\*.txt") +
                " File: docs\\*.txt listed 1 of 1 entries \r\n" + logged_request("A", "DOCS") +
                " File: DOCS listed 3 of 3 entries \r\n" + logged_request("A", "docs\\") +
                " File: docs\\ listed 3 of 3 entries \r\n" + logged_request("A", "games\\") +
                " File: C:\\GAMES\\ listed 1 of 1 entries \r\n" + logged_request("A", "GAMES\\*.*") +
                " File: C:\\GAMES\\*.* listed 1 of 1 entries \r\n" + logged_request("A", "*.zzz") +
                " PELDRAN: ERROR: can't open '*.zzz'\r\n PELDRAN: REASON: no such file: 'C:/FILES/*.zzz'\r\n" +
                logged_request("A", "docs\\x*") +
                " PELDRAN: ERROR: can't open 'docs\\x*'\r\n"
                " PELDRAN: REASON: no such file: 'C:/FILES/docs/x*'\r\n" +
                logged_request("A", "readme.txt") + " File: readme.txt sucessfully processed 14 bytes \r\n" +
                logged_done);
}

// The cap on entries, at its edge: one entry fewer than the listing has
// leaves one out and says so; as many as it has leaves none.
TEST(Listings, EntriesPastTheCapAreCounted) {
  struct Row {
    const char* options;
    std::string lines;
    const char* logged;
  } rows[] = {
      {"LISTINGS ON\r\nLISTMAX 2\r\n",
       line("DOCS\\BANDPLAN.TXT", "18") + line("DOCS\\notes.doc", "3") +
           " Entries left out: 1. Please ask with a narrower mask. \r\n",
       " File: DOCS listed 2 of 3 entries \r\n"},
      {"LISTINGS ON\r\nLISTMAX 3\r\n",
       line("DOCS\\BANDPLAN.TXT", "18") + line("DOCS\\notes.doc", "3") + line("DOCS\\SUB\\", "<DIR>"),
       " File: DOCS listed 3 of 3 entries \r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    // A fresh directory for each row keeps one row's reply and log out of the next one's
    // comparison.
    ScratchDir dir;
    served_area(row.options);
    ASSERT_EQ(run(ask("A", "DOCS")).status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), listing_reply("A", "DOCS", row.lines));
    EXPECT_EQ(log_without_stamps(), logged_request("A", "DOCS") + row.logged + logged_done);
  }
}

// A directory of many entries, a mask that takes some of them and a cap
// below their number: the listing keeps the first ones in its order (a
// directory's backslash counts: N10\ comes after N109.TXT), whatever order
// the host gives them in, and counts every other entry it takes. Names the
// mask does not take, and entries that are no file or directory, are
// neither listed nor counted.
TEST(Listings, ALargeDirectoryKeepsTheFirstEntriesAndCountsTheRest) {
  ScratchDir dir;
  setup("LISTINGS ON\r\nLISTMAX 13\r\n");
  for (int i = 0; i < 300; ++i) put("C:/FILES/BIG/N" + std::to_string(i) + ".TXT", "x\r\n");
  for (const char* d : {"C:/FILES/BIG/N10", "C:/FILES/BIG/N1", "C:/FILES/BIG/M1"}) directory(d);
  // The FIFO's name fits N1*, so only its kind can keep it out of the count.
  ASSERT_EQ(::mkfifo("C:/FILES/BIG/N1PIPE", 0644), 0);
  set_mtime("C:/FILES/BIG");
  // N1*: N1\, N10\, N1.TXT, N10.TXT to N19.TXT and N100.TXT to N199.TXT.
  const int taken = 2 + 1 + 10 + 100;
  std::string lines = line("BIG\\N1.TXT", "3");
  for (const char* name : {"N10.TXT", "N100.TXT", "N101.TXT", "N102.TXT", "N103.TXT", "N104.TXT", "N105.TXT",
                           "N106.TXT", "N107.TXT", "N108.TXT", "N109.TXT"})
    lines += line(std::string("BIG\\") + name, "3");
  lines += line("BIG\\N10\\", "<DIR>");
  ASSERT_EQ(run(ask("A", "BIG\\N1*")).status, 0);
  // 113 entries taken less the 13 shown leaves 100 to be reported.
  EXPECT_EQ(read_file("VORKEN.OUT"), listing_reply("A", "BIG\\N1*",
                                                   lines + " Entries left out: " + std::to_string(taken - 13) +
                                                       ". Please ask with a narrower mask. \r\n"));
  EXPECT_EQ(log_without_stamps(), logged_request("A", "BIG\\N1*") + " File: BIG\\N1* listed 13 of " +
                                      std::to_string(taken) + " entries \r\n" + logged_done);
}

// The test looks for the word SECRET in the replies, so any file planted with this text shows up
// if its contents are delivered.
const std::string secret = "SECRET: must never reach a requester\r\n";

// Hostile corners of a served area: the server's own files reached through
// links of every kind, devices, a FIFO, names a request cannot spell, and a
// link (SYS) to the server's own directory.
void hostile_area() {
  setup("LISTINGS ON\r\n");
  // The C: key makes a drive prefix look like a linked directory, yet requests such as C:\* must
  // still get the apology.
  write_file("VEXO.CFG", "SYS .\\\r\nC: C:\\\r\nGAMES C:\\GAMES\\\r\nEND\r\n");
  put("C:/FILES/public.txt", "for everyone\r\n");
  directory("C:/GAMES");
  put("C:/users.dat", secret);
  write_file("users.dat", secret);
  // If a drive prefix were taken as an ordinary name below the base directory, C:\* would land
  // here and c:* on the file two lines down.
  directory("C:/FILES/C:");
  put("C:/FILES/C:/users.dat", secret);
  put("C:/FILES/c:users.dat", secret);
  put("C:/FILES/with blank.txt", secret);
  put("C:/FILES/line\nend.txt", secret);
  put("C:/FILES/back\\slash.txt", secret);
  put("C:/FILES/" + std::string(50, 'n'), secret);
  // A link's target is resolved from the directory holding the link, so ../../ leads from C:/FILES
  // back to the scratch directory. A link may dangle until the run creates its file.
  for (const char* own :
       {"VORKEN.LOG", "VORKEN.CFG", "VEXO.CFG", "VORKEN.OPT", "VORKEN.IN", "VORKEN.TMP", "VORKEN.OUT"})
    fs::create_symlink(std::string("../../") + own, std::string("C:/FILES/") + own + ".lnk");
  // A hard link has no target path to inspect; only the file's identity shows that it is the
  // server's own. The .txt names make *.txt reach for both. setup() has to come first, since
  // linking to a missing file throws.
  fs::create_hard_link("VORKEN.CFG", "C:/FILES/config.txt");
  fs::create_hard_link("VORKEN.OPT", "C:/FILES/options.txt");
  // Reading this device never reaches an end, and opening the FIFO below for reading would block
  // without a writer.
  fs::create_symlink("/dev/zero", "C:/FILES/zero");
  fs::create_symlink("nowhere", "C:/FILES/dangling");
  ASSERT_EQ(::mkfifo("C:/FILES/pipe", 0644), 0);
  put("C:/FILES/GAMES", "a file the link table shadows\r\n");
  write_file("VORKEN.LOG", "");
  set_mtime("C:/FILES");
}

// What a listing holds: the first word of each line between the head and /EX.
std::vector<std::string> listed_names(const std::string& reply) {
  std::vector<std::string> names;
  // The head ends with BBS and an empty line, and the 7 added below steps over those seven
  // characters. Without that ending the result is empty.
  std::size_t at = reply.find("BBS\r\n\r\n");
  if (at == std::string::npos) return names;
  at += 7;
  // The scan stops at /EX or when no further line end is found, so a reply cut short cannot loop
  // forever. Empty lines give no name.
  for (std::size_t end = reply.find("\r\n", at); end != std::string::npos && reply.compare(at, 3, "/EX") != 0;
       at = end + 2, end = reply.find("\r\n", at))
    if (end > at) names.push_back(reply.substr(at, reply.find(' ', at) - at));
  return names;
}

TEST(Listings, EveryGuardOfAFileRequestHolds) {
  using Names = std::vector<std::string>;
  struct Row {
    const char* requested;
    Names listed;  // empty: the apology
  } rows[] = {
      {"*", {"GAMES\\", "public.txt", "SYS\\"}},
      {"..\\*", {}},
      {"..\\", {}},
      {"..", {}},
      {"docs\\..\\..\\*", {}},
      {"C:\\*", {}},
      {"c:*", {}},
      {"C:\\", {}},
      {"\\*", {}},
      {"/", {}},
      {"sys\\*", {"sys\\C:\\", "sys\\users.dat"}},
      {"SYS\\VORKEN.*", {}},
      {"sys\\", {"sys\\C:\\", "sys\\users.dat"}},
      {"*.lnk", {}},
      {"*.txt", {"public.txt"}},
      {"?????", {"GAMES\\"}},
      {"zero*", {}},
      {"pipe", {}},
      {"dangling", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    ScratchDir dir;
    hostile_area();
    RunResult r = run(ask("A", row.requested));
    EXPECT_EQ(r.status, 0);
    const std::string reply = read_file("VORKEN.OUT");
    // The apology repeats the request with backslashes, so a requested / is expected back as \.
    std::string delivered = row.requested;
    for (char& c : delivered)
      if (c == '/') c = '\\';
    if (row.listed.empty())
      EXPECT_EQ(reply, apology("A", delivered));
    else
      EXPECT_EQ(listed_names(reply), row.listed);
    // This is checked for every row, listing or apology, apart from which names were expected.
    EXPECT_EQ(reply.find("SECRET"), std::string::npos);
  }
}

}  // namespace
