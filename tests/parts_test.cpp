// Files in parts, the size cap and the limit per sender: where parts end,
// the copy of one part's text, and whole runs at each option's edges.
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bbs.h"
#include "dos/text_file.h"
#include "mail/parts.h"
#include "mail/reply.h"
#include "mail/senders.h"

namespace {
using namespace bbs;

std::vector<long long> part_lengths(const std::string& bytes, long long size, std::size_t block_size) {
  write_file("TEXT.TXT", bytes);
  dos::TextFile text;
  EXPECT_TRUE(text.open("TEXT.TXT", dos::Mode::read));
  std::vector<char> block(block_size);
  parts::Scout scout(text, size, block);
  std::vector<long long> lengths;
  for (long long n = scout.next(); n > 0; n = scout.next()) lengths.push_back(n);
  return lengths;
}

TEST(Parts, EndAtLineEndsOrWhereALongLineFillsThem) {
  using Lengths = std::vector<long long>;
  struct Row {
    const char* what;
    std::string bytes;
    long long size;
    Lengths lengths;
  } rows[] = {
      {"empty", "", 10, {}},
      {"exactly one part", "0123456789", 10, {10}},
      {"one character more, no line end: cut", "0123456789A", 10, {10, 1}},
      {"a line end as the part's last character", "abc\ndef\nghi\n", 8, {8, 4}},
      {"the last line end within the part", "abc\ndefgh\n", 5, {4, 5, 1}},
      {"empty lines", "\n\n\n", 1, {1, 1, 1}},
      {"a long line cut twice", std::string(25, 'x') + "\n", 10, {10, 10, 6}},
      {"line ends count once", "ab\r\ncd\r\n", 3, {3, 3}},
      {"a Ctrl-Z ends the text", "abcd\nefgh\x1Aijkl", 5, {5, 4}},
  };
  for (const Row& row : rows) {
    for (std::size_t block : {1u, 2u, 3u, 7u, 65536u}) {
      SCOPED_TRACE(std::string(row.what) + ", block " + std::to_string(block));
      ScratchDir dir;
      EXPECT_EQ(part_lengths(row.bytes, row.size, block), row.lengths);
    }
  }
}

// Each part's text begins a line of its own message, so a marker there is
// stuffed even where the file has it in the middle of a line; a marker cut
// by a part's end is no marker in either message.
TEST(Parts, CopyOfOnePartStuffsItsOwnLineStarts) {
  struct Row {
    const char* what;
    std::string text;
    std::vector<long long> limits;
    std::string copied;  // the parts, each followed by "|"
  } rows[] = {
      {"marker at a cut", "ab/EX\n", {2, 4}, "ab| /EX\n|"},
      {"marker at a line end split", "ab\n/AB\n", {3, 4}, "ab\n| /AB\n|"},
      {"marker cut by the part's end", "/E/EX\n", {2, 4}, "/E| /EX\n|"},
      {"half a marker at the end", "x\n/E", {4}, "x\n/E|"},
      {"marker within a part", "a\n/ex\nb\n", {8}, "a\n /ex\nb\n|"},
      {"the rest after the last limit", "a\n/AB\n", {2, -1}, "a\n| /AB\n|"},
      // The mailbox's pieces are counted from the part's start: where the
      // file's line has one, the part's need not, and the other way round.
      {"a later piece of a part cut from a long line",
       std::string(89, 'x') + "/EX\n",
       {10, -1},
       std::string(10, 'x') + "|" + std::string(79, 'x') + " /EX\n|"},
      {"the file's piece, not the part's",
       std::string(79, 'x') + "/EX\n",
       {5, -1},
       std::string(5, 'x') + "|" + std::string(74, 'x') + "/EX\n|"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("IN.TXT", row.text);
    dos::TextFile in, out;
    ASSERT_TRUE(in.open("IN.TXT", dos::Mode::read));
    ASSERT_TRUE(out.open("OUT.TXT", dos::Mode::read_write));
    for (long long limit : row.limits) {
      reply::copy_served_text(in, out, limit);
      out.write("|");
    }
    out.close();
    EXPECT_EQ(read_file("OUT.TXT"), crlf(row.copied));
  }
}

std::string part(std::string_view title, int number, int count, std::string_view text) {
  return file_reply("A", std::string(title) + " part " + std::to_string(number) + "/" + std::to_string(count), text);
}

TEST(Parts, FileLongerThanAPartGoesOutInParts) {
  const std::string line29 = std::string(29, 'l') + "\r\n";
  const std::string nine = std::string(9, 'n') + "\r\n";
  std::string seven, ten;
  for (int i = 0; i < 7; ++i) seven += line29;
  for (int i = 0; i < 10; ++i) ten += nine;
  const std::string name49 = std::string(45, 'n') + ".txt";
  const std::string title44 = std::string(44, 'N');
  struct Row {
    const char* what;
    std::string name, bytes;
    std::string replies;
  } rows[] = {
      {"at line ends", "lines.txt", seven,
       part("LINES.TXT", 1, 3, line29 + line29 + line29) + part("LINES.TXT", 2, 3, line29 + line29 + line29) +
           part("LINES.TXT", 3, 3, line29)},
      {"in the middle of a long line", "long.txt", std::string(250, 'x') + "\r\n",
       part("LONG.TXT", 1, 3, std::string(100, 'x')) + part("LONG.TXT", 2, 3, std::string(100, 'x')) +
           part("LONG.TXT", 3, 3, std::string(50, 'x') + "\r\n")},
      {"100 characters (110 bytes) fit one part: sent as ever", "ten.txt", ten, file_reply("A", "TEN.TXT", ten)},
      {"101 characters make two", "more.txt", ten + "z", part("MORE.TXT", 1, 2, ten) + part("MORE.TXT", 2, 2, "z")},
      {"a marker the cut brings to a line start is stuffed", "cut.txt", std::string(100, 'a') + "/EX tail\r\n",
       part("CUT.TXT", 1, 2, std::string(100, 'a')) + part("CUT.TXT", 2, 2, " /EX tail\r\n")},
      {"a long name gives way to the mark", name49, std::string(150, 'y'),
       part(title44, 1, 2, std::string(100, 'y')) + part(title44, 2, 2, std::string(50, 'y'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    setup("PARTSIZE 100\r\n");
    put("C:/FILES/" + row.name, row.bytes);
    ASSERT_EQ(run(ask("A", row.name)).status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), row.replies);
    // The request is logged once, with the file's whole length.
    EXPECT_EQ(log_without_stamps(), logged_request("A", row.name) + " File: " + row.name + " sucessfully processed " +
                                        std::to_string(row.bytes.size()) + " bytes \r\n" + logged_done);
    // "File: " TITLE " " within the 60 characters the mailbox keeps.
    const std::string reply = read_file("VORKEN.OUT");
    for (std::size_t at = reply.find("\r\nFile: "); at != std::string::npos; at = reply.find("\r\nFile: ", at + 1)) {
      std::size_t end = reply.find("\r\n", at + 2);
      if (reply.compare(end - 4, 4, " BBS") != 0) {
        EXPECT_LE(end - at - 2, reply::title_line_limit);
      }
    }
  }
}

std::string too_large(std::string_view title, std::string_view size, std::string_view limit) {
  return head("A", title) + crlf("\n \n Sorry the server could not send you the file: " + std::string(title) +
                                 " \n\n It is " + std::string(size) + " bytes long, and the server sends files of \n" +
                                 " at most " + std::string(limit) + " bytes. \n Thank you... \n \n\n/EX\n");
}

// The cap counts the bytes on disk, as the log's processed-bytes line does.
TEST(SizeCap, FileOverTheCapIsNotSent) {
  ScratchDir dir;
  setup("MAXSIZE 14\r\nPARTSIZE 100\r\n");
  put("C:/FILES/even.txt", "Hello\r\nWorld\r\n");
  put("C:/FILES/over.txt", "Hello\r\nWorld!\r\n");
  ASSERT_EQ(run(ask("A", "even.txt") + ask("A", "over.txt")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"),
            file_reply("A", "EVEN.TXT", "Hello\r\nWorld\r\n") + too_large("OVER.TXT", "15", "14"));
  EXPECT_EQ(log_without_stamps(),
            logged_request("A", "even.txt") + " File: even.txt sucessfully processed 14 bytes \r\n" +
                logged_request("A", "over.txt") +
                " PELDRAN: ERROR: too large to send 'over.txt' 15 bytes, limit 14\r\n" + logged_done);
}

// MAXPARTS bounds the parts of one file: one that would need more is
// answered as a file over the cap, the cap being what the parts can hold.
TEST(SizeCap, FileNeedingMorePartsThanAllowedIsNotSent) {
  ScratchDir dir;
  setup("PARTSIZE 100\r\nMAXPARTS 2\r\n");
  put("C:/FILES/two.txt", std::string(200, 't'));
  put("C:/FILES/three.txt", std::string(201, 'h'));
  ASSERT_EQ(run(ask("A", "two.txt") + ask("A", "three.txt")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), part("TWO.TXT", 1, 2, std::string(100, 't')) +
                                         part("TWO.TXT", 2, 2, std::string(100, 't')) +
                                         too_large("THREE.TXT", "201", "200"));
  EXPECT_EQ(log_without_stamps(),
            logged_request("A", "two.txt") + " File: two.txt sucessfully processed 200 bytes \r\n" +
                logged_request("A", "three.txt") +
                " PELDRAN: ERROR: too large to send 'three.txt' 201 bytes, limit 200\r\n" + logged_done);
  // Without the option a file has at most 100 parts.
  setup("PARTSIZE 100\r\n");
  put("C:/FILES/many.txt", std::string(100 * 100 + 1, 'm'));
  write_file("VORKEN.OUT", "");
  ASSERT_EQ(run(ask("A", "many.txt")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), too_large("MANY.TXT", "10001", "10000"));
}

// A file that shrinks while its parts go out: the parts written would
// promise parts that never come, so they are taken back and the requester
// told to ask again. Here the BBS's side cuts the file down as soon as the
// first replies reach the reply file, which is after the run has read the
// file through to lay its parts out.
TEST(Parts, AFileThatShrinksWhileSentIsTakenBackAndApologisedFor) {
  ScratchDir dir;
  setup("PARTSIZE 100\r\nMAXPARTS 100000\r\n");
  std::string text;
  while (text.size() < 5'000'000) text += std::string(98, 'z') + "\r\n";
  put("C:/FILES/shrinks.txt", text);
  write_file("VORKEN.OUT", "");
  write_file("VORKEN.IN", ask("A", "shrinks.txt") + ask("A", "after.txt"));
  pid_t run = start_quietly(VORKEN_BINARY);
  struct stat st;
  int status = 0;
  pid_t ended = 0;
  while (::stat("VORKEN.OUT", &st) == 0 && st.st_size == 0 && (ended = ::waitpid(run, &status, WNOHANG)) == 0) {
  }
  ASSERT_EQ(ended, 0) << "the run ended before it wrote a reply";
  ASSERT_EQ(::truncate("C:/FILES/shrinks.txt", 1000), 0);
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file("VORKEN.OUT"),
            head("A", "SHRINKS.TXT") +
                crlf("\n \n Sorry the server could not send you the file: SHRINKS.TXT \n\n It changed while the "
                     "server was sending it. \n Please ask for this file again later. \n Thank you... \n \n\n/EX\n") +
                apology("A", "after.txt"));
  EXPECT_NE(read_file("VORKEN.LOG")
                .find(" PELDRAN: ERROR: 'shrinks.txt' changed while it was sent: its parts are "
                      "taken back \r\n"),
            std::string::npos);
}

std::string over_limit(std::string_view sender, std::string_view title, int limit = 2) {
  return head(sender, title) + crlf("\n \n Sorry the server could not process your request \n for the file: " +
                                    std::string(title) + " \n\n The server answers at most " + std::to_string(limit) +
                                    " requests from one user \n"
                                    " at a time. Please ask for this file again later. \n Thank you... \n \n\n/EX\n");
}

// Every request of a sender counts, answered or not, callsigns in any case;
// the next batch starts afresh.
TEST(RequestLimit, RequestsPastTheLimitGetTheirOwnReply) {
  ScratchDir dir;
  setup("MAXREQUESTS 2\r\n");
  put("C:/FILES/a.txt", "a\r\n");
  ASSERT_EQ(run(ask("A", "a.txt") + ask("B", "a.txt") + ask("A", "nofile.txt") + ask("a", "a.txt") + ask("B", "a.txt") +
                ask("A", "a.txt"))
                .status,
            0);
  const std::string served = " File: a.txt sucessfully processed 3 bytes \r\n";
  const std::string refused = " PELDRAN: ERROR: over the limit of 2 requests, not sent 'a.txt'\r\n";
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "a\r\n") + file_reply("B", "A.TXT", "a\r\n") +
                                         apology("A", "nofile.txt") + over_limit("a", "A.TXT") +
                                         file_reply("B", "A.TXT", "a\r\n") + over_limit("A", "A.TXT"));
  EXPECT_EQ(log_without_stamps(), logged_request("A", "a.txt") + served + logged_request("B", "a.txt") + served +
                                      logged_request("A", "nofile.txt") +
                                      " PELDRAN: ERROR: can't open 'nofile.txt'\r\n"
                                      " PELDRAN: REASON: no such file: 'C:/FILES/nofile.txt'\r\n" +
                                      logged_request("a", "a.txt") + refused + logged_request("B", "a.txt") + served +
                                      logged_request("A", "a.txt") + refused + logged_done);
  write_file("VORKEN.OUT", "");
  ASSERT_EQ(run(ask("A", "a.txt")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "a\r\n"));
}

// A station keeps one quota whatever SSID it sends from; a suffix that is no
// SSID (-16, letters, a bare dash) leaves the callsign as it is.
TEST(RequestLimit, CountsEverySsidOfAStationAsThatStation) {
  struct Row {
    const char* sender;
    const char* station;
  } rows[] = {{"KB6X", "KB6X"},       {"KB6X-0", "KB6X"},   {"KB6X-1", "KB6X"}, {"KB6X-15", "KB6X"},
              {"KB6X-16", "KB6X-16"}, {"KB6X-A", "KB6X-A"}, {"KB6X-", "KB6X-"}, {"KB6X-015", "KB6X-015"},
              {"-1", "-1"},           {"A-B-7", "A-B"},     {"kb6x-3", "kb6x"}};
  for (const Row& row : rows) EXPECT_EQ(station_of(row.sender), row.station) << row.sender;

  ScratchDir dir;
  setup("MAXREQUESTS 1\r\n");
  put("C:/FILES/a.txt", "a\r\n");
  ASSERT_EQ(
      run(ask("KB6X", "a.txt") + ask("KB6X-1", "a.txt") + ask("kb6x-15", "a.txt") + ask("KB6X-16", "a.txt")).status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("KB6X", "A.TXT", "a\r\n") + over_limit("KB6X-1", "A.TXT", 1) +
                                         over_limit("kb6x-15", "A.TXT", 1) + file_reply("KB6X-16", "A.TXT", "a\r\n"));
}

}  // namespace
