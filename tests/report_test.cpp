// End to end: vorken --report over run logs that real runs wrote, on days
// the fake clock sets, and over logs with lines no run writes.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bbs.h"
#include "run/run_log_lines.h"
#include "testing.h"

namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// A clock fixed at `when` (libfaketime's absolute form stands still); the
// waits of a run go by the real monotonic clock.
std::vector<std::string> at(std::string_view when) {
  std::vector<std::string> env = clock_env(when);
  env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  return env;
}

// A run on the day `when` names, over the spool as it stands with `spool` appended.
RunResult run_at(std::string_view when, const std::string& spool = "") {
  write_file("VORKEN.IN", (file_exists("VORKEN.IN") ? read_file("VORKEN.IN") : "") + spool);
  return run_vorken(fs::current_path().string(), at(when));
}

RunResult report(const std::vector<std::string>& args, std::string_view when = "2027-01-06 12:00:00") {
  std::vector<std::string> all{"--report"};
  all.insert(all.end(), args.begin(), args.end());
  return run_vorken(fs::current_path().string(), at(when), all);
}

std::vector<std::string> listing() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string csv_head =
    "day,requests,files sent,bytes sent,listings,help sent,apologies,not found,too large,no room,changed,over limit,"
    "message limit,runs,runs cut,stops,stops status 1,stops status 254,stops status 255\r\n";

// Three days of a server's life, and one before the span: files sent, a
// listing, each cause of apology the options bring, a configuration taken
// away, a corrupted request, a reply file that cannot be written; the
// report's counts are what the runs did.
class Week : public ::testing::Test {
 protected:
  ScratchDir dir;

