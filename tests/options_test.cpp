// The options file: what it reads as, what stops a run at start-up, and that
// a file that turns nothing on leaves a run as it is without one.
#include <gtest/gtest.h>
#include <string>

#include "bbs.h"
#include "dos/text_file.h"
#include "mail/options.h"

namespace {
using namespace bbs;

// Writes the bytes to VORKEN.OPT in the current directory and hands the opened file to
// parse_options, whose result comes back unchanged, so a caller makes its ScratchDir first.
bool parse(const std::string& bytes, Options& options, OptionsError& error) {
  write_file("VORKEN.OPT", bytes);
  dos::TextFile file;
  // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and this function
  // returns bool.
  EXPECT_TRUE(file.open("VORKEN.OPT", dos::Mode::read));
  return parse_options(file, options, error);
}

// Every option off but BINARY.
Options sending_binaries(Binary how) {
  Options options;
  options.binary = how;
  return options;
}

// The expected Options are filled by position: listings, listing_entries, part_size, max_size,
// requests_per_sender, import_name, max_parts. Members a row leaves out keep their defaults, so a
// new member put between these would shift the values in the rows.
TEST(OptionsFile, ReadsEveryOptionInAnyCase) {
  struct Row {
    const char* what;
    std::string bytes;
    Options expected;
  } rows[] = {
      {"empty file: every option off", "", Options{}},
      {"comments and blank lines only", "; VORKEN options\r\n\r\n  \t\r\n# nothing else\r\n", Options{}},
      {"all of them, capitals", "LISTINGS ON\r\nLISTMAX 20\r\nPARTSIZE 4000\r\nMAXSIZE 64000\r\nMAXREQUESTS 5\r\n",
       Options{true, 20, 4000, 64000, 5, {}}},
      {"small letters, tabs, no last line end", "listings on\nListMax\t7\n  partsize   100",
       Options{true, 7, 100, 0, 0, {}}},
      {"values in any case, leading zeros", "LISTINGS oFf\r\nMAXSIZE 000123\r\n", Options{false, 100, 0, 123, 0, {}}},
      {"zero turns a number off", "PARTSIZE 0\r\nMAXSIZE 0\r\nMAXREQUESTS 0\r\n", Options{}},
      {"the largest numbers",
       "PARTSIZE 2147483647\r\nMAXSIZE 2147483647\r\nMAXREQUESTS 2147483647\r\nLISTMAX 100000\r\n",
       Options{false, 100000, 2147483647, 2147483647, 2147483647, {}}},
      {"the mailbox's import file", "import C:\\fbb\\mail\\mail.in\r\n",
       Options{false, 100, 0, 0, 0, Text("C:\\fbb\\mail\\mail.in")}},
      {"an import file of 49 characters", "IMPORT " + std::string(49, 'm') + "\r\n",
       Options{false, 100, 0, 0, 0, Text(std::string(49, 'm'))}},
      {"the bound on parts, at its edges", "MAXPARTS 1\r\n", Options{false, 100, 0, 0, 0, {}, 1}},
      {"the largest bound on parts", "maxparts 100000\r\n", Options{false, 100, 0, 0, 0, {}, 100000}},
      {"a Ctrl-Z ends the file",
       "MAXREQUESTS 3\r\n\x1A"
       "FOO BAR\r\n",
       Options{false, 100, 0, 0, 3, {}}},
      {"binary files as 7PLUS", "BINARY 7plus\r\n", sending_binaries(Binary::seven_plus)},
      {"binary files uuencoded", "binary UUEncode\r\n", sending_binaries(Binary::uuencode)},
      {"binary files as text", "BINARY off\r\n", Options{}},
  };
  // Fields are compared one by one, so a new option is checked here only once it has its own
  // EXPECT_EQ below.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    Options options;
    OptionsError error;
    // Fatal, so the first row that does not parse ends the test and later rows are not tried; the
    // message names the line that was refused.
    ASSERT_TRUE(parse(row.bytes, options, error)) << "line " << error.line;
    EXPECT_EQ(options.listings, row.expected.listings);
    // Rows without LISTMAX expect 100. The row of zeros leaves LISTMAX out because 0 is a bad
    // value for it, as the next test shows.
    EXPECT_EQ(options.listing_entries, row.expected.listing_entries);
    // 0 means off and 100 is accepted, while the next test has 99 refused.
    EXPECT_EQ(options.part_size, row.expected.part_size);
    EXPECT_EQ(options.max_size, row.expected.max_size);
    // The Ctrl-Z row expects 3 and no error, though "FOO BAR" after the mark would be an unknown
    // keyword. Its literal is split after \x1A because a hex escape takes in every hex digit that
    // follows, and the F of FOO is one.
    EXPECT_EQ(options.requests_per_sender, row.expected.requests_per_sender);
    // 49 characters come through whole; with 50 the next test expects a bad value, of which the
    // log shows the first 49.
    EXPECT_EQ(options.import_name.view(), row.expected.import_name.view());
    EXPECT_EQ(options.max_parts, row.expected.max_parts);
    EXPECT_EQ(options.binary, row.expected.binary);
  }
}

