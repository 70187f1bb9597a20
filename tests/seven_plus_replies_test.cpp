// BINARY 7PLUS end to end: the reply file holds every vector's parts byte
// for byte (CR LF line ends, one reply each, the piece rule's blanks), a
// returned error report gets the real encoder's correction pieces, and a
// report that cannot be answered a reply that says why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbs.h"
#include "mail/binary_rule.h"

namespace {
using namespace bbs;

const std::string data = std::string(VORKEN_TEST_DATA) + "/7plus/";

// What the mailbox would take for a message's end gets the blank in front,
// as in every reply.
std::string guarded(const std::string& lines) {
  std::string out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::string start = upper(line.substr(0, 3));
    if (start == "/EX" || start == "/AB") out += ' ';
    out += line + "\r\n";
  }
  return out;
}

// One reply carrying `lines` (LF ends, as the vectors hold them).
std::string encoded_reply(std::string_view sender, std::string_view title, const std::string& lines) {
  return head(sender, title) + "\r\n" + guarded(lines) + "\r\n/EX\r\n";
}

std::string request_with(std::string_view sender, std::string_view name, const std::string& body) {
  return crlf("SP SRVCAL < " + std::string(sender) + "\n" + std::string(name) +
              "\nR:930602/1804Z @:HOME.BBS [Home] #:101\n\n" + body + "/EX\n");
}

// A vector set of MANIFEST.tsv: its input and the parts the real encoder wrote.
struct VectorSet {
  std::string id, input, options;
  std::vector<std::string> parts;
};

std::vector<VectorSet> vector_sets() {
  std::vector<VectorSet> sets;
  std::ifstream manifest(data + "MANIFEST.tsv");
  std::string row;
  std::getline(manifest, row);
  while (std::getline(manifest, row)) {
    std::vector<std::string> f;
    std::istringstream fields(row);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (sets.empty() || sets.back().id != f[0] || sets.back().options != f[4]) sets.push_back({f[0], f[1], f[4], {}});
    sets.back().parts.push_back(f[5]);
  }
  return sets;
}

std::string options_of(const VectorSet& set) {
  std::string options = "BINARY 7PLUS\r\nMAXPARTS 255\r\n";
  if (set.options.starts_with("-sb ")) options += "PARTSIZE " + set.options.substr(4) + "\r\n";
  return options;
}

// Every vector whose input the binary rule takes for a binary comes out as
// the real encoder's parts, with PARTSIZE n for its -sb n. Two inputs are
// texts, and go out as their text: v11's, and v01's single byte, which
// happens to be a letter.
TEST(SevenPlusReplies, EveryVectorsPartsByteForByte) {
  int compared = 0;
  for (const VectorSet& set : vector_sets()) {
    SCOPED_TRACE(set.id + " " + set.options);
    const std::string input = read_file(data + set.id + "/input/" + set.input);
    const std::size_t n = std::min(input.size(), binary_rule::block);
    if (!binary_rule::is_binary({reinterpret_cast<const unsigned char*>(input.data()), n},
                                static_cast<long long>(input.size()))) {
      EXPECT_TRUE(set.id == "v11" || set.id == "v01") << set.id;
      continue;
    }
    ScratchDir dir;
    setup(options_of(set));
    put("C:/FILES/" + set.input, input);
    ASSERT_EQ(run(ask("A", set.input)).status, 0);
    std::string expected;
    const std::string title = upper(set.input);
    const std::size_t count = set.parts.size();
    for (std::size_t i = 0; i < count; ++i)
      expected += encoded_reply(
          "A", count == 1 ? title : title + " part " + std::to_string(i + 1) + "/" + std::to_string(count),
          read_file(data + set.parts[i]));
    EXPECT_EQ(read_file("VORKEN.OUT"), expected);
    EXPECT_EQ(log_without_stamps(), logged_request("A", set.input) + " File: " + set.input + " sucessfully processed " +
                                        std::to_string(input.size()) + " bytes as 7PLUS \r\n" + logged_done);
    ++compared;
  }
  EXPECT_EQ(compared, 20);
}

