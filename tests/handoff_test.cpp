// End to end: start-up and the spool hand-off, through the real binary.
//
// Every test works in a fresh directory that plays the BBS's: it writes the
// configuration, the spool and whatever else the case needs byte for byte,
// runs the server once and compares what the run left behind (run log,
// console, standard error, exit status, and which files exist with which
// bytes) exactly.
//
// The spools here never hold a request the reader could take: only
// whitespace, zero bytes or at most four words, so the reader meets the end of
// the work copy in its very first header read. A run that takes such a batch
// over therefore ends with the request loop's "All files have been processed"
// line and no reply.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dos/text_file.h"
#include "testing.h"

namespace {
using namespace testing_support;
using namespace std::string_literals;
namespace fs = std::filesystem;

// ---- The texts a run writes -------------------------------------------------

const std::string check_log = "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n";
const std::string no_files = " \n No files to process \n";
const std::string all_done = " All files have been processed \n\n";
const std::string callsign_too_long = "PELDRAN: Callsign to long! Do NOT use HADDR in VORKEN.CFG\n";

const std::string standard_config = "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n";
const std::string taken_aside = "VORKEN.IN (taken)";
// Every run leaves its lock file beside the run log.
const std::string run_lock = "VORKEN.LOG (lock)";

// ---- Helpers ----------------------------------------------------------------

// The names in the current directory, sorted.
std::vector<std::string> listing() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

long long length_of(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// What the work copy holds for a spool under the text-file rule: carriage
// returns dropped, the first Ctrl-Z ends it, every line feed stored as CR LF.
std::string as_copied(std::string_view spool) {
  std::string text;
  for (char c : spool) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  return crlf(text);
}

// A fresh BBS directory holding only the configuration and the spool.
void lay_out(const std::string& spool) {
  write_file("VORKEN.CFG", standard_config);
  write_file("VORKEN.IN", spool);
}

// A run that took a batch without requests over: status 0, and the request
// loop's closing line behind the banner and alone in the run log.
void expect_clean_end(const RunResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner() + all_done);
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(all_done));
}

// ---- Fatal stops, and names that reach the same file ------------------------

struct StopCase {
  const char* name;
  std::optional<std::string> config;  // none: no VORKEN.CFG
  const char* spool;                  // VORKEN.IN's bytes; nullptr: none
  void (*setup)();                    // more of the directory, after the files above
  int status;
  std::optional<std::string> log;  // the run log's text (stored CR LF); none: not a file
  std::string console;             // what follows the banner
  std::string err;
  void (*check)();  // the effects on the other files
};

void no_outputs() {
  EXPECT_FALSE(file_exists("VORKEN.TMP"));
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
}
void old_work_copy() { write_file("VORKEN.TMP", "SP X < Y\r\nOLD.TXT\r\n/EX\r\n"); }
void old_work_copy_kept() {
  EXPECT_EQ(read_file("VORKEN.TMP"), "SP X < Y\r\nOLD.TXT\r\n/EX\r\n");
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
}
void empty_reply_file() { EXPECT_EQ(read_file("VORKEN.OUT"), ""); }
void earlier_log() { write_file("VORKEN.LOG", "earlier\r\n"); }
// The lines of a spool that is one of the server's own files.
std::string spool_is(const std::string& spool, const std::string& what, const std::string& name) {
  return cant_open(spool) + "The spool '" + spool + "' is " + what + " '" + name + "'\n\n";
}

// A case shows as its name, so test listings stay readable.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public ::testing::TestWithParam<StopCase> {};

// The case's directory, in the current one.
void lay_out(const StopCase& c) {
  if (c.config) write_file("VORKEN.CFG", *c.config);
  if (c.spool != nullptr) write_file("VORKEN.IN", c.spool);
  if (c.setup != nullptr) c.setup();
}

// The run ends where the case says, with exactly its lines, and the batch in
// the spool is left as the BBS wrote it.
TEST_P(Stop, EndsWithItsLinesAndLeavesTheBatch) {
  const StopCase& c = GetParam();
  ScratchDir dir;
  lay_out(c);
  const bool had_spool = file_exists("VORKEN.IN") && fs::is_regular_file("VORKEN.IN");
  const std::string spool_before = had_spool ? read_file("VORKEN.IN") : "";

  RunResult r = run_vorken(dir.path());

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, banner() + c.console);
  EXPECT_EQ(without_reasons(r.err), c.err);
  if (c.log) {
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(*c.log));
  }
  if (had_spool) {
    EXPECT_EQ(read_file("VORKEN.IN"), spool_before);
  }
  EXPECT_FALSE(file_exists(taken_aside));
  if (c.check != nullptr) c.check();
}

std::string case_name(const ::testing::TestParamInfo<StopCase>& row) { return row.param.name; }

