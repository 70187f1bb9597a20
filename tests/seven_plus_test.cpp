// The 7PLUS encoder against what the real encoder wrote (tests/data/7plus:
// MANIFEST.tsv lists every input and output), the error reports it answers
// and the correction files it answers them with.
#include "mail/seven_plus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

namespace {

using testing_support::read_file;

const std::string data = std::string(VORKEN_TEST_DATA) + "/7plus/";

// The vectors' inputs were dated 1993-06-02 18:04:09 UTC and encoded in UTC.
constexpr std::time_t vector_time = 739044249;

// Every test below runs on this fixture because the encoder stamps a file's time in local time:
// the expected bytes match only while the zone is UTC. tzset has to follow setenv for the C
// library to take up the new zone.
class SevenPlus : public ::testing::Test {
 protected:
  // Runs before each test, which also undoes the zones TheStopLinesCarryTheLocalTimeInDosForm sets
  // for its own cases.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Serves a string as if it were the file on disk. The lambda keeps a reference to `bytes`, so the
// string must outlive the write it is passed to; a temporary lasts just long enough within one
// call expression. `reads`, if given, counts the calls.
seven_plus::ReadAt reader_of(const std::string& bytes, int* reads = nullptr) {
  return [&bytes, reads](long long offset, unsigned char* out, std::size_t n) -> long long {
    if (reads != nullptr) ++*reads;
    // Past the end the answer is 0, and a block that crosses the end comes back short. That is how
    // a file cut off early looks to the encoder; a failed read is -1, as in `failing` further
    // down.
    if (offset >= static_cast<long long>(bytes.size())) return 0;
    std::size_t k = std::min(n, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, bytes.data() + offset, k);
    return static_cast<long long>(k);
  };
}

// What the encoder writes, each line ended with LF as the vectors' are.
struct Collect {
  std::string text;
  // The callback holds `this`, so the Collect must stay where it is until the write is over. Text
  // is appended and never cleared, hence a new Collect for each output that is compared.
  seven_plus::TextOut out() {
    return [this](std::string_view lines) { text.append(lines); };
  }
};

// Splits a manifest row at its tabs. Empty fields in the middle are kept, but getline yields
// nothing after a final tab, so a row with an empty last column comes out one field short and
// fails the count of 10.
std::vector<std::string> fields_of(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// Turns the manifest's options column into the argument of lines_per_part: "(default)" gives 0,
// which stands for 138 lines, and "-sb 5000" gives 5000, read from behind the four characters of
// "-sb ".
long long part_size_of(const std::string& options) {
  if (options == "(default)") return 0;
  EXPECT_EQ(options.substr(0, 4), "-sb ") << options;
  return std::atoll(options.c_str() + 4);
}

// Each manifest row is one output file. The test plans the input afresh, finds which part the row
// is, encodes that part alone and compares all of its bytes, so parts must not depend on earlier
// ones having been written.
TEST_F(SevenPlus, EveryVectorIsEncodedByteForByte) {
  std::stringstream manifest(read_file(data + "MANIFEST.tsv"));
  std::string row;
  std::getline(manifest, row);  // the column names
  std::map<std::string, int> rows_of_set;
  std::map<std::string, int> parts_of_set;
  int rows = 0;
  while (std::getline(manifest, row)) {
    const std::vector<std::string> f = fields_of(row);
    ASSERT_EQ(f.size(), 10u) << row;
    SCOPED_TRACE(f[0] + " " + f[4] + " " + f[5]);
    const std::string input = read_file(data + f[0] + "/input/" + f[1]);
    // The sizes are checked against the manifest first, so that a damaged or converted test file
    // is reported as such and not as an encoder difference.
    ASSERT_EQ(std::to_string(input.size()), f[2]);
    const std::string expected = read_file(data + f[5]);
    ASSERT_EQ(std::to_string(expected.size()), f[6]);

    const seven_plus::File file{f[1], static_cast<long long>(input.size()), vector_time};
    const seven_plus::Plan plan = seven_plus::plan(file.size, seven_plus::lines_per_part(part_size_of(f[4])));
    const std::string output_name = f[5].substr(f[5].rfind('/') + 1);
    int number = 0;
    // The part's number is not taken from the manifest but found by its name, which tests
    // part_file_name too. Numbers start at 1, so 0 is free to mean that no part has this name.
    for (int k = 1; k <= plan.parts; ++k)
      if (seven_plus::part_file_name(seven_plus::names_of(f[1]), k, plan.parts) == output_name) number = k;
    ASSERT_NE(number, 0) << "no part is named " << output_name;

    Collect got;
    int reads = 0;
    ASSERT_TRUE(seven_plus::write_part(file, plan, number, reader_of(input, &reads), got.out()));
    // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would print both files
    // whole.
    EXPECT_TRUE(got.text == expected) << "part " << number << " differs";
    EXPECT_EQ(reads, 1) << "a part is read in one block";
    // One input may be encoded with several part sizes, so a set is the directory together with
    // the options. Its rows must add up to the parts planned for it, or a part is untested.
    const std::string set = f[0] + f[4];
    ++rows_of_set[set];
    parts_of_set[set] = plan.parts;
    ++rows;
  }
  EXPECT_EQ(rows, 76);
  EXPECT_EQ(rows_of_set, parts_of_set) << "every part of every set is in the manifest";
}

struct CorrectionCase {
  const char* dir;
  const char* input;  // the vector whose input the parts were made from
  const char* name;
  const char* stem;
  int pieces;
};

const CorrectionCase correction_cases[] = {
    {"v13-correction", "v07", "TEST.BIN", "test", 1},
    {"v14-correction-split", "v08", "a_rather_long_file_name.tar.gz", "a_rather", 2},
    {"v15-correction-labels", "v08", "a_rather_long_file_name.tar.gz", "a_rather", 1},
};

// Follows the order a caller needs: read the report, check it against the file, ask how many
// pieces the answer takes, then write each piece, counted from 0. Every piece must equal the
// stored one byte for byte.
TEST_F(SevenPlus, EveryReturnedReportIsAnsweredWithTheRealCorrectionFile) {
  for (const CorrectionCase& c : correction_cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = data + c.dir + "/";
    const std::string input = read_file(data + c.input + "/input/" + c.name);
    const seven_plus::File file{c.name, static_cast<long long>(input.size()), vector_time};
    seven_plus::ErrorReport report;
    ASSERT_EQ(seven_plus::read_error_report(read_file(dir + c.stem + ".err"), report), seven_plus::ReportFault::none);
    ASSERT_EQ(seven_plus::check_error_report(report, file), seven_plus::ReportFault::none);
    ASSERT_EQ(seven_plus::correction_pieces(report), c.pieces);
    const seven_plus::Names names = seven_plus::names_of(c.name);
    for (int piece = 0; piece < c.pieces; ++piece) {
      const std::string piece_name = seven_plus::correction_file_name(names, piece).c_str();
      Collect got;
      ASSERT_TRUE(seven_plus::write_correction(file, report, piece, reader_of(input), got.out()));
      EXPECT_TRUE(got.text == read_file(dir + piece_name)) << piece_name << " differs";
    }
    // `c.pieces` is also the index of the piece after the last. No such file may exist in the
    // vector's directory, or the table above would leave a real piece uncompared.
    EXPECT_FALSE(
        testing_support::file_exists(dir + std::string(seven_plus::correction_file_name(names, c.pieces).c_str())));
  }
}

// The stamp is the DOS date word followed by the time word. 1AC2 is year 13 after 1980, month 6,
// day 2; 9084 is 18 h, 4 min and 4 units of two seconds, so 18:04:09 is stored as 18:04:08. One
// second later the unit becomes 5, and summer time turns hour 18 into 20, giving A084.
TEST_F(SevenPlus, TheStopLinesCarryTheLocalTimeInDosForm) {
  struct Case {
    const char* zone;
    std::time_t modified;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC", vector_time, " [1AC29084] "},
      {"UTC", vector_time + 1, " [1AC29085] "},  // DOS counts seconds in twos
      {"UTC", vector_time + 2, " [1AC29085] "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", vector_time, " [1AC2A084] "},  // 20:04 in summer time
  };
  const std::string input = "R";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stamp);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // One byte makes a single part, which is why the stop line names TEST.7PL and not a numbered
    // part.
    const seven_plus::File file{"TEST.BIN", 1, c.modified};
    Collect got;
    ASSERT_TRUE(seven_plus::write_part(file, seven_plus::plan(1, 138), 1, reader_of(input), got.out()));
    EXPECT_NE(got.text.find(" stop_7+. (TEST.7PL)" + std::string(c.stamp)), std::string::npos) << got.text;
  }
}

TEST_F(SevenPlus, AReportIsReadAsTheDecoderWroteIt) {
  seven_plus::ErrorReport report;
  ASSERT_EQ(seven_plus::read_error_report(read_file(data + "v14-correction-split/a_rather.err"), report),
            seven_plus::ReportFault::none);
  EXPECT_EQ(report.name, "A_RATHER.GZ");
  EXPECT_EQ(report.long_name, "a_rather_long_file_name.tar.gz");
  EXPECT_EQ(report.lines, 138);
  EXPECT_EQ(report.size, 100000);
  EXPECT_EQ(report.time_stamp, 0x1AC29084u);
  // The missing lines form one flat list, part after part. With 20 lines for each part, index 19
  // is the last of part 1 (3 + 19 * 7 = 136, or 088 hex) and index 20 the first of part 2.
  ASSERT_EQ(report.missing.size(), 8u * 20u);  // lines 3, 10, ... 136 of parts 1 to 8, on two lines each
  EXPECT_EQ(report.missing[19].part, 1);
  EXPECT_EQ(report.missing[19].line, 0x088);
  EXPECT_EQ(report.missing[20].part, 2);
  EXPECT_EQ(report.missing[20].line, 0x003);
}

// A report's CRC line made to fit its text, as a decoder would write it:
// the one of the 65536 that reads.
std::string with_fitting_crc(const std::string& text) {
  // The four digits right behind the first "CRC " are the ones replaced.
  const std::size_t at = text.find("CRC ") + 4;
  // Tries every value and lets read_error_report itself be the judge, so the test needs no CRC
  // routine of its own. It works only for texts that are otherwise well formed: a report that
  // names an impossible part or line must still read as none here and be refused later by
  // check_error_report.
  for (unsigned crc = 0; crc < 0x10000; ++crc) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04X", crc);
    std::string candidate = text;
    candidate.replace(at, 4, digits);
    seven_plus::ErrorReport report;
    if (seven_plus::read_error_report(candidate, report) == seven_plus::ReportFault::none) return candidate;
  }
  ADD_FAILURE() << "no CRC fits";
  return text;
}

// Replaces the first occurrence only. A missing `from` fails the test, since the unchanged report
// would otherwise be tested under the row's name.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(SevenPlus, AReportThatCannotBeAnsweredSaysWhy) {
  const std::string v13 = read_file(data + "v13-correction/test.err");
  const std::string v14 = read_file(data + "v14-correction-split/a_rather.err");
  // Both files match their reports in name, size and time, so each refused row below differs from
  // an answerable one in a single respect.
  const seven_plus::File test_bin{"TEST.BIN", 36000, vector_time};
  const seven_plus::File long_name{"a_rather_long_file_name.tar.gz", 100000, vector_time};
  using seven_plus::ReportFault;
  struct Case {
    const char* what;
    std::string text;
    seven_plus::File file;
    ReportFault fault;
  };
  // The bad line numbers follow from the plan. Lines count from 0, so a part of 138 ends at 089
  // and 08A is one too far. 36000 bytes make 5 parts, the last with 36000 - 4 * 8556 = 1776 bytes
  // or 29 lines, so there 01D (29) is the first line past the end. These edits need a fitting CRC,
  // or they would be malformed instead.
  const Case cases[] = {
      {"as written", v13, test_bin, ReportFault::none},
      {"CR LF line ends", testing_support::crlf(v13), test_bin, ReportFault::none},
      {"text around it", "From: DL1ABC\n\n" + v13 + "73 de DL1ABC\n", test_bin, ReportFault::none},
      {"no long name", with_fitting_crc(replaced(v13, " /TEST.BIN/", "")), test_bin, ReportFault::none},
      {"a wrong CRC", replaced(v13, "CRC 6FBF", "CRC 6FBE"), test_bin, ReportFault::malformed},
      {"a CRC of three digits", replaced(v13, "CRC 6FBF", "CRC FBF"), test_bin, ReportFault::malformed},
      {"a line changed under its CRC", replaced(v13, "00A FFF", "00B FFF"), test_bin, ReportFault::malformed},
      {"no stop line", replaced(v13, " stop_text.", ""), test_bin, ReportFault::malformed},
      {"not a report", "hello\n", test_bin, ReportFault::malformed},
      {"another file's name", v13, {"OTHER.BIN", 36000, vector_time}, ReportFault::other_file},
      {"another long name", v14, {"a_rather_long_file_name2.tar.gz", 100000, vector_time}, ReportFault::other_file},
      {"another size", v13, {"TEST.BIN", 36001, vector_time}, ReportFault::other_file},
      {"a line past its part's end", with_fitting_crc(replaced(v13, "003 FFF", "08A FFF")), test_bin,
       ReportFault::other_file},
      {"a line past the file's end", with_fitting_crc(replaced(v13, "04\n003 FFF", "05\n01D FFF")), test_bin,
       ReportFault::other_file},
      {"a part the file never had", with_fitting_crc(replaced(v13, "04\n", "06\n")), test_bin, ReportFault::other_file},
      {"a file changed since", v13, {"TEST.BIN", 36000, vector_time + 2}, ReportFault::changed},
      {"the long name's file changed", v14, {long_name.name, 100000, vector_time - 3600}, ReportFault::changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seven_plus::ErrorReport report;
    ReportFault fault = seven_plus::read_error_report(c.text, report);
    // Only a report that was read is checked against the file; a malformed one keeps its first
    // fault.
    if (fault == ReportFault::none) fault = seven_plus::check_error_report(report, c.file);
    EXPECT_EQ(fault, c.fault);
  }
}

// The rows agree with part_size / 71 - 2, rounded down and held between 1 and 512: 36000 / 71 is
// 507, giving 505 lines, while 142 would give 0 and is raised to 1. A size of 0 is the exception
// and means the default of 138.
TEST_F(SevenPlus, APartSizeGivesTheLinesOf7plusOwnOption) {
  const std::pair<long long, int> cases[] = {
      {0, 138}, {5000, 68}, {36000, 505}, {36491, 511}, {36562, 512}, {1000000000000LL, 512},
      {213, 1}, {142, 1},   {1, 1},
  };
  for (auto [part_size, lines] : cases) EXPECT_EQ(seven_plus::lines_per_part(part_size), lines) << part_size;
}

// A line carries 62 bytes of the file, so a full block is lines * 62. A file smaller than one
// block shrinks the plan to fit: 4000 bytes at 68 lines stay below 4216, so the block is 4000 and
// the lines are 65, rounded up. Otherwise the parts are the size over the block, rounded up: 10000
// / 4216 gives 3.
TEST_F(SevenPlus, AFileIsCutIntoPartsAsTheEncoderCutsIt) {
  struct Case {
    long long size;
    int lines;
    long long block;
    int plan_lines;
    int parts;
  };
  // The plan does not stop at 255 parts; it returns 256 or 858 as counted, and a caller has to
  // compare the count with the limit.
  const Case cases[] = {
      {1, 138, 1, 1, 1},
      {124, 138, 124, 2, 1},
      {4000, 68, 4000, 65, 1},
      {10000, 138, 8556, 138, 2},
      {10000, 68, 4216, 68, 3},
      {36000, 138, 8556, 138, 5},
      {100000, 505, 31310, 505, 4},
      {8094720, 512, 31744, 512, 255},  // the largest file 7PLUS carries
      {8094721, 512, 31744, 512, 256},  // one byte more: one part too many
      {7340032, 505, 31310, 505, 235},  // 7 MiB at PARTSIZE 36000
      {7340032, 138, 8556, 138, 858},
  };
  for (const Case& c : cases) {
    const seven_plus::Plan p = seven_plus::plan(c.size, c.lines);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.block, c.block) << c.size << " " << c.lines;
    EXPECT_EQ(p.lines, c.plan_lines) << c.size << " " << c.lines;
    EXPECT_EQ(p.parts, c.parts) << c.size << " " << c.lines;
  }
}

