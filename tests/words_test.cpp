// The word primitives on the inputs that trip them: width splits, the end of
// the file inside and before a word, Ctrl-Z inside a word, zero bytes.
#include "dos/words.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mail/field.h"
#include "testing.h"

namespace {
using namespace testing_support;

// A tiny script over one stream: "w3" reads a word of width 3 into a 50-char
// field, "W" reads a whole word into a Field<4> (cut to 3), "s" skips
// whitespace, "b" skips blanks on the line, "d" discards the rest of the line.
// Each word step records the field afterwards with the count it returned,
// each skip whether it passed a line end, each blank skip whether the line
// holds no further word, and the final entry says whether the stream is at
// its end.
std::vector<std::string> run(const std::string& raw, const std::vector<std::string>& steps) {
  write_file("words", raw);
  dos::TextFile in;
  EXPECT_TRUE(in.open("words", dos::Mode::read));
  std::vector<std::string> seen;
  Text field("old");
  Field<4> small("old");
  for (const std::string& step : steps) {
    if (step[0] == 'w') {
      std::size_t n = dos::read_word(in, field.storage(), std::stoul(step.substr(1)));
      seen.push_back(std::string(field.view()) + "/" + std::to_string(n));
    } else if (step == "W") {
      std::size_t n = dos::read_whole_word(in, small.storage());
      seen.push_back(std::string(small.view()) + "/" + std::to_string(n));
    } else if (step == "s") {
      seen.push_back(dos::skip_whitespace(in) ? "lf" : "-");
    } else if (step == "b") {
      seen.push_back(dos::skip_blanks(in) ? "eol" : "word");
    } else if (step == "d") {
      dos::discard_line(in);
    }
  }
  seen.push_back(in.eof() ? "eof" : "more");
  return seen;
}

TEST(Words, Primitives) {
  using V = std::vector<std::string>;
  // A line whose end lies beyond the stream's first buffer.
  const std::string beyond_the_buffer = std::string(dos::TextFile::buffer_size + 1000, 'x') + "\r\ny";
  ASSERT_GT(beyond_the_buffer.find('\n'), dos::TextFile::buffer_size);
  struct Row {
    std::string raw;
    V steps, expected;
  } rows[] = {
      // A word ends at whitespace; the whitespace stays for the next step.
      {"  ab\tcd\r\n", {"w49", "w49", "s"}, {"ab/2", "cd/2", "lf", "eof"}},
      // A width splits a word; the rest is the next word.
      {"abcdefg h", {"w3", "w3", "w49"}, {"abc/3", "def/3", "g/1", "more"}},
      // A word that ends at the end of the file is stored whole and sets the end.
      {"\n\nlast", {"w49"}, {"last/4", "eof"}},
      // The end before any character leaves the field as it was.
      {" \r\n \x1a", {"w49"}, {"old/0", "eof"}},
      {"", {"w49", "s"}, {"old/0", "-", "eof"}},
      // A Ctrl-Z ends the file in the middle of a word.
      {"ab\x1a"
       "cd",
       {"w49", "w49"},
       {"ab/2", "ab/0", "eof"}},
      // Zero bytes are whitespace and never stall a read.
      {std::string("\0\0ab\0cd", 7), {"w49", "w49"}, {"ab/2", "cd/2", "eof"}},
      // 0x80 and up are word characters.
      {"\xe4\xff x", {"w49"}, {"\xe4\xff/2", "more"}},
      // A whole-word read consumes the word however long, and cuts what it keeps.
      {"abcdefg hi", {"W", "W"}, {"abc/7", "hi/2", "eof"}},
      // Skipping crosses line ends and says so; discard stops after the line feed.
      {"a   b\n  c\nd", {"w49", "s", "d", "w49", "d", "w49"}, {"a/1", "-", "c/1", "d/1", "eof"}},
      {"a\n\n b", {"w49", "s", "w49"}, {"a/1", "lf", "b/1", "eof"}},
      // Discard on the last line runs to the end of the file.
      {"x y z", {"d", "w49"}, {"old/0", "eof"}},
      // Discard stops at a Ctrl-Z before the line feed, and crosses the stream's buffer.
      {"ab\x1a"
       "cd\nx",
       {"d", "w49"},
       {"old/0", "eof"}},
      {beyond_the_buffer, {"d", "w49"}, {"y/1", "eof"}},
      // Skipping blanks stays on its line: it stops before the line feed, and
      // the word after it is the line's own.
      {std::string(" \t\v\f\r\0", 6) + "a b",
       {"b", "w49", "b", "w49", "b"},
       {"word", "a/1", "word", "b/1", "eol", "eof"}},
      {"  \r\n b", {"b", "b", "d", "b", "w49"}, {"eol", "eol", "word", "b/1", "eof"}},
      {"a \x1a b", {"w49", "b", "w49"}, {"a/1", "eol", "a/0", "eof"}},
  };
  ScratchDir dir;
  for (const Row& row : rows) EXPECT_EQ(run(row.raw, row.steps), row.expected) << "input: " << row.raw;
}

}  // namespace