// After its legacy lines every fatal stop says why, in one line: the step, the
// file, and the host's own words for what failed (or the run's, where no host
// call did). The run log's, or the standard error stream's where there is no
// run log.
const std::map<std::string, std::string> reason_of = {
    {"RunLogReadOnly", "VORKEN: REASON: opening 'VORKEN.LOG': it is read-only\n"},
    {"RunLogReadOnlyBeforeAMissingConfig", "VORKEN: REASON: opening 'VORKEN.LOG': it is read-only\n"},
    {"RunLogIsADirectory", "VORKEN: REASON: opening 'VORKEN.LOG': open 'VORKEN.LOG': Is a directory\n"},
    {"RunLockIsALink",
     "PELDRAN: REASON: taking the lock 'VORKEN.LOG (lock)': open 'VORKEN.LOG (lock)': Too many levels of symbolic "
     "links\n"},
    {"ConfigMissing", "PELDRAN: REASON: opening 'VORKEN.CFG': open 'VORKEN.CFG': No such file or directory\n"},
    {"ConfigIsADirectory", "PELDRAN: REASON: opening 'VORKEN.CFG': it is no readable file\n"},
    {"ConfigMissingAppendsToAnEarlierLog",
     "PELDRAN: REASON: opening 'VORKEN.CFG': open 'VORKEN.CFG': No such file or directory\n"},
    {"CallsignOfSevenCharacters",
     "PELDRAN: REASON: reading 'VORKEN.CFG': the callsign 'AB1CDEF' has 7 characters, 6 at most\n"},
    {"CallsignOfTwelveCharactersReadAsTen",
     "PELDRAN: REASON: reading 'VORKEN.CFG': the callsign 'N0CALL-1.#' has 10 characters, 6 at most\n"},
    {"SpoolMissing", "PELDRAN: REASON: reaching the spool 'VORKEN.IN': open 'VORKEN.IN': No such file or directory\n"},
    {"SpoolInAMissingDirectory",
     "PELDRAN: REASON: reaching the spool 'SP\\VORKEN.IN': opendir 'SP/': No such file or directory\n"},
    {"SpoolIsADirectory",
     "PELDRAN: REASON: reaching the spool 'VORKEN.IN': it is no regular file, or one of the server's own files\n"},
    {"SpoolNamedAsTheRunLog", "PELDRAN: REASON: reaching the spool 'VORKEN.LOG': it is the run log 'VORKEN.LOG'\n"},
    {"WorkCopyOnAFullDisk",
     "PELDRAN: REASON: writing the work copy '/dev/full': it is read-only, no regular file, or another of the server's "
     "files\n"},
    {"WorkCopyIsAFifo",
     "PELDRAN: REASON: writing the work copy 'VORKEN.TMP': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"WorkCopyIsADirectory",
     "PELDRAN: REASON: writing the work copy 'VORKEN.TMP': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"ReplyFileIsAFifo",
     "PELDRAN: REASON: writing the reply file 'VORKEN.OUT': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"WorkCopyReadOnly",
     "PELDRAN: REASON: writing the work copy 'VORKEN.TMP': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"SpoolReadOnly", "PELDRAN: REASON: emptying the spool 'VORKEN.IN': it is read-only\n"},
    {"ReadOnlyReplyFile",
     "PELDRAN: REASON: writing the reply file 'VORKEN.OUT': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"WorkCopyIsTheSpoolInOtherCase",
     "PELDRAN: REASON: reaching the spool 'VORKEN.IN': it is the work copy 'vorken.in'\n"},
    {"WorkCopyIsTheSpoolByPath",
     "PELDRAN: REASON: reaching the spool 'VORKEN.IN': it is the work copy '.\\VORKEN.IN'\n"},
    {"WorkCopyIsTheSpoolByLink", "PELDRAN: REASON: reaching the spool 'VORKEN.IN': it is the work copy 'LINK.TMP'\n"},
    {"WorkCopyIsTheRunLog",
     "PELDRAN: REASON: writing the work copy 'Vorken.Log': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"WorkCopyIsTheReplyFile",
     "PELDRAN: REASON: writing the work copy 'VORKEN.OUT': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"ReplyFileIsTheRunLog",
     "PELDRAN: REASON: writing the reply file 'vorken.log': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"ReplyFileIsTheSpool",
     "PELDRAN: REASON: writing the reply file 'VORKEN.IN': it is read-only, no regular file, or another of the "
     "server's files\n"},
    {"ReplyFileIsTheSpoolByLink",
     "PELDRAN: REASON: writing the reply file 'OUT.LNK': it is read-only, no regular file, or another of the server's "
     "files\n"},
    {"SpoolIsTheRunLogInOtherCase",
     "PELDRAN: REASON: reaching the spool 'vorken.log': it is the run log 'VORKEN.LOG'\n"},
};

TEST_P(Stop, SaysWhyInOneLineAfterItsLegacyLines) {
  const StopCase& c = GetParam();
  ScratchDir dir;
  lay_out(c);

  RunResult r = run_vorken(dir.path());

  const std::string log = fs::is_regular_file("VORKEN.LOG") ? read_file("VORKEN.LOG") : "";
  const std::string why = reasons(log) + reasons(r.err);
  auto expected = reason_of.find(c.name);
  ASSERT_NE(expected, reason_of.end()) << "no reason line listed for " << c.name << "; the run gave " << why;
  // The run log's lines are stored CR LF; the standard error stream's are not.
  EXPECT_EQ(why, reasons(log).empty() ? expected->second : crlf(expected->second));
  // The reason is the last line of the stop.
  if (!reasons(log).empty()) {
    EXPECT_EQ(log.substr(log.size() - why.size()), why);
  }
}

const StopCase fatal_stops[] = {
    {"RunLogReadOnly", standard_config, " \n",
     [] {
       write_file("VORKEN.LOG", "earlier\r\n");
       make_read_only("VORKEN.LOG");
     },
     255, "earlier\n", "", "VORKEN: FATAL ERROR: can't open 'VORKEN.LOG'\n", no_outputs},
    // The run log opens before the configuration is read: a missing one changes nothing.
    {"RunLogReadOnlyBeforeAMissingConfig", std::nullopt, " \n",
     [] {
       write_file("VORKEN.LOG", "");
       make_read_only("VORKEN.LOG");
     },
     255, "", "", "VORKEN: FATAL ERROR: can't open 'VORKEN.LOG'\n", no_outputs},
    {"RunLogIsADirectory", standard_config, " \n", [] { fs::create_directory("VORKEN.LOG"); }, 255, std::nullopt, "",
     "VORKEN: FATAL ERROR: can't open 'VORKEN.LOG'\n", no_outputs},
    // The run lock is never taken through a link another account may have planted.
    {"RunLockIsALink", standard_config, " \n", [] { fs::create_symlink("VORKEN.CFG", "VORKEN.LOG (lock)"); }, 255,
     cant_open("VORKEN.LOG (lock)") +
         "The run lock 'VORKEN.LOG (lock)' cannot be made a file that only VORKEN's account may open\n\n",
     check_log, "", no_outputs},
    {"ConfigMissing", std::nullopt, " \n", nullptr, 255, must_exist("VORKEN.CFG"), check_log, "", no_outputs},
    {"ConfigIsADirectory", std::nullopt, " \n", [] { fs::create_directory("VORKEN.CFG"); }, 255,
     must_exist("VORKEN.CFG"), check_log, "", no_outputs},
    {"ConfigMissingAppendsToAnEarlierLog", std::nullopt, " \n", earlier_log, 255,
     ("earlier\n" + must_exist("VORKEN.CFG")), check_log, "", no_outputs},
    {"CallsignOfSevenCharacters", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nAB1CDEF\n", " \n", nullptr, 255,
     callsign_too_long, "", "", no_outputs},
    {"CallsignOfTwelveCharactersReadAsTen", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL-1.#EU\n", " \n",
     nullptr, 255, callsign_too_long, "", "", no_outputs},
    {"SpoolMissing", standard_config, nullptr, old_work_copy, 255, must_exist("VORKEN.IN"), check_log, "",
     old_work_copy_kept},
    {"SpoolIsADirectory", standard_config, nullptr, [] { fs::create_directory("VORKEN.IN"); }, 255,
     must_exist("VORKEN.IN"), check_log, "", no_outputs},
    // The reason names the directory to make, not a file the run looked for in it.
    {"SpoolInAMissingDirectory", "SP\\VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", nullptr, nullptr, 255,
     must_exist("SP\\VORKEN.IN"), check_log, "", no_outputs},
    {"SpoolNamedAsTheRunLog", "VORKEN.LOG\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", " \n", nullptr, 255,
     spool_is("VORKEN.LOG", "the run log", "VORKEN.LOG"), check_log, "", no_outputs},
    // A device takes no batch: the run stops before it touches anything.
    {"WorkCopyOnAFullDisk", "VORKEN.IN\nVORKEN.OUT\n/dev/full\nC:\\FILES\\\nN0CALL\n", "SP X < N0CALL\n \r\n", nullptr,
     255, full_or_read_only("/dev/full"), "", "", no_outputs},
    {"WorkCopyIsAFifo", standard_config, "SP X < N0CALL\n \r\n", [] { ::mkfifo("VORKEN.TMP", 0644); }, 255,
     full_or_read_only("VORKEN.TMP"), "", "", [] { EXPECT_FALSE(file_exists("VORKEN.OUT")); }},
    {"WorkCopyIsADirectory", standard_config, "SP X < N0CALL\n \r\n", [] { fs::create_directory("VORKEN.TMP"); }, 255,
     full_or_read_only("VORKEN.TMP"), "", "", [] { EXPECT_FALSE(file_exists("VORKEN.OUT")); }},
    {"ReplyFileIsAFifo", standard_config, "SP X < N0CALL\nA.TXT\n/EX\n", [] { ::mkfifo("VORKEN.OUT", 0644); }, 1,
     full_or_read_only("VORKEN.OUT"), "", "", [] { EXPECT_FALSE(file_exists("VORKEN.TMP")); }},
    {"WorkCopyReadOnly", standard_config, " \n",
     [] {
       old_work_copy();
       make_read_only("VORKEN.TMP");
     },
     255, full_or_read_only("VORKEN.TMP"), "", "",
     [] {
       EXPECT_EQ(read_file("VORKEN.TMP"), "SP X < Y\r\nOLD.TXT\r\n/EX\r\n");
       empty_reply_file();
     }},
    {"SpoolReadOnly", standard_config,
     "A B\n\r\n \r\x1a"
     "C D\n",
     [] { make_read_only("VORKEN.IN"); }, 255, set_read_only("VORKEN.IN"), "", "",
     [] {
       EXPECT_EQ(read_file("VORKEN.TMP"), "A B\r\n\r\n ");
       EXPECT_EQ(fs::status("VORKEN.IN").permissions() & fs::perms::owner_write, fs::perms::none);
       empty_reply_file();
     }},
    // The reply file opens before the spool is emptied: the batch stays put.
    {"ReadOnlyReplyFile", standard_config, "SP X < N0CALL\nA.TXT\n/EX\n",
     [] {
       old_work_copy();
       write_file("VORKEN.OUT", "old reply\r\n");
       make_read_only("VORKEN.OUT");
     },
     1, full_or_read_only("VORKEN.OUT"), "", "",
     [] {
       EXPECT_EQ(read_file("VORKEN.OUT"), "old reply\r\n");
       EXPECT_EQ(read_file("VORKEN.TMP"), "SP X < Y\r\nOLD.TXT\r\n/EX\r\n");
     }},
};
INSTANTIATE_TEST_SUITE_P(FatalStops, Stop, ::testing::ValuesIn(fatal_stops), case_name);

// Two configured names for one file would truncate or append one onto the
// other; the run stops at the later of the two to open, before anything is cut.
const StopCase same_file[] = {
    {"WorkCopyIsTheSpoolInOtherCase", "VORKEN.IN\nVORKEN.OUT\nvorken.in\nC:\\FILES\\\nN0CALL\n", "SP X < Y\nA\n/EX\n",
     nullptr, 255, spool_is("VORKEN.IN", "the work copy", "vorken.in"), check_log, "", no_outputs},
    {"WorkCopyIsTheSpoolByPath", "VORKEN.IN\nVORKEN.OUT\n.\\VORKEN.IN\nC:\\FILES\\\nN0CALL\n", "SP X < Y\nA\n/EX\n",
     nullptr, 255, spool_is("VORKEN.IN", "the work copy", ".\\VORKEN.IN"), check_log, "", no_outputs},
    {"WorkCopyIsTheSpoolByLink", "VORKEN.IN\nVORKEN.OUT\nLINK.TMP\nC:\\FILES\\\nN0CALL\n", "SP X < Y\nA\n/EX\n",
     [] { fs::create_symlink("VORKEN.IN", "LINK.TMP"); }, 255, spool_is("VORKEN.IN", "the work copy", "LINK.TMP"),
     check_log, "", [] { EXPECT_FALSE(file_exists("VORKEN.OUT")); }},
    {"WorkCopyIsTheRunLog", "VORKEN.IN\nVORKEN.OUT\nVorken.Log\nC:\\FILES\\\nN0CALL\n", " \n", earlier_log, 255,
     ("earlier\n" + full_or_read_only("Vorken.Log")), "", "", empty_reply_file},
    {"WorkCopyIsTheReplyFile", "VORKEN.IN\nVORKEN.OUT\nVORKEN.OUT\nC:\\FILES\\\nN0CALL\n", " \n",
     [] { write_file("VORKEN.OUT", "old reply\r\n"); }, 255, full_or_read_only("VORKEN.OUT"), "", "",
     [] { EXPECT_EQ(read_file("VORKEN.OUT"), "old reply\r\n"); }},
    {"ReplyFileIsTheRunLog", "VORKEN.IN\nvorken.log\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", " \n", earlier_log, 1,
     ("earlier\n" + full_or_read_only("vorken.log")), "", "", no_outputs},
    {"ReplyFileIsTheSpool", "VORKEN.IN\nVORKEN.IN\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", "SP X < Y\nA\n/EX\n", nullptr, 1,
     full_or_read_only("VORKEN.IN"), "", "", no_outputs},
    {"ReplyFileIsTheSpoolByLink", "VORKEN.IN\nOUT.LNK\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", "SP X < Y\nA\n/EX\n",
     [] { fs::create_symlink("VORKEN.IN", "OUT.LNK"); }, 1, full_or_read_only("OUT.LNK"), "", "",
     [] { EXPECT_FALSE(file_exists("VORKEN.TMP")); }},
    {"SpoolIsTheRunLogInOtherCase", "vorken.log\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n", nullptr, earlier_log,
     255, ("earlier\n" + spool_is("vorken.log", "the run log", "VORKEN.LOG")), check_log, "", no_outputs},
};
INSTANTIATE_TEST_SUITE_P(SameFile, Stop, ::testing::ValuesIn(same_file), case_name);

// A work copy that cannot grow past a size limit fails like a full disk. The
// limit's signal is ignored here, as a shell may; the write then fails with
// EFBIG instead of killing the run.
TEST(Handoff, WorkCopyPastAFileSizeLimitStopsAsOnAFullDiskWithTheSpoolUntouched) {
  ScratchDir dir;
  write_file("VORKEN.CFG", standard_config);
  std::string spool;
  for (int i = 0; i < 30000; ++i) spool += "          \n";  // 330000 bytes, more once stored CR LF
  write_file("VORKEN.IN", spool);

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 100000;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  RunResult r = run_vorken(dir.path());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(full_or_read_only("VORKEN.TMP")));
  EXPECT_EQ(read_file("VORKEN.IN"), spool);
  EXPECT_FALSE(file_exists(taken_aside));
}