// The header name is upper case and cut to 8 and 3 characters, with the extension taken from
// behind the last dot. Characters outside the permitted set become underscores byte by byte, so
// the two UTF-8 bytes of É give two. Part and correction files use the stem in lower case.
TEST_F(SevenPlus, NamesAreTheEncoders83Names) {
  struct Case {
    const char* name;
    const char* header;
    const char* stem;
    const char* one_part;
    const char* part_12_of_30;
    const char* first_piece;
    const char* second_piece;
  };
  const Case cases[] = {
      {"TEST.BIN", "TEST.BIN", "TEST", "test.7pl", "test.p0c", "test.cor", "test.c01"},
      {"test.bin", "TEST.BIN", "TEST", "test.7pl", "test.p0c", "test.cor", "test.c01"},
      {"README", "README", "README", "readme.7pl", "readme.p0c", "readme.cor", "readme.c01"},
      {"a_rather_long_file_name.tar.gz", "A_RATHER.GZ", "A_RATHER", "a_rather.7pl", "a_rather.p0c", "a_rather.cor",
       "a_rather.c01"},
      {"my file+(1).jpeg", "MY_FILE_.JPE", "MY_FILE_", "my_file_.7pl", "my_file_.p0c", "my_file_.cor", "my_file_.c01"},
      {"!#$%-_`~.a;b", "!#$%-_`_.A_B", "!#$%-_`_", "!#$%-_`_.7pl", "!#$%-_`_.p0c", "!#$%-_`_.cor", "!#$%-_`_.c01"},
      {"CAFÉ.TXT", "CAF__.TXT", "CAF__", "caf__.7pl", "caf__.p0c", "caf__.cor", "caf__.c01"},
      {"NOEXT.", "NOEXT", "NOEXT", "noext.7pl", "noext.p0c", "noext.cor", "noext.c01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const seven_plus::Names names = seven_plus::names_of(c.name);
    EXPECT_EQ(names.header, c.header);
    EXPECT_EQ(names.stem, c.stem);
    EXPECT_EQ(seven_plus::part_file_name(names, 1, 1), c.one_part);
    EXPECT_EQ(seven_plus::part_file_name(names, 12, 30), c.part_12_of_30);
    EXPECT_EQ(seven_plus::correction_file_name(names, 0), c.first_piece);
    EXPECT_EQ(seven_plus::correction_file_name(names, 1), c.second_piece);
  }
  const seven_plus::Names test = seven_plus::names_of("TEST.BIN");
  // The count of parts, not the number, decides the extension: part 1 of 1 is .7pl, part 1 of 2 is
  // .p01. Numbers are in hex, so 16 is p10 and 255, pff, is the last that fits two digits.
  EXPECT_EQ(seven_plus::part_file_name(test, 1, 2), "test.p01");
  EXPECT_EQ(seven_plus::part_file_name(test, 16, 255), "test.p10");
  EXPECT_EQ(seven_plus::part_file_name(test, 255, 255), "test.pff");
  EXPECT_EQ(seven_plus::correction_file_name(test, 0), "test.cor");
}

TEST_F(SevenPlus, AFileThatCannotBeReadOrEndedEarlyTakesThePartBack) {
  const std::string input = read_file(data + "v07/input/TEST.BIN");
  const seven_plus::File file{"TEST.BIN", 36000, vector_time};
  const seven_plus::Plan plan = seven_plus::plan(file.size, seven_plus::default_lines);
  // Part 4 ends at byte 4 * 8556 = 34224, inside the 35000 bytes left, and still succeeds. Part 5
  // needs the bytes from there to 36000 and gets 776 of 1776, so it must fail.
  const std::string shorter = input.substr(0, 35000);
  const seven_plus::ReadAt failing = [](long long, unsigned char*, std::size_t) -> long long { return -1; };
  Collect got;
  EXPECT_TRUE(seven_plus::write_part(file, plan, 4, reader_of(shorter), got.out()));
  EXPECT_FALSE(seven_plus::write_part(file, plan, 5, reader_of(shorter), got.out()));
  EXPECT_FALSE(seven_plus::write_part(file, plan, 1, failing, got.out()));
  // The plan has 5 parts, so a sixth is refused even though the file reads well.
  EXPECT_FALSE(seven_plus::write_part(file, plan, 6, reader_of(input), got.out()));

  seven_plus::ErrorReport report;
  ASSERT_EQ(seven_plus::read_error_report(read_file(data + "v13-correction/test.err"), report),
            seven_plus::ReportFault::none);
  EXPECT_FALSE(seven_plus::write_correction(file, report, 0, failing, got.out()));
  EXPECT_FALSE(seven_plus::write_correction(file, report, 0, reader_of(input.substr(0, 20000)), got.out()));
  // This report is answered in one piece, number 0, so piece 1 does not exist and is refused.
  EXPECT_FALSE(seven_plus::write_correction(file, report, 1, reader_of(input), got.out()));
}

}  // namespace
