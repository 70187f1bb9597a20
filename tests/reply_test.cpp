// The reply messages: both layouts, the title, and the copy of a served text
// that puts a blank in front of a line the BBS's import would take for the
// reply's end, run here with every character of a marker on the edge of the
// served stream's buffer in turn.
#include "mail/reply.h"

#include <gtest/gtest.h>
#include <string>

#include "dos/text_file.h"
#include "testing.h"

namespace {
using namespace testing_support;

// Writes `text` as a served file, copies it into a fresh reply file and gives
// back the reply file's bytes.
std::string copied(const std::string& text) {
  write_file("served", text);
  dos::TextFile from, to;
  EXPECT_TRUE(from.open("served", dos::Mode::read));
  EXPECT_TRUE(to.open("reply", dos::Mode::read_write));
  reply::copy_served_text(from, to);
  EXPECT_TRUE(to.close());
  return read_file("reply");
}

// Each row's text goes behind lines that end a few characters either side of
// the served stream's buffer edge, so that each of its characters, a marker's
// slash and the line feed before it too, falls on the last place of a buffer,
// on the first of the next, and beside them in turn: a marker cut by the
// buffer's edge is found all the same. The texts are read as written here
// (line feeds only) and with CR LF line ends, whose carriage returns fall on
// the edge too.
TEST(CopyServedText, StuffsMarkersWhereverTheBufferEdgeFalls) {
  struct Row {
    const char* what;
    std::string text;  // as read: line feeds only
    std::string sent;  // as the reply gets it, before its line ends become CR LF
  } rows[] = {
      {"empty", "", ""},
      {"/EX alone", "/EX\n", " /EX\n"},
      {"between lines, any case", "a\n/ex\nb\n", "a\n /ex\nb\n"},
      {"/AB at the end, no line end", "/AB", " /AB"},
      {"one after another", "/aB\n/Ex\n/EXIT\n", " /aB\n /Ex\n /EXIT\n"},
      {"after an empty line", "\n/EX\n", "\n /EX\n"},
      {"after a slash that ends a line", "a/\n/EX", "a/\n /EX"},
      {"too short, at the end", "x\n/E", "x\n/E"},
      {"too short, then a line end", "/E\n/\n/A\n", "/E\n/\n/A\n"},
      {"not in the first column", "x/EX\n//EX\n", "x/EX\n//EX\n"},
      {"other slash lines", "/EY\n/AX\n/XE\n", "/EY\n/AX\n/XE\n"},
      {"slashes only", "///\n/\n//", "///\n/\n//"},
  };
  const std::size_t edge = dos::TextFile::buffer_size;
  ScratchDir dir;
  for (const Row& row : rows) {
    for (std::size_t lead = edge - 6; lead <= edge + 4; ++lead) {
      for (bool dos_lines : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(lead) + " bytes before it" +
                     (dos_lines ? ", CR LF" : ""));
        // `lead` bytes on disk: lines of 63 characters, then one that ends on the byte before the row.
        const std::string end = dos_lines ? "\r\n" : "\n";
        std::string before;
        while (before.size() + 64 + end.size() + 3 <= lead) before += std::string(63, 'x') + end;
        before += std::string(lead - before.size() - end.size(), 'y') + end;
        std::string text = row.text, sent = before + row.sent;
        if (dos_lines) text = crlf(text);
        std::erase(sent, '\r');
        EXPECT_EQ(copied(before + text), crlf(sent));
      }
    }
  }
}

// The mailbox reads a line of more than 79 characters as several pieces, a
// new one every 79 characters of the line as the reply holds it, and ends
// or throws away the reply at a piece that begins with /EX or /AB. Each row
// puts a marker just below, at and just above such a place, with and without
// blanks put in before it on the same line (each moves the places after it
// by one); the reply gets a blank in front of exactly the markers at one.
struct PieceRow {
  const char* what;
  std::string text;  // as read: line feeds only
  std::string sent;
};
std::string x(std::size_t n) { return std::string(n, 'x'); }
const PieceRow piece_rows[] = {
    {"one short of the first piece's end", x(78) + "/EX\n", x(78) + "/EX\n"},
    {"the second piece's start", x(79) + "/EX\n", x(79) + " /EX\n"},
    {"one past it", x(80) + "/EX\n", x(80) + "/EX\n"},
    {"the third piece's start, abort, small letters", x(158) + "/ab", x(158) + " /ab"},
    {"either side of the third", x(157) + "/AB\n" + x(159) + "/Ab\n", x(157) + "/AB\n" + x(159) + "/Ab\n"},
    {"the sixth piece's start", x(395) + "/Ex\n", x(395) + " /Ex\n"},
    {"either side of the sixth", x(394) + "/EX\n" + x(396) + "/EX\n", x(394) + "/EX\n" + x(396) + "/EX\n"},
    {"behind one blank put in: 157 read, 158 sent", x(79) + "/EX" + x(75) + "/AB\n", x(79) + " /EX" + x(75) + " /AB\n"},
    {"behind one blank: one short", x(79) + "/EX" + x(74) + "/AB\n", x(79) + " /EX" + x(74) + "/AB\n"},
    {"behind one blank: 158 read is one past", x(79) + "/EX" + x(76) + "/AB\n", x(79) + " /EX" + x(76) + "/AB\n"},
    {"behind two blanks: 235 read, 237 sent", x(79) + "/EX" + x(75) + "/EX" + x(75) + "/EX\n",
     x(79) + " /EX" + x(75) + " /EX" + x(75) + " /EX\n"},
    {"behind two blanks: either side", x(79) + "/EX" + x(75) + "/EX" + x(74) + "/EX" + x(80) + "/EX\n",
     x(79) + " /EX" + x(75) + " /EX" + x(74) + "/EX" + x(80) + "/EX\n"},
    {"a blank at the line start counts too", "/EX" + x(75) + "/EX\n", " /EX" + x(75) + " /EX\n"},
    {"every line counts from its start", x(100) + "\n" + x(79) + "/EX\n", x(100) + "\n" + x(79) + " /EX\n"},
    {"a tab and a byte above 127 count one each", "\t\xe9" + x(77) + "/EXIT\n", "\t\xe9" + x(77) + " /EXIT\n"},
    {"a blank already there", x(79) + " /EX\n", x(79) + " /EX\n"},
    {"half a marker at the line end", x(79) + "/E\n/A", x(79) + "/E\n/A"},
    {"other slashes at a piece start", x(79) + "/EY/" + x(75) + "//EX\n", x(79) + "/EY/" + x(75) + "//EX\n"},
};