// ---- The configuration's words ----------------------------------------------

struct ConfigCase {
  std::string name;
  std::string config;
  std::string spool;           // the file the run should take over
  std::string reply;           // the file it should open as the reply file
  std::string work;            // the file it should write as the work copy
  bool callsign_stop = false;  // stops at the callsign check instead
  std::string word_stop = {};  // or stops at a name longer than its entry: the stop's lines
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class Config : public ::testing::TestWithParam<ConfigCase> {};

// The run creates, empties and writes exactly the files the configuration's
// words name, split at their widths; nothing else appears in the directory.
TEST_P(Config, NamesTheFilesTheRunUses) {
  const ConfigCase& c = GetParam();
  ScratchDir dir;
  write_file("VORKEN.CFG", c.config);
  write_file(c.spool, " \n");

  RunResult r = run_vorken(dir.path());

  if (c.callsign_stop) {
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(callsign_too_long));
    EXPECT_EQ(read_file(c.spool), " \n");
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.LOG", c.spool}));
    return;
  }
  if (!c.word_stop.empty()) {
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner() + check_log);
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(c.word_stop));
    EXPECT_EQ(read_file(c.spool), " \n");
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.LOG", c.spool}));
    return;
  }
  expect_clean_end(r);
  EXPECT_EQ(length_of(c.spool), 0);
  EXPECT_EQ(read_file(c.work), " \r\n");
  EXPECT_EQ(read_file(c.reply), "");
  EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.LOG", c.spool, c.reply, c.work}));
}