// The returned error reports of v13 to v15 get the real encoder's
// correction files, each piece a reply titled with the name it is saved
// under.
TEST(SevenPlusReplies, ErrorReportsGetTheirCorrection) {
  struct Row {
    const char* vector;
    const char* input;
    const char* report;
    std::vector<std::string> pieces;
    const char* lines;
  } rows[] = {
      {"v07", "TEST.BIN", "v13-correction/test.err", {"v13-correction/test.cor"}, "2"},
      {"v08",
       "a_rather_long_file_name.tar.gz",
       "v14-correction-split/a_rather.err",
       {"v14-correction-split/a_rather.cor", "v14-correction-split/a_rather.c01"},
       "160"},
      {"v08",
       "a_rather_long_file_name.tar.gz",
       "v15-correction-labels/a_rather.err",
       {"v15-correction-labels/a_rather.cor"},
       "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.report);
    ScratchDir dir;
    setup("BINARY 7PLUS\r\n");
    put("C:/FILES/" + std::string(row.input), read_file(data + row.vector + "/input/" + row.input));
    ASSERT_EQ(run(request_with("A", row.input, read_file(data + row.report))).status, 0);
    std::string expected;
    for (const std::string& piece : row.pieces) {
      const std::string file = piece.substr(piece.find('/') + 1);
      // The name gives way to the mark where the title line would be too long.
      expected +=
          encoded_reply("A", upper(std::string(row.input)).substr(0, 53 - 12 - file.size()) + " correction " + file,
                        read_file(data + piece));
    }
    EXPECT_EQ(read_file("VORKEN.OUT"), expected);
    // None of the lines is the file's last: 62 bytes each.
    EXPECT_EQ(log_without_stamps(), logged_request("A", row.input) + " File: " + row.input + " sucessfully processed " +
                                        std::to_string(62 * std::stoi(row.lines)) + " bytes as 7PLUS correction of " +
                                        row.lines + " lines in " + std::to_string(row.pieces.size()) + " pieces \r\n" +
                                        logged_done);
  }
}

// A report that is damaged, names another file or a file of another size,
// or was written for the file before it changed, gets no correction.
TEST(SevenPlusReplies, ReportsThatCannotBeAnsweredSayWhy) {
  const std::string report = read_file(data + "v13-correction/test.err");
  const std::string input = read_file(data + "v07/input/TEST.BIN");
  std::string damaged = report;
  damaged.replace(damaged.find("00A FFF"), 7, "00B FFF");
  struct Row {
    const char* what;
    std::string body;
    std::string file;
    bool touched;  // the file's time stamp moved since the parts went out
    std::string logged, told;
  } rows[] = {
      {"CRC line wrong", damaged, input, false, "is damaged (its CRC line)",
       " The report is damaged: its CRC line does not check. \n"
       " Please send the .ERR file your decoder wrote again, unchanged. \n"},
      {"another size", report, input + "x", false, "is for another file (name or size)",
       " The report is not for this file: its name or size differs. \n"
       " Please send it under the title of the file it is for. \n"},
      {"changed since", report, input, true, "is for an older version of the file (time stamp)",
       " The file has changed since its parts were sent, so a correction \n"
       " would not fit them. Please ask for the whole file again. \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    setup("BINARY 7PLUS\r\n");
    put("C:/FILES/TEST.BIN", row.file);
    if (row.touched) {
      timespec times[2] = {{fixed_mtime + 3600, 0}, {fixed_mtime + 3600, 0}};
      ::utimensat(AT_FDCWD, "C:/FILES/TEST.BIN", times, 0);
    }
    ASSERT_EQ(run(request_with("A", "TEST.BIN", row.body)).status, 0);
    EXPECT_EQ(
        read_file("VORKEN.OUT"),
        head("A", "TEST.BIN") +
            crlf("\n \n Sorry the server could not answer your 7PLUS error report \n for the file: TEST.BIN \n\n" +
                 row.told + " Thank you... \n \n\n/EX\n"));
    EXPECT_EQ(log_without_stamps(), logged_request("A", "TEST.BIN") +
                                        " PELDRAN: ERROR: 7PLUS error report for 'TEST.BIN' " + row.logged +
                                        ": not answered \r\n" + logged_done);
  }
}

// 7PLUS numbers at most 255 parts, and MAXPARTS may allow fewer: a file
// that needs more is not sent, and the reply says what the parts hold.
TEST(SevenPlusReplies, PartsOverTheCapAreNotSent) {
  struct Row {
    const char* options;
    long long size;
    const char* limit;
  } rows[] = {
      // 138 lines of 62 bytes a part: 8556 bytes.
      {"BINARY 7PLUS\r\nMAXPARTS 2\r\n", 2 * 8556, ""},
      {"BINARY 7PLUS\r\nMAXPARTS 2\r\n", 2 * 8556 + 1, "17112"},
      // PARTSIZE 213: one line a part, 62 bytes; 255 parts at most whatever MAXPARTS says.
      {"BINARY 7PLUS\r\nPARTSIZE 213\r\nMAXPARTS 1000\r\n", 255 * 62, ""},
      {"BINARY 7PLUS\r\nPARTSIZE 213\r\nMAXPARTS 1000\r\n", 255 * 62 + 1, "15810"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.options) + std::to_string(row.size));
    ScratchDir dir;
    setup(row.options);
    put("C:/FILES/prog.zip", "PK\x03\x04" + std::string(static_cast<std::size_t>(row.size) - 4, 'x'));
    ASSERT_EQ(run(ask("A", "prog.zip")).status, 0);
    const std::string size = std::to_string(row.size);
    const std::string logged =
        *row.limit == '\0'
            ? " File: prog.zip sucessfully processed " + size + " bytes as 7PLUS \r\n"
            : " PELDRAN: ERROR: too large to send 'prog.zip' " + size + " bytes, limit " + row.limit + "\r\n";
    EXPECT_EQ(log_without_stamps(), logged_request("A", "prog.zip") + logged + logged_done);
  }
}

}  // namespace