// A line that cannot be used stops the run before anything is touched: the
// spool keeps its requests, no reply file or work copy appears, and the log
// names the line.
TEST(OptionsFile, BadLineStopsTheRunAtStartUp) {
  struct Row {
    std::string bytes;
    std::string logged;  // the log's lines
  } rows[] = {
      {"FOO 1\r\n", "bad line 1 in 'VORKEN.OPT'\r\nUnknown keyword 'FOO'"},
      {"; parts\r\n\r\nPARTSIZE 99\r\n", "bad line 3 in 'VORKEN.OPT'\r\nBad value '99' for 'PARTSIZE'"},
      {"PARTSIZE\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '' for 'PARTSIZE'"},
      {"PARTSIZE 4k\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '4k' for 'PARTSIZE'"},
      {"MAXSIZE 2147483648\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '2147483648' for 'MAXSIZE'"},
      {"MAXSIZE -5\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '-5' for 'MAXSIZE'"},
      {"MAXSIZE 10 20\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '10' for 'MAXSIZE'"},
      {"MaxRequests 5 ; five\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '5' for 'MaxRequests'"},
      {"LISTINGS yes\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'yes' for 'LISTINGS'"},
      {"LISTINGS ONE\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'ONE' for 'LISTINGS'"},
      {"LISTMAX 0\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '0' for 'LISTMAX'"},
      {"IMPORT\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '' for 'IMPORT'"},
      {"IMPORT C:\\MAIL\\MAIL.IN now\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'C:\\MAIL\\MAIL.IN' for 'IMPORT'"},
      {"IMPORT " + std::string(50, 'm') + "\r\n",
       "bad line 1 in 'VORKEN.OPT'\r\nBad value '" + std::string(49, 'm') + "' for 'IMPORT'"},
      {"MAXPARTS 0\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '0' for 'MAXPARTS'"},
      {"MAXPARTS 100001\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '100001' for 'MAXPARTS'"},
      {"LISTMAX 100001\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '100001' for 'LISTMAX'"},
      {"MAXFILES 101\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '101' for 'MAXFILES'"},
      {"MAXFILES ten\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'ten' for 'MAXFILES'"},
      {"HELP yes\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'yes' for 'HELP'"},
      {"HELPFILE\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '' for 'HELPFILE'"},
      {"FOOTER\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '' for 'FOOTER'"},
      {"FIND maybe\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'maybe' for 'FIND'"},
      {"DESCRIPTIONS 1\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '1' for 'DESCRIPTIONS'"},
      {"BINARY ON\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value 'ON' for 'BINARY'"},
      {"BINARY 7PLUSX\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '7PLUSX' for 'BINARY'"},
      {"BINARY\r\n", "bad line 1 in 'VORKEN.OPT'\r\nBad value '' for 'BINARY'"},
      {"listings on\r\nLISTINGS OFF\r\n", "bad line 2 in 'VORKEN.OPT'\r\n'LISTINGS' is given twice"},
      {"PARTSIZE=4000\r\n", "bad line 1 in 'VORKEN.OPT'\r\nUnknown keyword 'PARTSIZE=4000'"},
      {"LISTINGS ON\r\nMAXSIZE 1000\n\nMAX SIZE 1000", "bad line 4 in 'VORKEN.OPT'\r\nUnknown keyword 'MAX'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    // The whole log is compared below, so lines kept from an earlier row would fail this one.
    ScratchDir dir;
    setup(row.bytes);
    const std::string spool = ask("SENDER", "readme.txt");
    RunResult r = run(spool);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner() + "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n");
    // The error is the entire log: no request was logged before the run stopped.
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), "PELDRAN: FATAL ERROR: " + row.logged + "\r\n\r\n");
    EXPECT_EQ(read_file("VORKEN.IN"), spool);
    EXPECT_FALSE(file_exists("VORKEN.OUT"));
    EXPECT_FALSE(file_exists("VORKEN.TMP"));
  }
}