std::string too_long_entry(int entry, const std::string& what, int width) {
  return "PELDRAN: FATAL ERROR: bad entry " + std::to_string(entry) + " in 'VORKEN.CFG'\nThe " + what +
         " is longer than its " + std::to_string(width) + " characters\n\n";
}

std::vector<ConfigCase> config_cases() {
  const std::string s20(20, 'S'), r20(20, 'R'), t20(20, 'T'), b40(40, 'B');
  return {
      {"OneWordPerLine", "IN2\nOUT2\nTMP2\nC:\\FILES\\\nN0CALL\n", "IN2", "OUT2", "TMP2"},
      {"FiveWordsOnOneLine", "IN2 OUT2 TMP2 C:\\FILES\\ N0CALL\n", "IN2", "OUT2", "TMP2"},
      {"TabsCrLfAndNoFinalLineEnd", "\r\n\tIN2\r\nOUT2  \t TMP2\r\n\r\nC:\\FILES\\\r\nN0CALL", "IN2", "OUT2", "TMP2"},
      {"EmptyFileKeepsTheDefaults", "", "VORKEN.IN", "VORKEN.OUT", "VORKEN.TMP"},
      {"BlankFileKeepsTheDefaults", " \r\n\n\t\n", "VORKEN.IN", "VORKEN.OUT", "VORKEN.TMP"},
      {"TwoEntriesKeepTheLaterDefaults", "IN2\nOUT2\n", "IN2", "OUT2", "VORKEN.TMP"},
      {"CtrlZEndsTheFile", "IN2\nOUT2\n\x1aTMP2\nC:\\\nTOOLONGCALL\n", "IN2", "OUT2", "VORKEN.TMP"},
      {"TextAfterTheFifthWordIgnored",
       "IN2\nOUT2\nTMP2\nC:\\FILES\\\nN0CALL\n; comment: TOOLONGCALL VORKEN.TMP\nmore\n", "IN2", "OUT2", "TMP2"},
      {"TwentyCharacterNamesTakenWhole", s20 + "\n" + r20 + "\n" + t20 + "\nC:\\\nN0CALL\n", s20, r20, t20},
      // A name one character too long would move every later word on by one:
      // the run stops, touching nothing, and names the entry and its width.
      {"TwentyOneCharacterSpoolName", s20 + "X\nOUT2\nTMP2\nBASE\nN0CALL\n", "VORKEN.IN", "", "", false,
       too_long_entry(1, "spool name", 20)},
      {"TwentyFourCharacterSpoolName", s20 + "XXXX OUT2 TMP2 BASE N0CALL\n", "VORKEN.IN", "", "", false,
       too_long_entry(1, "spool name", 20)},
      {"TwentyOneCharacterReplyName", "IN2\n" + r20 + "Y\nTMP2\nBASE\nN0CALL\n", "IN2", "", "", false,
       too_long_entry(2, "reply file name", 20)},
      {"TwentyOneCharacterWorkName", "IN2\nOUT2\n" + t20 + "Z\nBASE\nN0CALL\n", "IN2", "", "", false,
       too_long_entry(3, "work copy name", 20)},
      {"SixCharacterCallsignAccepted", "IN2 OUT2 TMP2 C:\\ ABCDEF\n", "IN2", "OUT2", "TMP2"},
      // The base directory's width shows through the callsign read after it.
      {"FortyCharacterBaseThenLongCallsign", "IN2 OUT2 TMP2 " + b40 + " TOOLONG\n", "IN2", "OUT2", "TMP2", true},
      {"FortyOneCharacterBase", "IN2 OUT2 TMP2 " + b40 + "B N0CALL\n", "IN2", "", "", false,
       too_long_entry(4, "base directory", 40)},
      // The callsign is the last word: a longer one moves nothing, and its own check stops it.
      {"TwelveCharacterCallsign", "IN2 OUT2 TMP2 C:\\ ABCDEFGHIJKL\n", "IN2", "OUT2", "TMP2", true},
  };
}
std::string config_case_name(const ::testing::TestParamInfo<ConfigCase>& row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(Words, Config, ::testing::ValuesIn(config_cases()), config_case_name);

// ---- The empty spool --------------------------------------------------------

// A spool with no character but Ctrl-Z bytes ends the run at once: nothing
// logged, no reply file, the spool and the old work copy as they were. (Text
// behind a Ctrl-Z is no empty spool: see the Ctrl-Z cases below.)
TEST(Handoff, EmptySpoolEndsTheRunLeavingEverythingAsItWas) {
  const std::string spools[] = {"", "\x1a", "\x1a\x1a", "\r", "\r\r\x1a\r"};
  for (const std::string& spool : spools) {
    SCOPED_TRACE(::testing::PrintToString(spool));
    ScratchDir dir;
    write_file("VORKEN.CFG", standard_config);
    write_file("VORKEN.IN", spool);
    old_work_copy();

    RunResult r = run_vorken(dir.path());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_files);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), "");
    EXPECT_EQ(read_file("VORKEN.IN"), spool);
    EXPECT_EQ(read_file("VORKEN.TMP"), "SP X < Y\r\nOLD.TXT\r\n/EX\r\n");
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.TMP"}));
  }
}