  void SetUp() override {
    if (faketime_library().empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
    bbs::setup("LISTINGS ON\r\nMAXSIZE 100\r\nMAXREQUESTS 4\r\n");
    bbs::put("C:/FILES/readme.txt", "hello\r\n");  // 7 bytes
    bbs::put("C:/FILES/big.txt", std::string(200, 'b'));
    bbs::put("C:/FILES/DOCS/a.txt", "a\r\n");
    using bbs::ask;
    // Before the span: not counted.
    ASSERT_EQ(run_at("2027-01-03 10:00:00", ask("KB6XYZ", "readme.txt")).status, 0);
    // 4 January: six requests, then a run without its configuration.
    ASSERT_EQ(
        run_at("2027-01-04 10:00:00", ask("KB6XYZ", "readme.txt") + ask("w1aw", "README.TXT") + ask("W1AW", "big.txt") +
                                          ask("W1AW", "docs") + ask("W1AW", "nofile.txt") + ask("N0CAL", "nofile.txt") +
                                          ask("W1AW", "readme.txt"))
            .status,
        0);
    fs::rename("VORKEN.CFG", "VORKEN.CF_");
    ASSERT_EQ(run_at("2027-01-04 12:00:00").status, 255);
    fs::rename("VORKEN.CF_", "VORKEN.CFG");
    // 5 January: a corrupted request between two, the rest answered by the
    // next run; then a reply file that cannot be written.
    ASSERT_EQ(run_at("2027-01-05 09:00:00",
                     ask("KB6XYZ", "readme.txt") + crlf("no request here\n/EX\n") + ask("KB6XYZ", "readme.txt"))
                  .status,
              254);
    ASSERT_EQ(run_at("2027-01-05 09:05:00").status, 0);
    make_read_only("VORKEN.OUT");
    ASSERT_EQ(run_at("2027-01-05 10:00:00", ask("W1AW", "readme.txt")).status, 1);
    fs::permissions("VORKEN.OUT", fs::perms::owner_write, fs::perm_options::add);
    // 6 January: the request that waited.
    ASSERT_EQ(run_at("2027-01-06 08:00:00").status, 0);
  }
};

TEST_F(Week, TheTableCountsWhatTheRunsDidDayByDay) {
  const std::vector<std::string> before = listing();
  const std::string log = read_file("VORKEN.LOG");

  RunResult r = report({"--since", "2027-01-04", "--until", "2027-01-06", "--csv"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, csv_head +
                       "2027-01-04,7,2,14,1,0,4,2,1,0,0,1,0,2,0,1,0,0,1\r\n"
                       "2027-01-05,2,2,14,0,0,0,0,0,0,0,0,0,3,0,2,1,1,0\r\n"
                       "2027-01-06,1,1,7,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0\r\n");
  // The report only reads.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file("VORKEN.LOG"), log);
}

TEST_F(Week, TheTextNamesTheFilesTheRequestersAndEveryStopWithItsReason) {
  RunResult r = report({"--since", "2027-01-04", "--until", "-0"});

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "VORKEN report of VORKEN.LOG, 2027-01-04 to 2027-01-06\n");
  EXPECT_NE(out.find("\nThe files most asked for\n"
                     "        6  README.TXT\n"
                     "        2  NOFILE.TXT\n"
                     "        1  BIG.TXT\n"
                     "        1  DOCS\n"
                     "\nThe busiest requesters\n"
                     "        6  W1AW\n"
                     "        3  KB6XYZ\n"
                     "        1  N0CAL\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nStops by exit status and reason\n"
                     "  2027-01-04    1 x status 255  opening 'VORKEN.CFG'\n"
                     "  2027-01-05    1 x status 1  writing the reply file 'VORKEN.OUT'\n"
                     "  2027-01-05    1 x status 254  reading a request in 'VORKEN.TMP'\n"),
            std::string::npos)
      << out;
  const std::string stops = out.substr(out.find("\nEvery stop, with its reason\n"));
  const std::string lines[] = {
      "  Mon Jan 04 12:00:00 2027  status 255  PELDRAN: FATAL ERROR: can't open 'VORKEN.CFG'\n",
      "PELDRAN: REASON: opening 'VORKEN.CFG': open 'VORKEN.CFG': No such file or directory\n",
      "  Tue Jan 05 09:00:00 2027  status 254  Corrupted input file\n",
      "PELDRAN: REASON: reading a request in 'VORKEN.TMP': its header line has no '<' before the sender\n",
      "  Tue Jan 05 10:00:00 2027  status 1  PELDRAN: FATAL ERROR: can't open 'VORKEN.OUT'\n",
      "PELDRAN: REASON: writing the reply file 'VORKEN.OUT': "};
  std::size_t from = 0;
  for (const std::string& line : lines) {
    from = stops.find(line, from);
    EXPECT_NE(from, std::string::npos) << line << "\nin\n" << stops;
  }
  EXPECT_NE(out.find("\nLines that are no line of the run log: 0\n"), std::string::npos) << out;
}

// The default span is the last seven days, today among them; the chart is
// an SVG document any browser opens.
TEST_F(Week, TheChartIsWellFormedSvgOfTheDefaultSpan) {
  RunResult r = report({"--svg", "week.svg"}, "2027-01-09 12:00:00");

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "VORKEN report of VORKEN.LOG, 2027-01-03 to 2027-01-09\n");
  const std::string chart = read_file("week.svg");
  EXPECT_EQ(chart.substr(0, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_NE(chart.find("<title>2027-01-04: 7 requests, 4 apologies, 1 stops</title>"), std::string::npos) << chart;
  EXPECT_NE(chart.find("<title>2027-01-03: 1 requests, 0 apologies, 0 stops</title>"), std::string::npos);
  if (std::system("command -v xmllint > /dev/null") != 0) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  EXPECT_EQ(std::system("xmllint --noout week.svg"), 0);
}

// A footer that cannot be served is logged as a request for it would be,
// before each reply's own outcome: it is no apology of the request's.
TEST(Report, AFooterThatCannotBeServedIsNoApology) {
  if (faketime_library().empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
  ScratchDir dir;
  bbs::setup("FOOTER nofooter.txt\r\n");
  bbs::put("C:/FILES/readme.txt", "hello\r\n");
  ASSERT_EQ(run_at("2027-01-04 10:00:00", bbs::ask("KB6XYZ", "readme.txt") + bbs::ask("KB6XYZ", "nofile.txt") +
                                              bbs::ask("KB6XYZ", "readme.txt"))
                .status,
            0);

  RunResult r = run_vorken(dir.path(), at("2027-01-04 12:00:00"), {"--report", "--since", "today", "--csv"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, csv_head + "2027-01-04,3,2,14,0,0,1,1,0,0,0,0,0,1,0,0,0,0,0\r\n");
}

// ---- Lines no run writes ---------------------------------------------------------

const std::string good_entry =
    "\r\n\r\n Request accepted on Mon Jan 04 10:00:00 2027\r\n KB6XYZ @ HOME.BBS wants file: readme.txt \r\n"
    " File: readme.txt sucessfully processed 7 bytes \r\n All files have been processed \r\n\r\n";

struct Malformed {
  const char* what;
  std::string line;   // as it stands in the log, line end and all
  std::string named;  // the report's lines about it, "" where it is a known kind it does not sum
};

TEST(Report, ALineItCannotReadIsCountedAndNamedAndTheRestIsSummed) {
  const Malformed rows[] = {
      {"garbage", "garbage\r\n", ": 1\n  line 8: garbage\n"},
      {"a stamp that is none", " Request accepted on Mon Jxn 04 10:00:00 2027\r\n",
       ": 1\n  line 8:  Request accepted on Mon Jxn 04 10:00:00 2027\n"},
      {"a day that is none", " Request accepted on Mon Feb 30 10:00:00 2027\r\n",
       ": 1\n  line 8:  Request accepted on Mon Feb 30 10:00:00 2027\n"},
      {"a count that is none", " File: a.txt sucessfully processed many bytes \r\n",
       ": 1\n  line 8:  File: a.txt sucessfully processed many bytes \n"},
      {"control bytes", std::string("\x01\x02zap\0\x7f", 7) + "\r\n", ": 1\n  line 8: ??zap??\n"},
      {"a line too long", std::string(70000, 'x') + "\n", ": 1\n  line 8: (longer than any line of the run log)\n"},
      {"a warning of a later version", "PELDRAN: WARNING: something new\r\n", ": 0\n"},
      {"an error of a later version", " PELDRAN: ERROR: no such thing yet \r\n", ": 0\n"},
      {"a message of too many requests", " PELDRAN: ERROR: more than 5 requests in one message, 2 not answered \r\n",
       ": 0\n"},
      {"the server's own help", " File: HELP the server's own help \r\n", ": 0\n"},
      {"a search", " File: FIND packet radio listed 2 of 2 entries \r\n", ": 0\n"},
      {"a stop's text outside a stop", "This file MUST exist for the VORKEN Server to function\r\n",
       ": 1\n  line 8: This file MUST exist for the VORKEN Server to function\n"},
  };
  for (const Malformed& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("copy.log", good_entry + row.line + good_entry);

    RunResult r =
        run_vorken(dir.path(), at("2027-01-04 12:00:00"), {"--report", "--log", "copy.log", "--since", "today"});

    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "\nLines that are no line of the run log";
    const std::size_t named = r.out.find(head);
    ASSERT_NE(named, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(named + head.size(), row.named.size()), row.named);
    EXPECT_NE(r.out.find("2027-01-04         2     2          14"), std::string::npos) << r.out;
  }
  // The last line may lack its line end (a run is writing it, or the copy was cut).
  ScratchDir dir;
  write_file("cut.log", good_entry + " Request accepted on Mon Jan 04 10:00:00 2027\r\n KB6XYZ @ HOME.BBS wa");
  RunResult r = run_vorken(dir.path(), at("2027-01-04 12:00:00"), {"--report", "--log", "cut.log", "--csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("2027-01-04,2,1,7,"), std::string::npos) << r.out;
}

// The sysop's mistakes are told on the standard error stream with status
// 255, and nothing is written.
TEST(Report, AWrongArgumentOrAMissingLogEndsWithStatus255) {
  struct Row {
    std::vector<std::string> args;
    std::string said;
  } rows[] = {
      {{"--report", "--sinse", "2027-01-01"}, "VORKEN: --report: unknown argument '--sinse'\n"},
      {{"--report", "--since", "2027-13-01"}, "VORKEN: --report: '2027-13-01' is no day\n"},
      {{"--report", "--until"}, "VORKEN: --report: --until needs a value\n"},
      {{"--report", "--since", "2027-01-05", "--until", "2027-01-04"},
       "VORKEN: --report: --since 2027-01-05 is after --until 2027-01-04\n"},
      {{"--report"}, "VORKEN: --report: can't read the run log 'VORKEN.LOG': No such file or directory\n"},
      {{"--report", "--log", "elsewhere.log"},
       "VORKEN: --report: can't read the run log 'elsewhere.log': No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    ScratchDir dir;
    RunResult r = run_vorken(dir.path(), {}, row.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, row.said.size()), row.said);
    EXPECT_EQ(listing(), std::vector<std::string>{});
  }
}

// The report compares every head and every repeated line with same_bytes,
// a word at a time with the last word overlapping: each length, and a
// difference at each place, including only in the overlapped bytes.
TEST(Report, BytesCompareAtEveryLengthAndPlace) {
  const std::string a = "The run log's lines, compared a word at a time!";
  for (std::size_t n = 0; n <= a.size(); ++n) {
    std::string b = a;
    EXPECT_TRUE(run_log::same_bytes(a.data(), b.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      b[at] = '#';
      EXPECT_FALSE(run_log::same_bytes(a.data(), b.data(), n)) << n << " " << at;
      b[at] = a[at];
    }
  }
}

}  // namespace