TEST(OptionsFile, OneThatCannotBeReadStopsTheRun) {
  ScratchDir dir;
  setup("");
  // A directory under the options file's name exists but cannot be read as a file, even by root,
  // whom file permissions would not stop. create_directory throws if a plain file already has the
  // name.
  std::filesystem::create_directory("VORKEN.OPT");
  const std::string spool = ask("SENDER", "readme.txt");
  RunResult r = run(spool);
  EXPECT_EQ(r.status, 255);
  // No line number here, unlike a bad line: the run fails at opening, before any line is read.
  EXPECT_EQ(
      without_reasons(read_file("VORKEN.LOG")),
      "PELDRAN: FATAL ERROR: can't open 'VORKEN.OPT'\r\nThe file 'VORKEN.OPT' is there but cannot be read\r\n\r\n");
  EXPECT_EQ(read_file("VORKEN.IN"), spool);
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
}

// Requests that each option would change, answered without an options file
// and with files that leave every option off: the same bytes everywhere.
TEST(OptionsFile, OptionsLeftOffChangeNothing) {
  // The wildcard and directory requests concern LISTINGS, big.txt the part size and the cap. All
  // eight requests count for one sender, since A and a are the same callsign to MAXREQUESTS.
  const std::string spool = ask("A", "readme.txt") + ask("A", "*") + ask("A", "docs") + ask("A", "docs\\") +
                            ask("A", "docs\\*.txt") + ask("A", "big.txt") + ask("a", "readme.txt") +
                            ask("A", "nofile.txt");
  // LISTMAX is 1 in the last file because 0 would be refused; with listings off it must make no
  // difference.
  const std::string off[] = {
      "",
      "; nothing set\r\n",
      "LISTINGS OFF\r\nLISTMAX 1\r\nPARTSIZE 0\r\nMAXSIZE 0\r\nMAXREQUESTS 0\r\nBINARY OFF\r\n",
  };
  // Outside the loop, because the first pass fills them and the later ones are compared with them.
  std::string first_reply, first_log;
  for (const std::string& options : off) {
    SCOPED_TRACE(options);
    ScratchDir dir;
    setup(options);
    put("C:/FILES/readme.txt", "Hello\r\nWorld\r\n");
    // Makes docs a real directory with a file that docs\*.txt matches, so the apologies expected
    // below are not due to a missing path.
    put("C:/FILES/docs/bandplan.txt", "2 m\r\n");
    std::string big;
    // 2890 bytes in all (10 lines of 8, 90 of 9, 200 of 10), far more than the smallest part of
    // 100 characters, yet expected back as one reply.
    for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\r\n";
    put("C:/FILES/big.txt", big);
    RunResult r = run(spool);
    EXPECT_EQ(r.status, 0);
    // An empty first_reply marks the first pass, which also checks the reply against the text
    // spelled out below, so the runs cannot agree on a wrong answer.
    if (first_reply.empty()) {
      first_reply = read_file("VORKEN.OUT");
      first_log = log_without_stamps();
      // As every run without options answers them.
      EXPECT_EQ(first_reply, file_reply("A", "README.TXT", "Hello\r\nWorld\r\n") + apology("A", "*") +
                                 apology("A", "docs") + apology("A", "docs\\") + apology("A", "docs\\*.txt") +
                                 file_reply("A", "BIG.TXT", big) + file_reply("a", "README.TXT", "Hello\r\nWorld\r\n") +
                                 apology("A", "nofile.txt"));
    } else {
      EXPECT_EQ(read_file("VORKEN.OUT"), first_reply);
      // Compared without stamps, which may differ from run to run.
      EXPECT_EQ(log_without_stamps(), first_log);
    }
  }
}

}  // namespace