// ---- The copy under the text-file rule --------------------------------------

// Whitespace, zero bytes and a blank-separated 0xFF: whatever stands between
// them, the reader sees at most four words and then the end.
std::string mixed_whitespace(std::size_t n) {
  static const char alphabet[] = {' ', '\r', '\n', '\0', '\t', '\x0b', '\x0c', '\r', '\n', ' '};
  std::string s;
  unsigned state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    s += alphabet[(state >> 16) % sizeof alphabet];
  }
  return s;
}

TEST(Handoff, CopyFollowsTheTextFileRuleAndEmptiesTheSpool) {
  struct Row {
    const char* what;
    std::string spool, work;
  } rows[] = {
      {"a lone line feed", "\n", "\r\n"},
      {"LF becomes CR LF, CR LF stays", " \n\t\r\n  \n", " \r\n\t\r\n  \r\n"},
      {"lone CRs dropped, lines joined", "ONE\rTWO\r\n \r \r\n", "ONETWO\r\n  \r\n"},
      {"whitespace after Ctrl-Z dropped", " \n\x1a \r\n\x1a\t", " \r\n"},
      {"0x00 and 0xFF kept", "\x00\xff\r\n \r \r\n"s, "\x00\xff\r\n  \r\n"s},
      {"0xFF first is not the end", "\xff", "\xff"},
      {"only blanks", "   ", "   "},
      {"every whitespace byte", "\t\v\f \n\r\0\n"s, "\t\v\f \r\n\0\r\n"s},
      {"four words", "LINE ONE\nLINE TWO\n", "LINE ONE\r\nLINE TWO\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    lay_out(row.spool);

    RunResult r = run_vorken(dir.path());

    expect_clean_end(r);
    EXPECT_EQ(read_file("VORKEN.TMP"), row.work);
    EXPECT_EQ(length_of("VORKEN.IN"), 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), "");
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.OUT", "VORKEN.TMP"}));
  }
}

// Several of the copy's blocks, with CRs and line feeds on every boundary.
TEST(Handoff, LargeSpoolIsCopiedWhole) {
  ScratchDir dir;
  write_file("VORKEN.CFG", standard_config);
  const std::string spool = mixed_whitespace(2 * dos::TextFile::buffer_size + 4321) + "\x1a" + "SP X < Y\nA.TXT\n/EX\n";
  write_file("VORKEN.IN", spool);

  RunResult r = run_vorken(dir.path());

  expect_clean_end(r);
  EXPECT_TRUE(read_file("VORKEN.TMP") == as_copied(spool)) << "work copy differs";
  // The request behind the Ctrl-Z waits in the spool for the next run.
  EXPECT_EQ(read_file("VORKEN.IN"), "SP X < Y\nA.TXT\n/EX\n");
}

// ---- Text behind a Ctrl-Z ----------------------------------------------------

// A DOS tool that closes the spool with a Ctrl-Z, and the BBS appending
// behind it: the copy still ends at the Ctrl-Z, and what stands behind it
// (less the Ctrl-Z bytes) goes back into the spool for the next run. A rest
// of nothing but whitespace and Ctrl-Z bytes is dropped.
std::string request(const std::string& sender) { return "SP VORKEN < " + sender + "\r\nnone.txt\r\n/EX\r\n"; }

std::vector<std::string> reply_senders() {
  std::vector<std::string> senders;
  const std::string out = file_exists("VORKEN.OUT") ? read_file("VORKEN.OUT") : "";
  for (std::size_t at = out.find("SP  "); at != std::string::npos; at = out.find("SP  ", at + 1))
    senders.push_back(out.substr(at + 4, out.find(' ', at + 4) - at - 4));
  return senders;
}

