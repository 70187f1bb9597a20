// A corrupted request message, end to end over the runs that follow it.
//
// The run that meets one stops with status 254 and its lines, as it always
// did; what changed is that nothing is lost: the message's text is kept in
// VORKEN.BAD beside the work copy, and the next run answers the requests
// behind it before anything newer. Every run moves on by at least one
// message, so a spool of line noise ends in VORKEN.BAD too.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mail/corrupted.h"
#include "testing.h"

namespace {
using namespace testing_support;

std::string request(const std::string& sender) { return "SP SRV < " + sender + "\r\nnone.txt\r\n/EX\r\n"; }

// No "<" where the reader wants it.
const std::string bad = "SP SRV OTHER\r\nnofile.txt\r\nhi there\r\n/EX\r\n";
const std::string bad2 = "SB ALL @ WW\r\nBulletin\r\n/EX\r\n";
// A BBS that crashed in the middle of an export: no end line, and the next
// message straight behind.
const std::string torn = "SP SRV @ WW\r\nhalf a mess";
const std::string noise = "this is\r\nline noise \x01\x02\r\n/exit\r\nmore noise on the line\r\n";

// The senders of the replies, in the order they stand in the reply file.
std::vector<std::string> answered() {
  std::vector<std::string> senders;
  std::string out = file_exists("VORKEN.OUT") ? read_file("VORKEN.OUT") : "";
  for (std::size_t at = out.find("SP  "); at != std::string::npos; at = out.find("\r\nSP  ", at + 1)) {
    std::size_t from = out[at] == 'S' ? at + 4 : at + 6;
    senders.push_back(out.substr(from, out.find(' ', from) - from));
  }
  return senders;
}

struct CorruptedCase {
  const char* name;
  std::string spool;
  std::vector<int> statuses;          // of the runs in turn
  std::string newer;                  // appended to the spool after the first run
  std::vector<std::string> answered;  // every reply, in order, after the last run
  std::string kept;                   // VORKEN.BAD after the last run
};

void PrintTo(const CorruptedCase& c, std::ostream* os) { *os << c.name; }

class Corrupted : public ::testing::TestWithParam<CorruptedCase> {};

TEST_P(Corrupted, IsKeptAndTheRequestsBehindItAreAnsweredNext) {
  const CorruptedCase& c = GetParam();
  ScratchDir dir;
  write_file("VORKEN.CFG", "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nC:\\FILES\\\r\nSRV\r\n");
  write_file("VEXO.CFG", "END\r\n");
  write_file("VORKEN.IN", c.spool);
  for (std::size_t i = 0; i < c.statuses.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, c.statuses[i]);
    const std::string log = read_file("VORKEN.LOG");
    if (r.status == 254) {
      EXPECT_NE(log.find(" \r\n Error reading who from  \r\n Corrupted input file       \r\n File: VORKEN.TMP \r\n"
                         " The message is kept in 'VORKEN.BAD' \r\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(r.out, banner());
    }
    if (i == 0 && !c.newer.empty()) write_file("VORKEN.IN", read_file("VORKEN.IN") + c.newer);
  }
  EXPECT_EQ(answered(), c.answered);
  EXPECT_EQ(read_file("VORKEN.BAD"), c.kept);
  EXPECT_EQ(read_file("VORKEN.IN"), "");
  EXPECT_FALSE(file_exists("VORKEN.TMP (batch)")) << "the last run left its batch unfinished";
  // A further run has nothing to do.
  EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
}

const CorruptedCase corrupted_cases[] = {
    {"First", bad + request("A") + request("B"), {254, 0}, "", {"A", "B"}, bad},
    {"Middle", request("A") + bad + request("B"), {254, 0}, "", {"A", "B"}, bad},
    {"Last", request("A") + request("B") + bad, {254, 0}, "", {"A", "B"}, bad},
    {"MiddleWithNewerRequestsSince", request("A") + bad + request("B"), {254, 0}, request("C"), {"A", "B", "C"}, bad},
    {"TwoInARow", request("A") + bad + bad2 + request("B"), {254, 254, 0}, "", {"A", "B"}, bad + bad2},
    // The next line that can begin a header ends the torn message.
    {"TornByACrashedExport", request("A") + torn + "\r\n" + request("B"), {254, 0}, "", {"A", "B"}, torn + "\r\n"},
    // Behind the end line ("/exit" is one, in any case), and to the end of the work copy.
    {"NothingButLineNoise", noise, {254, 254, 0}, "", {}, noise},
};
INSTANTIATE_TEST_SUITE_P(EndToEnd, Corrupted, ::testing::ValuesIn(corrupted_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(KeptMessages, LieBesideTheWorkCopy) {
  struct Row {
    const char *work, *kept;
  } rows[] = {
      {"VORKEN.TMP", "VORKEN.BAD"},
      {"C:\\TMP\\WORK.TMP", "C:\\TMP\\VORKEN.BAD"},
      {"D:WORK.TMP", "D:VORKEN.BAD"},
      {"spool/work.tmp", "spool/VORKEN.BAD"},
  };
  for (const Row& row : rows) EXPECT_EQ(corrupted_messages_name(row.work).view(), row.kept) << row.work;
}

}  // namespace
