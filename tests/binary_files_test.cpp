// Binary files under the BINARY option, end to end: what goes out encoded
// and what stays as it was, the reply's bytes, the caps, the listing's mark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bbs.h"

namespace {
using namespace bbs;
using namespace std::string_literals;

// A zip's first bytes: control bytes and zero bytes, a CR, a Ctrl-Z.
const std::string zip = "PK\x03\x04\x14\0\0\0\x08\0\r\n\x1A"s + "README.TXT";

std::string too_large(std::string_view title, std::string_view size, std::string_view limit) {
  return head("A", title) + crlf("\n \n Sorry the server could not send you the file: " + std::string(title) +
                                 " \n\n It is " + std::string(size) + " bytes long, and the server sends files of \n" +
                                 " at most " + std::string(limit) + " bytes. \n Thank you... \n \n\n/EX\n");
}

// The reply file and the log of a run that serves `bytes` as `name`.
std::string served(const char* options, std::string_view name, const std::string& bytes) {
  ScratchDir dir;
  setup(options);
  put("C:/FILES/" + std::string(name), bytes);
  EXPECT_EQ(run(ask("A", name)).status, 0);
  return read_file("VORKEN.OUT") + log_without_stamps();
}

// Without the option, or with it OFF, every file goes out as it did: a
// binary file too, under the text-file rule. With it on, a text file still
// goes out byte for byte as before.
TEST(BinaryFiles, TextsAndTheOptionOffKeepTodaysBytes) {
  const std::string texts[] = {"Hello\r\nWorld\r\n\x1A\x1A\x1A\0\0"s, "\xC9\xCD\xBB\r\n\xBA\x84\xBA\r\n\x0C\tend\r\n",
                               std::string(5000, 'x') + "\r\n"};
  for (const std::string& text : texts) {
    const std::string as_text = served("PARTSIZE 2000\r\n", "read.me", text);
    EXPECT_EQ(served("BINARY 7PLUS\r\nPARTSIZE 2000\r\n", "read.me", text), as_text);
    EXPECT_EQ(served("BINARY UUENCODE\r\nPARTSIZE 2000\r\n", "read.me", text), as_text);
  }
  const std::string as_today = served("", "prog.zip", zip);
  EXPECT_EQ(served("BINARY OFF\r\n", "prog.zip", zip), as_today);
  EXPECT_EQ(as_today, file_reply("A", "PROG.ZIP", "PK\x03\x04\x14\0\0\0\x08\0\r\n"s) + logged_request("A", "prog.zip") +
                          " File: prog.zip sucessfully processed 23 bytes \r\n" + logged_done);
}

// The reply's bytes: the usual head, a blank line, the encoded lines (CR LF
// ends), the end; the log line says the size in bytes and the encoding.
TEST(BinaryFiles, UuencodedReplyAndItsLogLine) {
  ScratchDir dir;
  setup("binary uuencode\r\n");
  put("C:/FILES/DOCS/prog.zip", "\x01\x02\x03");
  ASSERT_EQ(run(ask("A", "docs/prog.zip")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"),
            head("A", "DOCS\\PROG.ZIP") + "\r\nbegin 644 prog.zip\r\n#`0(#\r\n`\r\nend\r\n\r\n/EX\r\n");
  EXPECT_EQ(log_without_stamps(), logged_request("A", "docs\\prog.zip") +
                                      " File: docs\\prog.zip sucessfully processed 3 bytes as uuencode \r\n" +
                                      logged_done);
}

// MAXSIZE counts a binary file's bytes; MAXPARTS caps its parts, and the
// reply says what the parts it allows hold.
TEST(BinaryFiles, CapsCountTheFilesBytes) {
  struct Row {
    const char* options;
    std::size_t size;
    const char* limit;  // empty: sent
  } rows[] = {
      {"BINARY UUENCODE\r\nMAXSIZE 100\r\n", 100, ""},
      {"BINARY UUENCODE\r\nMAXSIZE 100\r\n", 101, "100"},
      // 16 lines of 45 bytes a part, 2 parts.
      {"BINARY UUENCODE\r\nPARTSIZE 1000\r\nMAXPARTS 2\r\n", 1440, ""},
      {"BINARY UUENCODE\r\nPARTSIZE 1000\r\nMAXPARTS 2\r\n", 1441, "1440"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.options) + std::to_string(row.size));
    ScratchDir dir;
    setup(row.options);
    put("C:/FILES/prog.zip", zip + std::string(row.size - zip.size(), '\0'));
    ASSERT_EQ(run(ask("A", "prog.zip")).status, 0);
    const std::string size = std::to_string(row.size);
    if (*row.limit == '\0') {
      EXPECT_EQ(log_without_stamps(), logged_request("A", "prog.zip") + " File: prog.zip sucessfully processed " +
                                          size + " bytes as uuencode \r\n" + logged_done);
      continue;
    }
    EXPECT_EQ(read_file("VORKEN.OUT"), too_large("PROG.ZIP", size, row.limit));
    EXPECT_EQ(log_without_stamps(), logged_request("A", "prog.zip") + " PELDRAN: ERROR: too large to send 'prog.zip' " +
                                        size + " bytes, limit " + row.limit + "\r\n" + logged_done);
  }
}

// A listing marks the files that would go out encoded, and only where the
// options send them so.
TEST(BinaryFiles, ListingMarksBinaryFiles) {
  for (const char* options : {"LISTINGS ON\r\n", "LISTINGS ON\r\nBINARY UUENCODE\r\n"}) {
    SCOPED_TRACE(options);
    ScratchDir dir;
    setup(options);
    put("C:/FILES/DOCS/prog.zip", zip);
    put("C:/FILES/DOCS/read.me", "Hello\r\n\x1A\x1A");
    directory("C:/FILES/DOCS/SUB");
    set_mtime("C:/FILES/DOCS");
    ASSERT_EQ(run(ask("A", "docs")).status, 0);
    const std::string mark = std::string(options).find("BINARY") == std::string::npos ? "" : "  binary";
    const std::string date = "  " + std::string(fixed_date);
    EXPECT_EQ(read_file("VORKEN.OUT"),
              head("A", "DOCS") + "\r\n" + "docs\\prog.zip" + std::string(19, ' ') + std::string(9, ' ') + "23" + date +
                  mark + "\r\ndocs\\read.me" + std::string(20, ' ') + std::string(10, ' ') + "9" + date +
                  "\r\ndocs\\SUB\\" + std::string(24, ' ') + "     <DIR>" + date + "\r\n\r\n/EX\r\n");
  }
}

// A described listing marks them in the same way, behind the date and
// before the description, the line still cut at one of the mailbox's pieces.
TEST(BinaryFiles, DescribedListingMarksBinaryFiles) {
  ScratchDir dir;
  setup("LISTINGS ON\r\nDESCRIPTIONS ON\r\nBINARY 7PLUS\r\n");
  put("C:/FILES/DOCS/FILES.BBS",
      "PROG.ZIP The program\r\nREAD.ME Read this first\r\nWIDE.ZIP " + std::string(70, 'w') + "\r\n");
  put("C:/FILES/DOCS/prog.zip", zip);
  put("C:/FILES/DOCS/read.me", "Hello\r\n\x1A\x1A");
  put("C:/FILES/DOCS/bare.zip", zip);
  put("C:/FILES/DOCS/wide.zip", zip);
  set_mtime("C:/FILES/DOCS");
  ASSERT_EQ(run(ask("A", "docs\\*.*")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), head("A", "DOCS\\*.*") +
                                         "\r\n"
                                         "docs\\bare.zip           23  1993-06-02  binary\r\n"
                                         "docs\\FILES.BBS         128  1993-06-02\r\n"
                                         "docs\\prog.zip           23  1993-06-02  binary  The program\r\n"
                                         "docs\\read.me             9  1993-06-02  Read this first\r\n"
                                         "docs\\wide.zip           23  1993-06-02  binary  " +
                                         std::string(31, 'w') + "\r\n\r\n/EX\r\n");
}

// A binary file whose read fails while its parts are written has every
// part taken back, and the requester is told, as for a text in parts. The
// run goes over the faulting file layer: each read at an offset it makes
// (the rule's first block, the encoder's one a part, the work copy's
// read-back) fails in turn, and each that fails the encoder's read must
// leave the short reply alone in the reply file.
TEST(BinaryFiles, PartsOfAFileThatFailsToReadAreTakenBack) {
  const auto lay_out = [] {
    setup("BINARY UUENCODE\r\nPARTSIZE 1000\r\n");
    put("C:/FILES/prog.zip", zip + std::string(5000, '\x01'));
    write_file("VORKEN.IN", ask("A", "prog.zip"));
  };
  const auto faulty = [](std::string_view env) {
    return "VORKEN_QUIET_MS=600000 TZ=UTC " + std::string(env) + " " + VORKEN_FAULTY_BINARY;
  };
  std::vector<long> reads;
  {
    ScratchDir dir;
    lay_out();
    // The trace stays out of the run's directory, whose listing it would change.
    const std::string trace_file = dir.path() + ".trace";
    ASSERT_EQ(std::system((faulty("VORKEN_TRACE=1") + " > /dev/null 2> " + trace_file).c_str()), 0);
    std::ifstream trace(trace_file);
    for (std::string line; std::getline(trace, line);)
      if (line.ends_with(": read_at")) reads.push_back(std::stol(line.substr(line.find("operation ") + 10)));
    std::filesystem::remove(trace_file);
  }
  ASSERT_FALSE(reads.empty());
  int taken_back = 0;
  for (long k : reads) {
    ScratchDir dir;
    lay_out();
    EXPECT_NE(std::system((faulty("VORKEN_FAIL_AT=" + std::to_string(k)) + " > /dev/null 2>&1").c_str()), -1);
    if (log_without_stamps().find("changed while it was sent") == std::string::npos) continue;
    ++taken_back;
    EXPECT_EQ(read_file("VORKEN.OUT"),
              head("A", "PROG.ZIP") + crlf("\n \n Sorry the server could not send you the file: PROG.ZIP \n\n"
                                           " It changed while the server was sending it. \n"
                                           " Please ask for this file again later. \n Thank you... \n \n\n/EX\n"));
    EXPECT_EQ(log_without_stamps(),
              logged_request("A", "prog.zip") +
                  " PELDRAN: ERROR: 'prog.zip' changed while it was sent: its parts are taken back \r\n" + logged_done);
  }
  EXPECT_EQ(taken_back, 7);  // one read a part: 5013 bytes in parts of 720
}

}  // namespace