TEST(Handoff, TextBehindACtrlZIsAnsweredByTheNextRun) {
  struct Row {
    const char* what;
    std::string spool;
    std::vector<std::string> first;  // answered by the first run
    std::string left;                // the spool after it
    std::vector<std::string> all;    // answered after the second run
  } rows[] = {
      {"one Ctrl-Z", request("A") + "\x1a" + request("B"), {"A"}, request("B"), {"A", "B"}},
      {"two Ctrl-Z", request("A") + "\x1a\x1a" + request("B"), {"A"}, request("B"), {"A", "B"}},
      {"a Ctrl-Z first", "\x1a" + request("A"), {}, request("A"), {"A"}},
      {"Ctrl-Z twice apart",
       request("A") + "\x1a" + request("B") + "\x1a" + request("C"),
       {"A"},
       request("B") + request("C"),
       {"A", "B", "C"}},
      {"only whitespace behind", request("A") + "\x1a \r\n\x1a\t\r\n", {"A"}, "", {"A"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    lay_out(row.spool);

    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + all_done);
    EXPECT_EQ(reply_senders(), row.first);
    EXPECT_EQ(read_file("VORKEN.IN"), row.left);
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.OUT", "VORKEN.TMP"}));

    r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + (row.left.empty() ? no_files : all_done));
    EXPECT_EQ(reply_senders(), row.all);
    EXPECT_EQ(length_of("VORKEN.IN"), 0);
  }
}

// ---- One run at a time --------------------------------------------------------

// A second run waits for the first to end, then gives up, touching nothing:
// the spool, the work copy and the reply file stay as they were.
TEST(Handoff, SecondRunAtOnceStopsTouchingNothing) {
  ScratchDir dir;
  write_file("VORKEN.CFG", standard_config);
  write_file("VORKEN.IN", request("A"));
  old_work_copy();
  write_file("VORKEN.LOG", "earlier\r\n");
  // This process plays the first run: it holds the run lock, its process id written in it.
  int held = ::open("VORKEN.LOG (lock)", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::write(held, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));

  RunResult r = run_vorken(dir.path());
  ::close(held);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner());
  const std::string log = read_file("VORKEN.LOG");
  EXPECT_EQ(without_reasons(log), crlf("earlier\nPELDRAN: FATAL ERROR: can't open 'VORKEN.LOG'\n"
                                       "Another VORKEN run (process " +
                                       pid + ") is still working in this directory\n\n"));
  EXPECT_EQ(reasons(log), crlf("PELDRAN: REASON: waiting for the lock on 'VORKEN.LOG (lock)': process " + pid +
                               " held it for ten seconds\n"));
  EXPECT_EQ(read_file("VORKEN.IN"), request("A"));
  EXPECT_EQ(read_file("VORKEN.TMP"), "SP X < Y\r\nOLD.TXT\r\n/EX\r\n");
  EXPECT_FALSE(file_exists("VORKEN.OUT"));
  // Once the first has ended, the next run works.
  EXPECT_EQ(run_vorken(dir.path()).status, 0);
  EXPECT_EQ(reply_senders(), std::vector<std::string>{"A"});
}