// The rows through the copy of a served text, their pieces' starts falling
// on the served stream's buffer edge and beside it too, and with CR LF line
// ends, whose carriage returns are dropped before anything is counted.
TEST(CopyServedText, StuffsMarkersWhereTheMailboxBeginsAPiece) {
  const std::size_t edge = dos::TextFile::buffer_size;
  ScratchDir dir;
  for (const PieceRow& row : piece_rows) {
    for (std::size_t lead : {std::size_t{0}, edge - 81, edge - 80, edge - 79, edge - 78, edge - 77}) {
      for (bool dos_lines : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(lead) + " bytes before it" +
                     (dos_lines ? ", CR LF" : ""));
        std::string before;
        while (before.size() + 64 + 64 <= lead) before += x(63) + "\n";
        if (lead > 0) before += std::string(lead - before.size() - 1, 'y') + "\n";
        EXPECT_EQ(copied(before + (dos_lines ? crlf(row.text) : row.text)), crlf(before + row.sent));
      }
    }
  }
}

// The same rows through the guard for a reply's own text, written whole and
// a character at a time, so that a marker split between two writes is held
// back until it is known.
TEST(GuardedText, StuffsMarkersWhereTheMailboxBeginsAPiece) {
  ScratchDir dir;
  for (const PieceRow& row : piece_rows) {
    for (bool by_character : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (by_character ? ", a character at a time" : ""));
      {
        dos::TextFile out;
        ASSERT_TRUE(out.open("reply", dos::Mode::read_write));
        reply::GuardedText text(out);
        if (by_character)
          for (char c : row.text) text.write(std::string_view(&c, 1));
        else
          text.write(row.text);
        text.finish();
        EXPECT_TRUE(out.close());
      }
      EXPECT_EQ(read_file("reply"), crlf(row.sent));
    }
  }
}

TEST(CopyServedText, CopiesUnderTheTextFileRule) {
  ScratchDir dir;
  EXPECT_EQ(copied("a\r\n/E\rX\r\nb\x1A/EX\r\n"), "a\r\n /EX\r\nb");
  EXPECT_EQ(copied("a\r/EX\n"), "a/EX\r\n");
  EXPECT_EQ(copied("\r\r/EX\n\r/AB\n"), " /EX\r\n /AB\r\n");
  EXPECT_EQ(copied("\x1A/EX\n"), "");
}

TEST(ReplyLayouts, FileReplyAndApologyByteForByte) {
  ScratchDir dir;
  write_file("README.TXT", "Hello\r\n/EX\r\nWorld\r\n");
  struct Row {
    const char* what;
    reply::Address to;
  } rows[] = {
      {"with a route", {"SENDER", "@ HOME.BBS", "README.TXT", "SRVCAL"}},
      {"without a route", {"SENDER", "", "README.TXT", "SRVCAL"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      dos::TextFile out, served;
      ASSERT_TRUE(out.open("reply", dos::Mode::read_write));
      ASSERT_TRUE(served.open("README.TXT", dos::Mode::read));
      reply::write_file_reply(out, row.to, served);
      reply::write_apology(out, row.to);
      ASSERT_TRUE(out.close());
    }
    EXPECT_EQ(read_file("reply"), file_reply("SENDER", row.to.route, "readme.txt", "Hello\r\n /EX\r\nWorld\r\n") +
                                      apology("SENDER", row.to.route, "readme.txt"));
  }
}

TEST(ReplyLayouts, TitleIsTheNameUpperCasedTheDosWay) {
  struct Row {
    const char* name;
    const char* title;
  } rows[] = {
      {"docs\\readme.txt", "DOCS\\README.TXT"},
      {"MiXeD-1_2.TxT", "MIXED-1_2.TXT"},
      {"caf\xe9\xff.txt", "CAF\xe9\xff.TXT"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(reply::title_of(Text(row.name)).view(), row.title) << row.name;
}

TEST(ReplyLayouts, EndsReplyTakesEndAndAbortInAnyCase) {
  for (const char* line : {"/EX", "/ex", "/eX", "/AB", "/ab", "/Ab", "/EXIT", "/ABOUT"})
    EXPECT_TRUE(reply::ends_reply(line)) << line;
  for (const char* line : {" /EX", "/EY", "/AX", "/XE", "//EX", "EX/", "/E\n", "/\xc5X"})
    EXPECT_FALSE(reply::ends_reply(line)) << line;
}

}  // namespace