// An account that may read the run log, as the mailbox's group may, can
// hold a lock on it, but cannot open the run lock: the runs go on. (Root
// plays that account in a child process; as anyone else the test cannot.)
TEST(Handoff, AnAccountThatMayOnlyReadTheRunLogCannotHoldTheRunLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file("VORKEN.CFG", standard_config);
  write_file("VORKEN.LOG", "earlier\r\n");
  ASSERT_EQ(::chmod("VORKEN.LOG", 0644), 0);
  write_file("VORKEN.IN", "");
  ASSERT_EQ(run_vorken(dir.path()).status, 0);  // the lock file is there from the first run on
  write_file("VORKEN.IN", request("A"));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The reader's account: nobody's, with read access only.
    char opened = 'n';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int log = ::open("VORKEN.LOG", O_RDONLY);
      if (log >= 0 && ::flock(log, LOCK_EX | LOCK_NB) == 0) opened = 'l';
      if (::open("VORKEN.LOG (lock)", O_RDONLY) >= 0) opened = 'L';
    }
    char wait;
    if (::write(ready[1], &opened, 1) != 1 || ::read(done[0], &wait, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'l') << "n: no lock on the run log; L: the run lock opened";
  RunResult r = run_vorken(dir.path());
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int wstatus = 0;
  ::waitpid(reader, &wstatus, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(r.status, 0) << without_reasons(read_file("VORKEN.LOG"));
  EXPECT_EQ(reply_senders(), std::vector<std::string>{"A"});
  struct stat st;
  ASSERT_EQ(::stat("VORKEN.LOG (lock)", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A spool that is one of the server's own files, by its name in any letter
// case (existing or not) or through a symbolic link, would be emptied by the
// take-over: the run stops at start-up, naming that file, and touches
// nothing. So does a spool that is a link into the served area (anyone who
// may write there could point it anywhere); a spool that simply lies in the
// served tree is a spool like any other.
TEST(Handoff, ASpoolThatIsOneOfTheServersOwnFilesStopsTheRunTouchingNothing) {
  struct Row {
    const char* spool;    // as VORKEN.CFG names it
    const char* link_to;  // VORKEN.IN is a link to this; nullptr: none
    const char* what;
    const char* name;
  } rows[] = {
      {"VORKEN.CFG", nullptr, "the configuration", "VORKEN.CFG"},
      {"vexo.cfg", nullptr, "the link table", "VEXO.CFG"},
      {"Vorken.Opt", nullptr, "the options file", "VORKEN.OPT"},
      {"vorken.bad", nullptr, "the kept corrupted messages", "VORKEN.BAD"},
      {"VORKEN.LCK", nullptr, "the mailbox's lock", "VORKEN.LCK"},
      {"VORKEN.IN", "VORKEN.CFG", "the configuration", "VORKEN.CFG"},
      {"VORKEN.IN", "vexo.cfg", "the link table", "VEXO.CFG"},
      {"VORKEN.IN", "VORKEN.OPT", "the options file", "VORKEN.OPT"},
      {"VORKEN.IN", "VORKEN.LOG", "the run log", "VORKEN.LOG"},
      {"VORKEN.IN", "C:/FILES/SECRET.TXT", "a link into the served area", "C:\\FILES\\"},
      {"VORKEN.IN", "C:/FILES/DEEP/SECRET.TXT", "a link into the served area", "C:\\FILES\\"},
      {"VORKEN.IN", "C:/GAMES/SECRET.TXT", "a link into the served area", "C:\\GAMES\\"},
      {"VORKEN.IN", "elsewhere/DEEP/SECRET.TXT", "a link into the served area", "C:\\GAMES\\"},
  };
  const std::string options = "IMPORT MAIL\\MAIL.IN\r\n", table = "GAMES C:\\GAMES\\\r\nEND\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.spool) + " " + (row.link_to != nullptr ? row.link_to : ""));
    ScratchDir dir;
    write_file("VORKEN.CFG", std::string(row.spool) + "\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
    const std::string config = read_file("VORKEN.CFG");
    write_file("VEXO.CFG", table);
    write_file("VORKEN.OPT", options);
    earlier_log();
    fs::create_directories("C:/FILES/DEEP");
    fs::create_directories("C:/GAMES/DEEP");
    fs::create_directories("mail");
    for (const char* served :
         {"C:/FILES/SECRET.TXT", "C:/FILES/DEEP/SECRET.TXT", "C:/GAMES/SECRET.TXT", "C:/GAMES/DEEP/SECRET.TXT"})
      write_file(served, request("A"));
    // A link table's target reached by another path than its own.
    fs::create_directory_symlink("C:/GAMES", "elsewhere");
    if (row.link_to != nullptr) fs::create_symlink(row.link_to, "VORKEN.IN");
    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner() + check_log);
    const std::string log = read_file("VORKEN.LOG");
    EXPECT_EQ(without_reasons(log), crlf("earlier\n" + spool_is(row.spool, row.what, row.name)));
    EXPECT_EQ(reasons(log), crlf("PELDRAN: REASON: reaching the spool '" + std::string(row.spool) + "': it is " +
                                 row.what + " '" + row.name + "'\n"));
    EXPECT_EQ(read_file("VORKEN.CFG"), config);
    EXPECT_EQ(read_file("VEXO.CFG"), table);
    EXPECT_EQ(read_file("VORKEN.OPT"), options);
    for (const char* served :
         {"C:/FILES/SECRET.TXT", "C:/FILES/DEEP/SECRET.TXT", "C:/GAMES/SECRET.TXT", "C:/GAMES/DEEP/SECRET.TXT"})
      EXPECT_EQ(read_file(served), request("A")) << served;
    EXPECT_FALSE(file_exists("VORKEN.TMP"));
    EXPECT_FALSE(file_exists("VORKEN.OUT"));
  }
  // A spool in the served tree itself, no link, is taken over as usual, in
  // the base directory as in a link table's target.
  for (const char* area : {"FILES", "GAMES"}) {
    SCOPED_TRACE(area);
    ScratchDir dir;
    write_file("VORKEN.CFG", "C:\\" + std::string(area) + "\\VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
    write_file("VEXO.CFG", table);
    fs::create_directories("C:/" + std::string(area));
    write_file("C:/" + std::string(area) + "/VORKEN.IN", request("A"));
    EXPECT_EQ(run_vorken(dir.path()).status, 0) << without_reasons(read_file("VORKEN.LOG"));
    EXPECT_EQ(reply_senders(), std::vector<std::string>{"A"});
    EXPECT_EQ(read_file("C:/" + std::string(area) + "/VORKEN.IN"), "");
  }
}

// ---- What earlier runs left behind ------------------------------------------

TEST(Handoff, EarlierWorkCopyIsTruncated) {
  ScratchDir dir;
  write_file("VORKEN.CFG", standard_config);
  write_file("VORKEN.IN", " \n");
  std::string earlier;
  for (int i = 0; i < 1000; ++i) earlier += "SP VORKEN < N0CALL @ X\r\nOLD.TXT\r\n/EX\r\n";
  write_file("VORKEN.TMP", earlier);

  expect_clean_end(run_vorken(dir.path()));
  EXPECT_EQ(read_file("VORKEN.TMP"), " \r\n");
}

// A run that died while it held the spool aside left the batch under the
// aside name; the next run puts it back ahead of what the BBS appended since
// and takes both over.
TEST(Handoff, BatchLeftAsideIsTakenOverFirst) {
  struct Row {
    const char* what;
    const char* spool;  // nullptr: none
    std::string work;
    const char* newer = nullptr;  // a newer spool a stopped put-back had moved aside
  } rows[] = {
      {"behind a newer spool", "NEW\n", "OLD\r\nNEW\r\n"},
      {"no spool since", nullptr, "OLD\r\n"},
      {"an empty spool since", "", "OLD\r\n"},
      {"a put-back that stopped half way", "NEW\n", "OLD\r\nMID\r\nNEW\r\n", "MID\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("VORKEN.CFG", standard_config);
    write_file(taken_aside, "OLD\n");
    if (row.spool != nullptr) write_file("VORKEN.IN", row.spool);
    if (row.newer != nullptr) write_file(taken_aside + " (newer)", row.newer);

    expect_clean_end(run_vorken(dir.path()));
    EXPECT_EQ(read_file("VORKEN.TMP"), row.work);
    EXPECT_EQ(length_of("VORKEN.IN"), 0);
    EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.OUT", "VORKEN.TMP"}));
  }
}

// A batch record that is there but cannot be read is no missing record: the
// batch it speaks of may be in the work copy only, so the run stops before it
// takes anything over, and leaves the work copy, the record and the spool as
// they are for the sysop to look at. Its reason line names the record (it
// once named the work copy as read-only or no regular file, which it is not).
TEST(Handoff, GarbledBatchRecordStopsTheRunTouchingNothing) {
  const std::string work = "SP N0CALL < K7ABC\r\nREADME.TXT\r\n/EX\r\n";
  const std::string whole =
      "VORKEN batch record 1\nwork 1 2 1 36\nresume 0\nreply 1 3 0 0\nkept 0 0 0 0\nrest 0\nend\n";
  for (const std::string& record : {std::string(), whole.substr(0, whole.size() - 4), "garbage\n"s,
                                    whole.substr(0, 22) + "wrok" + whole.substr(26)}) {
    SCOPED_TRACE(record);
    ScratchDir dir;
    write_file("VORKEN.CFG", standard_config);
    write_file("VORKEN.TMP", work);
    write_file("VORKEN.TMP (batch)", record);
    write_file("VORKEN.IN", " \n");

    RunResult r = run_vorken(dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(without_reasons(read_file("VORKEN.LOG")), crlf(full_or_read_only("VORKEN.TMP")));
    EXPECT_EQ(reasons(read_file("VORKEN.LOG")),
              crlf("PELDRAN: REASON: reading the batch record 'VORKEN.TMP (batch)': it does not read as a batch "
                   "record of this server\n"));
    EXPECT_EQ(read_file("VORKEN.TMP"), work);
    EXPECT_EQ(read_file("VORKEN.TMP (batch)"), record);
    EXPECT_EQ(read_file("VORKEN.IN"), " \n");
    EXPECT_EQ(listing(),
              sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.TMP", "VORKEN.TMP (batch)"}));
  }
}

// A run killed just after it wrote its batch record, before it let go of the
// set-aside spool, leaves "VORKEN.IN (taken)" beside the record; a message
// a BBS that locks nothing wrote behind the batch's bytes meanwhile is no
// part of the batch. The next run answers the batch again and, from the
// record's count of those bytes, keeps the message and answers it once. A
// record the earlier version wrote (format 1, no such count) is still read:
// its set-aside spool is dropped, as that version did.
TEST(Handoff, ARunKilledBetweenItsRecordAndLettingGoOfTheSetAsideSpoolLosesNothing) {
  const std::string request = "SP SRVCAL < DL1ABC\nfirst.txt\n/EX\n";
  const std::string late = "SP SRVCAL < DL1ABC\nreadme.txt\n/EX\n";
  const std::string work = crlf(request);
  struct Row {
    const char* what;
    const char* format;  // the record's first line, and its "aside" line where it has one
    std::string aside_line;
    std::string set_aside;  // what the stopped run left as VORKEN.IN (taken)
    bool late_answered;
  } rows[] = {
      {"written to while the batch was taken", "VORKEN batch record 2", "aside 34 1\n", request + late, true},
      {"nobody wrote to it", "VORKEN batch record 2", "aside 34 0\n", request, false},
      {"a grown one a lease said was let go", "VORKEN batch record 2", "aside 34 0\n", request + late, true},
      {"a record of the earlier format", "VORKEN batch record 1", "", request, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nSRVCAL\n");
    fs::create_directories("C:/FILES");
    write_file("C:/FILES/FIRST.TXT", "first\r\n");
    write_file("C:/FILES/README.TXT", "read me\r\n");
    write_file("VORKEN.TMP", work);
    write_file("VORKEN.OUT", "");
    write_file("VORKEN.IN", "");
    write_file("VORKEN.IN (taken)", row.set_aside);
    struct stat reply;
    ASSERT_EQ(::stat("VORKEN.OUT", &reply), 0);
    write_file("VORKEN.TMP (batch)", std::string(row.format) + "\nwork 0 0 0 " + std::to_string(work.size()) +
                                         "\nresume 0\nreply " + std::to_string(reply.st_dev) + " " +
                                         std::to_string(reply.st_ino) + " 1 0\nkept 0 0 0 0\nrest 0\n" +
                                         row.aside_line + "end\n");

    EXPECT_EQ(run_vorken(dir.path()).status, 0);
    std::string replies = file_reply("DL1ABC", "", "FIRST.TXT", "first\r\n");
    if (row.late_answered) replies += file_reply("DL1ABC", "", "README.TXT", "read me\r\n");
    EXPECT_EQ(read_file("VORKEN.OUT"), replies);
    EXPECT_EQ(run_vorken(dir.path()).out, banner() + " \n No files to process \n");
    EXPECT_EQ(read_file("VORKEN.OUT"), replies);
    EXPECT_EQ(listing(), sorted({"C:", "VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.OUT", "VORKEN.TMP"}));
  }
}

// ---- Faults found here, kept as tests -----------------------------------------

// The BBS appends to the spool by the name it has; a spool configured in other
// letter case must come back under that name, or the BBS starts a second spool
// that the configured name (now matching the new file exactly) never reaches.
TEST(Handoff, SpoolConfiguredInOtherCaseIsRecreatedUnderItsOwnName) {
  ScratchDir dir;
  write_file("VORKEN.CFG", "vorken.in\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
  write_file("VORKEN.IN", " \n");

  expect_clean_end(run_vorken(dir.path()));
  EXPECT_EQ(read_file("VORKEN.TMP"), " \r\n");
  EXPECT_EQ(listing(), sorted({"VORKEN.CFG", run_lock, "VORKEN.IN", "VORKEN.LOG", "VORKEN.OUT", "VORKEN.TMP"}));
  EXPECT_EQ(length_of("VORKEN.IN"), 0);
}

// The run holds the spool aside under a name with a blank in it, which no
// configured name can be; a work copy or reply file named like the spool with
// something behind it must not be overwritten by the spool, removed with it,
// or fed back as requests.
TEST(Handoff, ConfiguredNameNearTheAsideNameLosesNothing) {
  const std::string near_aside = "VORKEN.IN.TAKEN";
  {
    ScratchDir dir;
    write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.OUT\nVORKEN.IN.TAKEN\nC:\\FILES\\\nN0CALL\n");
    write_file("VORKEN.IN", " \n");
    RunResult r = run_vorken(dir.path());
    const bool in_work_copy = file_exists(near_aside) && read_file(near_aside) == " \r\n";
    const bool in_spool = file_exists("VORKEN.IN") && read_file("VORKEN.IN") == " \n";
    EXPECT_TRUE(in_work_copy || in_spool) << "status " << r.status << "; the batch is neither in the work copy "
                                          << "nor in the spool";
  }
  {
    ScratchDir dir;
    write_file("VORKEN.CFG", "VORKEN.IN\nVORKEN.IN.TAKEN\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n");
    write_file("VORKEN.IN", " \n");
    write_file(near_aside, "old reply\r\n");
    run_vorken(dir.path());
    ASSERT_TRUE(file_exists(near_aside));
    EXPECT_EQ(read_file(near_aside).substr(0, 11), "old reply\r\n");
    if (file_exists("VORKEN.TMP")) {
      EXPECT_EQ(read_file("VORKEN.TMP").find("old reply"), std::string::npos);
    }
  }
}

}  // namespace
