// The text streams: the text-file rule both ways, sticky indications, the
// open modes and read-only files.
#include "dos/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testing.h"

namespace {
using dos::Mode;
using dos::TextFile;
using namespace testing_support;

std::string read_by_get(const std::string& name) {
  TextFile f;
  EXPECT_TRUE(f.open(name, Mode::read));
  std::string s;
  for (int c; (c = f.get()) != dos::end_of_file;) s += static_cast<char>(c);
  EXPECT_TRUE(f.eof());
  return s;
}

std::string read_by_blocks(const std::string& name, std::size_t block) {
  TextFile f;
  EXPECT_TRUE(f.open(name, Mode::read));
  std::string s, buf(block, '\0');
  while (std::size_t n = f.read(buf.data(), block)) s.append(buf, 0, n);
  EXPECT_TRUE(f.eof());
  return s;
}

// The lines of a text as read_line gives them: each one's full length, and
// its first `keep` characters.
std::vector<std::pair<std::size_t, std::string>> lines_of(std::string_view text, std::size_t keep) {
  std::vector<std::pair<std::size_t, std::string>> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    out.emplace_back(end, std::string(text.substr(0, std::min(end, keep))));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> read_by_lines(const std::string& name, std::size_t keep) {
  TextFile f;
  EXPECT_TRUE(f.open(name, Mode::read));
  std::vector<std::pair<std::size_t, std::string>> out;
  std::string buf(keep, '\0');
  while (f.peek() != dos::end_of_file) {
    const std::size_t n = f.read_line(buf.data(), keep);
    out.emplace_back(n, buf.substr(0, std::min(n, keep)));
  }
  EXPECT_TRUE(f.eof());
  return out;
}

TEST(TextFile, InputDropsEveryCarriageReturnAndEndsAtCtrlZ) {
  constexpr std::size_t buffer = TextFile::buffer_size;
  const std::string big(buffer + 4464, 'x');  // crosses the stream's buffer
  struct Row {
    std::string raw, text;
  } rows[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r\r\n", "ab\n"},
      {"one\x1atwo", "one"},
      {"\x1a\x1a", ""},
      {std::string("\0\xff\x80 z", 5), std::string("\0\xff\x80 z", 5)},
      {big + "\r\n" + big + "\x1a" + "after", big + "\n" + big},
      // The end of the first buffer falls between the two CRs before a line feed.
      {std::string(buffer - 1, 'y') + "\r\r\nz", std::string(buffer - 1, 'y') + "\nz"},
  };
  ASSERT_GT(rows[6].raw.size(), 2 * buffer) << "both halves of this row must cross the buffer";
  ASSERT_EQ(rows[7].raw.substr(buffer - 1, 3), "\r\r\n") << "this row must split its CRs at the buffer's end";
  ScratchDir dir;
  for (const Row& row : rows) {
    write_file("in", row.raw);
    EXPECT_EQ(read_by_get("in"), row.text);
    for (std::size_t block : {1u, 7u, 4096u, 100000u}) EXPECT_EQ(read_by_blocks("in", block), row.text) << block;
    for (std::size_t keep : {std::size_t{3}, 3 * buffer})
      EXPECT_EQ(read_by_lines("in", keep), lines_of(row.text, keep));
  }
}

TEST(TextFile, OutputWritesEachLineFeedAsCrLf) {
  ScratchDir dir;
  const std::string big(TextFile::buffer_size / 2 + 1, '\n');  // stored, more than a buffer
  TextFile f;
  ASSERT_TRUE(f.open("out", Mode::read_write));
  f.write("a\nb\r\n\n");
  f.write('\n');
  f.write(big);
  ASSERT_TRUE(f.close());
  EXPECT_EQ(read_file("out"), "a\r\nb\r\r\n\r\n\r\n" + crlf(big));
}

// A line feed goes out as CR LF in one piece: when only one byte of the
// write buffer is left, the pair goes to the next buffer whole. Each row
// leaves `lead` bytes in the buffer before its text, written in one call or
// in pieces, so a line feed lands on every position at the buffer's end.
TEST(TextFile, ALineFeedAtTheBufferEndGoesOutWhole) {
  constexpr std::size_t buffer = TextFile::buffer_size;
  struct Row {
    const char* what;
    std::size_t lead;
    bool in_pieces;
  } rows[] = {
      {"two bytes left", buffer - 2, false},
      {"one byte left", buffer - 1, false},
      {"one byte left, the line feed written alone", buffer - 1, true},
      {"the buffer full", buffer, false},
      {"one byte left in the second buffer", 2 * buffer - 1, false},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string lead(row.lead, 'x'), text = "\n\nend\n";
    TextFile f;
    ASSERT_TRUE(f.open("out", Mode::read_write));
    if (row.in_pieces) {
      f.write(lead);
      for (char c : text) f.write(c);
    } else {
      f.write(lead + text);
    }
    ASSERT_TRUE(f.close());
    EXPECT_TRUE(read_file("out") == lead + "\r\n\r\nend\r\n") << "the file differs";
  }
}

TEST(TextFile, EndOfFileIsStickyUntilRewind) {
  ScratchDir dir;
  write_file("f", "ab");
  TextFile f;
  ASSERT_TRUE(f.open("f", Mode::read));
  EXPECT_EQ(f.get(), 'a');
  EXPECT_EQ(f.get(), 'b');
  EXPECT_EQ(f.get(), dos::end_of_file);
  write_file("f", "abcd");  // the file grows behind the stream's back
  EXPECT_EQ(f.get(), dos::end_of_file);
  EXPECT_TRUE(f.eof());
  EXPECT_FALSE(f.error());
  f.resume_after_eof();
  EXPECT_EQ(f.get(), 'c');
  f.rewind();
  EXPECT_FALSE(f.eof());
  EXPECT_EQ(f.get(), 'a');
}

TEST(TextFile, AnEndMadeByCtrlZStaysAfterResume) {
  ScratchDir dir;
  write_file("f",
             "a\x1a"
             "b");
  TextFile f;
  ASSERT_TRUE(f.open("f", Mode::read));
  EXPECT_EQ(f.get(), 'a');
  EXPECT_EQ(f.peek(), dos::end_of_file);
  f.resume_after_eof();
  EXPECT_EQ(f.get(), dos::end_of_file);
}

TEST(TextFile, ReadingRightAfterWritingIsAStreamError) {
  ScratchDir dir;
  TextFile f;
  ASSERT_TRUE(f.open("w", Mode::read_write));
  f.write("x\n");
  EXPECT_EQ(f.get(), dos::end_of_file);
  EXPECT_TRUE(f.error());
  EXPECT_TRUE(f.eof());
  f.rewind();
  EXPECT_FALSE(f.error());
  EXPECT_EQ(f.get(), 'x');
  EXPECT_EQ(f.get(), '\n');
}

TEST(TextFile, OpenModes) {
  ScratchDir dir;
  TextFile f;
  EXPECT_FALSE(f.open("missing", Mode::read));

  write_file("old", "keep\r\n");
  ASSERT_TRUE(f.open("old", Mode::append));
  f.write("more\n");
  ASSERT_TRUE(f.close());
  EXPECT_EQ(read_file("old"), "keep\r\nmore\r\n");

  ASSERT_TRUE(f.open("old", Mode::read_write));
  ASSERT_TRUE(f.close());
  EXPECT_EQ(read_file("old"), "");

  ASSERT_TRUE(f.open("new", Mode::append));
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(file_exists("new"));
}

TEST(TextFile, AppendRemovesOnlyTheCtrlZAndZeroBytesThatEndTheFile) {
  struct Row {
    std::string before, after;
  } rows[] = {
      {"old\r\n\x1a", "old\r\nnew\r\n"},
      {"old\x1a\x1a\x1a", "oldnew\r\n"},
      {"a\x1a"
       "b\r\n",
       "a\x1a"
       "b\r\nnew\r\n"},
      {"\x1a", "new\r\n"},
      {std::string(1000, 'q') + std::string(600, '\x1a'), std::string(1000, 'q') + "new\r\n"},
      // Where a power cut left a zero for the Ctrl-Z a run had cut off.
      {std::string("old\r\n\0", 6), "old\r\nnew\r\n"},
      {std::string("old\r\n\x1a\0\x1a", 8), "old\r\nnew\r\n"},
      {std::string("a\0b\r\n", 5), std::string("a\0b\r\nnew\r\n", 10)},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    write_file("reply", row.before);
    TextFile f;
    ASSERT_TRUE(f.open("reply", Mode::append));
    f.write("new\n");
    ASSERT_TRUE(f.close());
    EXPECT_EQ(read_file("reply"), row.after);
  }
}

TEST(TextFile, ReadOnlyFilesRefuseEveryWritingModeEvenForRoot) {
  ScratchDir dir;
  write_file("ro", "text\r\n");
  make_read_only("ro");
  for (Mode mode : {Mode::read_write, Mode::append}) {
    TextFile f;
    EXPECT_FALSE(f.open("ro", mode));
  }
  EXPECT_EQ(read_file("ro"), "text\r\n");
  TextFile f;
  EXPECT_TRUE(f.open("ro", Mode::read));
}

TEST(TextFile, ReadingOpensOnlyRegularFiles) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::symlink("d", "link-to-dir"), 0);
  write_file("plain", "x");
  ASSERT_EQ(::symlink("plain", "link-to-plain"), 0);
  TextFile f;
  EXPECT_FALSE(f.open("d", Mode::read));
  EXPECT_FALSE(f.open("fifo", Mode::read));  // and does not block on it
  EXPECT_FALSE(f.open("link-to-dir", Mode::read));
  EXPECT_FALSE(f.open("/dev/null", Mode::read));
  EXPECT_TRUE(f.open("link-to-plain", Mode::read));
}

TEST(TextFile, RefusesToWriteOverAFileAlreadyOpenUnderAnotherName) {
  ScratchDir dir;
  write_file("spool", "requests\r\n");
  ASSERT_EQ(::symlink("spool", "alias"), 0);
  TextFile spool, other;
  ASSERT_TRUE(spool.open("spool", Mode::read));
  EXPECT_FALSE(other.open("alias", Mode::read_write, {&spool}));
  EXPECT_FALSE(other.open("alias", Mode::append, {&spool}));
  EXPECT_EQ(read_file("spool"), "requests\r\n");
  EXPECT_TRUE(other.open("elsewhere", Mode::read_write, {&spool}));
}

TEST(TextFile, LengthCountsWhatTheDiskHolds) {
  ScratchDir dir;
  write_file("f", "Hello\r\nWorld\r\n\x1atail");
  TextFile f;
  ASSERT_TRUE(f.open("f", Mode::read));
  EXPECT_EQ(f.length(), 19);
}

TEST(TextFile, AFullDiskIsReportedByFlushAndClose) {
  TextFile f;
  ASSERT_TRUE(f.open("/dev/full", Mode::read_write));
  f.write("request\n");
  EXPECT_FALSE(f.sync());
  EXPECT_TRUE(f.write_failed());
  EXPECT_FALSE(f.close());
}

// A copy goes from one stream's buffer straight into the other's; what it
// writes must be what reading and writing a character at a time would, also
// where a CR LF pair, a run of CRs or a Ctrl-Z stands at the read buffer's
// edge and where the output fills the write buffer.
TEST(TextFile, CopyAppliesBothRulesAcrossTheBuffers) {
  const std::size_t edge = TextFile::buffer_size;
  const std::string before_edge(edge - 1, 'x');
  struct Row {
    const char* what;
    std::string raw;
  } rows[] = {
      {"empty", ""},
      {"CR LF, LF alone, CR alone", "a\r\nb\nc\rd\r\r\n\n"},
      {"zero bytes and high bytes", std::string("\0\xff\x80\r\n\0", 6)},
      {"Ctrl-Z inside a line", std::string("ab\r\ncd\x1a") + "ef\r\n"},
      {"CR LF split by the read buffer", before_edge + "\r\nnext\r\n"},
      {"CR run across the read buffer", before_edge + "\r\r\r\nz"},
      {"Ctrl-Z at the read buffer's edge", before_edge + "y\x1a" + "after"},
      {"line feeds alone filling the write buffer twice", std::string(edge + 7, '\n') + "end"},
      {"a lone CR, a lone LF and a CR LF pair at every place of a block of sixteen",
       [] {
         std::string s;
         for (std::size_t at = 0; at < 40; ++at)
           s += std::string(at, 'p') + "\r" + std::string(40 - at, 'q') + "\r\n" + std::string(at, 'r') + "\n\r\r\n";
         return s;
       }()},
      {"lines of CR LF over several buffers",
       [] {
         std::string s;
         while (s.size() < 3 * TextFile::buffer_size) s += std::string(61, 'q') + "\r\n";
         return s;
       }()},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file("in", row.raw);
    std::string text = read_by_get("in");
    TextFile in, out;
    ASSERT_TRUE(in.open("in", Mode::read));
    ASSERT_TRUE(out.open("out", Mode::read_write));
    out.write("head\n");
    in.copy_to(out);
    EXPECT_TRUE(in.eof());
    ASSERT_TRUE(out.close());
    EXPECT_EQ(read_file("out"), "head\r\n" + crlf(text));
  }
}

// Lines are found by their first character, a buffer at a time, whether
// they are passed over or copied; a line's leading CRs are dropped before it
// is looked at, and a Ctrl-Z in a line passed over ends the file.
TEST(TextFile, LinesFoundByTheirFirstCharacter) {
  const std::size_t edge = TextFile::buffer_size;
  bool slash[256] = {};
  slash[static_cast<unsigned char>('/')] = true;
  struct Row {
    const char* what;
    std::string raw;
    std::string passed;  // what lies before the line found, as read
    std::string rest;    // the line found and what follows, as read; empty: none found
  } rows[] = {
      {"first line", "/a\nb", "", "/a\nb"},
      {"a later line, not one with the slash inside", "a/b\nc\n/d\n", "a/b\nc\n", "/d\n"},
      {"leading CRs dropped", "a\r\n\r\r/d", "a\n", "/d"},
      {"none", "a\nb/\n", "a\nb/\n", ""},
      {"a Ctrl-Z in a line passed over", "a\x1a\n/d\n", "a", ""},
      {"a Ctrl-Z in a line's first column", "a\n\x1a/d\n", "a\n", ""},
      {"line feed before the read buffer's edge", std::string(edge - 1, 'x') + "\n/d",
       std::string(edge - 1, 'x') + "\n", "/d"},
      {"line start after CRs across the edge", std::string(edge - 2, 'x') + "\n\r\r/d",
       std::string(edge - 2, 'x') + "\n", "/d"},
      {"a long line across the edge hides its slash", std::string(edge + 5, 'x') + "/d\n/e",
       std::string(edge + 5, 'x') + "/d\n", "/e"},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file("in", row.raw);
    auto rest_of = [](TextFile& f) {
      std::string s;
      for (int c; (c = f.get()) != dos::end_of_file;) s += static_cast<char>(c);
      return s;
    };
    const int found = row.rest.empty() ? dos::end_of_file : '/';
    TextFile skipping;
    ASSERT_TRUE(skipping.open("in", Mode::read));
    EXPECT_EQ(skipping.skip_lines_to(slash), found);
    EXPECT_EQ(rest_of(skipping), row.rest);

    // The copy never takes the place it starts from for a line start, so
    // the first character is taken by hand, as a reply's copy does.
    TextFile copying, out;
    ASSERT_TRUE(copying.open("in", Mode::read));
    ASSERT_TRUE(out.open("out", Mode::read_write));
    std::string passed = row.passed;
    if (!passed.empty()) {
      out.write(static_cast<char>(copying.get()));
      std::size_t left = static_cast<std::size_t>(-1);
      TextFile::Pieces whole_lines;
      EXPECT_EQ(copying.copy_lines_to(out, slash, left, whole_lines), found);
    }
    EXPECT_EQ(rest_of(copying), row.rest);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(read_file("out"), crlf(passed));
  }
}

// The copies and the line scan go a block at a time and look at a line's
// start, a piece's start and each CR and LF inside the block. Shifting the
// same text by every offset of a block puts each of them at every place in
// one, and at its first and last byte: what they find and write must be what
// a character at a time finds and writes.
TEST(TextFile, LineAndPieceStartsAreFoundAtEveryPlaceOfABlock) {
  constexpr std::size_t piece = 79;
  bool slash[256] = {};
  slash[static_cast<unsigned char>('/')] = true;
  const std::string body = std::string(300, '/') + "\r\n" +              // a piece begins with a slash every 79
                           std::string(piece, 'a') + "\n/b\n" +          // an LF alone where a piece would begin
                           std::string(piece - 1, 'a') + "\r\n/c\r\n" +  // a pair across it
                           std::string(piece, 'a') + "\r/d\n" +          // a CR alone in front of one
                           std::string(piece - 1, 'a') + "\r/e\r\r\n" + "\r\r/f\n\n\r\n/g" + std::string(40, 'h') +
                           "\r\n" + std::string(33, '/') + "\n";
  ScratchDir dir;
  for (std::size_t shift = 0; shift <= 2 * 32; ++shift) {
    for (bool ctrl_z : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << (ctrl_z ? ", a Ctrl-Z in the long line" : ""));
      std::string raw = "x" + std::string(shift, 'y') + "\n" + body + body;
      if (ctrl_z) raw.insert(raw.size() - 20, "\x1a");
      write_file("in", raw);
      const std::string text = read_by_get("in");

      // A character at a time: where a piece of a line begins with a slash,
      // and the lines that do.
      std::vector<std::size_t> stops;
      std::vector<std::string> lines;
      for (std::size_t j = 0, column = 0; j < text.size(); ++j) {
        if (text[j] == '/' && column % piece == 0 && j > 0) stops.push_back(j);
        if (text[j] == '/' && column == 0) lines.push_back(text.substr(j, text.find('\n', j) - j));
        column = text[j] == '\n' ? 0 : column + 1;
      }

      TextFile copying, out;
      ASSERT_TRUE(copying.open("in", Mode::read));
      ASSERT_TRUE(out.open("out", Mode::read_write));
      std::size_t left = static_cast<std::size_t>(-1);
      TextFile::Pieces pieces{piece, 0};
      std::vector<std::size_t> found;
      for (int c = copying.get();; c = copying.get()) {
        // The slash a copy stopped at is taken by hand, as a reply does.
        out.write(static_cast<char>(c));
        pieces.into_piece = c == '\n' ? 0 : pieces.into_piece + 1;
        --left;
        if (copying.copy_lines_to(out, slash, left, pieces) == dos::end_of_file) break;
        found.push_back(static_cast<std::size_t>(-1) - left);
      }
      EXPECT_EQ(found, stops);
      ASSERT_TRUE(out.close());
      EXPECT_EQ(read_file("out"), crlf(text));

      TextFile skipping;
      ASSERT_TRUE(skipping.open("in", Mode::read));
      std::vector<std::string> seen;
      while (skipping.skip_lines_to(slash) != dos::end_of_file) {
        seen.emplace_back();
        for (int c; (c = skipping.peek()) != dos::end_of_file && c != '\n'; skipping.get())
          seen.back() += static_cast<char>(c);
        skipping.get();
      }
      EXPECT_EQ(seen, lines);
    }
  }

  // Each LF alone takes two bytes of the output for one of the input: the
  // blocks must stop short of the write buffer's end all the same.
  const std::string blank_lines = "/" + std::string(TextFile::buffer_size + 100, '\n') + "/z\n";
  write_file("in", blank_lines);
  TextFile copying, out;
  ASSERT_TRUE(copying.open("in", Mode::read));
  ASSERT_TRUE(out.open("out", Mode::read_write));
  out.write(static_cast<char>(copying.get()));
  std::size_t left = static_cast<std::size_t>(-1);
  TextFile::Pieces pieces{piece, 1};
  EXPECT_EQ(copying.copy_lines_to(out, slash, left, pieces), '/');
  EXPECT_EQ(left, static_cast<std::size_t>(-1) - (blank_lines.size() - 4));
  ASSERT_TRUE(out.close());
  EXPECT_EQ(read_file("out"), crlf(blank_lines.substr(0, blank_lines.size() - 3)));
}

// Where skip_lines_to stops, what it gives and where it stands after each
// stop, and how the file ended for it; each line found is passed whole.
struct Stop {
  int c;
  long long at;
  bool operator==(const Stop&) const = default;
};
std::vector<Stop> stops_of(TextFile& f, const bool (&first)[256]) {
  std::vector<Stop> stops;
  for (int c = 0; c != dos::end_of_file; f.skip_line()) {
    c = f.skip_lines_to(first);
    stops.push_back({c, f.tell()});
  }
  stops.push_back({f.ended_at_ctrl_z() + 2 * f.error(), f.eof()});
  return stops;
}

void PrintTo(const Stop& s, std::ostream* os) { *os << s.c << "@" << s.at; }

// A work copy written by copy_to remembers where its lines worth a look
// begin, and its read-back seeks over the rest: it must stop where a stream
// that scans every line stops, with the same character and at the same place.
TEST(TextFile, AMarkedCopyIsReadBackStopForStopAsAScanReadsIt) {
  bool body[256] = {};
  for (char c : {'/', 'R', ' ', '\t'}) body[static_cast<unsigned char>(c)] = true;
  std::string filler;  // more than a read buffer of lines passed over
  for (int i = 0; filler.size() <= TextFile::buffer_size; ++i)
    filler += "line " + std::to_string(i) + " xxxxxxxxxx\r\n";
  const std::string& f = filler;
  // Lines worth a look behind every place of a copy's block, each far enough
  // from the last that the read-back seeks to it, behind LFs alone, CRs alone
  // and runs of them; all of them past the read-back's first buffer, which it
  // scans as it stands.
  std::string every_place = f;
  for (int k = 0; k < 64; ++k)
    for (const char* lines : {"\n/a\r\n", "\r\n\r/b\r\n", "\n\n\tc\n", "\r\n\r\r\r\nR d\r\n", "\n\r\r\n\r x"}) {
      const std::size_t from = every_place.size();
      while (every_place.size() - from < 24 * 1024) every_place += "gap gap gap gap gap gap gap gap gap gap\r\n";
      every_place += std::string(static_cast<std::size_t>(k), 'x') + lines;
    }
  std::string up_to_the_cap;  // the marks kept: reading scans again from the next
  for (std::size_t i = 0; i < TextFile::line_marks_kept; ++i) up_to_the_cap += i % 2 ? "/\r\n" : "R\r\n";
  struct Row {
    const char* what;
    std::vector<std::string> spools;  // copied one after the other
    std::string start_at;             // reading starts at its first place in the copy; empty: at the start
  } rows[] = {
      {"marked lines first and last, no final LF", {"/a\r\n" + f + "R: b\r\n" + f + " c\r\n" + f + "/EX"}, ""},
      {"a line found in the middle", {"/a\r\n" + f + "R: b\r\n" + f + " c\r\n" + f + "/EX"}, "R: b"},
      {"empty lines, lines of CRs, LFs alone",
       {"\r\n\r\n" + f + "\r\r\r\n\r\n\r\r/d\r\n" + f + "\n\n\r\r\n\tR e\n" + f + "\r\r\r"},
       ""},
      {"nothing marked", {f + f}, ""},
      {"two copies, a line and a CR LF across them", {f + "/f\r\nab", "cd\r\n" + f + "/g\r", "\n" + f + "R"}, ""},
      {"copies that end at a line start, or in CRs behind one",
       {f + f.substr(0, 40000) + "\n", "/p\r\n" + f + "x\n\r\r", "\r\tq\r\n" + f + "/z"},
       ""},
      {"a Ctrl-Z in the spool", {f + "/i\r\n" + f + "\x1a/j\r\n" + f}, ""},
      {"lines worth a look at every place of a block", {every_place}, ""},
      {"the same in two copies cut inside a run of CRs",
       {every_place.substr(0, every_place.find("\r\r\r", every_place.size() / 2) + 1),
        every_place.substr(every_place.find("\r\r\r", every_place.size() / 2) + 1)},
       ""},
      {"more marks than are kept", {f + up_to_the_cap + f + "/k\r\n/k\r\n" + f + up_to_the_cap + f + "/l"}, ""},
      {"a read that starts inside a line", {f + "/m\r\n" + f + "xx/n\r\n" + f + "/o\r\n"}, "/n"},
      {"a read that starts inside an unmarked line", {f + "/m\r\n" + f + "xx/n\r\n" + f + "/o\r\n"}, "x/n"},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TextFile work;
    ASSERT_TRUE(work.open("work", Mode::read_write));
    work.remember_line_starts(body);
    for (const std::string& spool : row.spools) {
      write_file("spool", spool);
      TextFile in;
      ASSERT_TRUE(in.open("spool", Mode::read));
      in.copy_to(work);
    }
    ASSERT_TRUE(work.flush());
    const std::string bytes = read_file("work");
    const long long start = row.start_at.empty() ? 0 : static_cast<long long>(bytes.find(row.start_at));
    ASSERT_GE(start, 0);
    work.seek_to(start);
    TextFile scanning;
    ASSERT_TRUE(scanning.open("work", Mode::read));
    scanning.seek_to(start);
    const std::vector<Stop> scanned = stops_of(scanning, body);
    EXPECT_EQ(stops_of(work, body), scanned);
  }

  // The lines between the marks are passed over unread: a slash line put
  // behind the stream's back among them is not seen, as the one that ends the
  // lines copied is.
  TextFile work, in;
  write_file("spool", "/a\r\n" + f + f + "/b\r\n");
  ASSERT_TRUE(work.open("work", Mode::read_write));
  work.remember_line_starts(body);
  ASSERT_TRUE(in.open("spool", Mode::read));
  in.copy_to(work);
  work.rewind();
  const std::size_t line_start = read_file("work").find("\r\nline 100 ", 4 + f.size()) + 2;
  const int fd = ::open("work", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "/z", 2, static_cast<off_t>(line_start)), 2);
  ::close(fd);
  std::vector<int> found;
  for (int c; (c = work.skip_lines_to(body)) != dos::end_of_file; work.skip_line()) found.push_back(c);
  EXPECT_EQ(found, (std::vector<int>{'/', '/'}));

  // Reading from a line mark on, a write still lands where reading stopped.
  work.rewind();
  ASSERT_EQ(work.skip_lines_to(body), '/');
  work.skip_line();
  ASSERT_EQ(work.skip_lines_to(body), '/');
  const long long at = work.tell();
  work.write("!");
  ASSERT_TRUE(work.flush());
  EXPECT_EQ(read_file("work").substr(static_cast<std::size_t>(at), 3), "!b\r");
}

}  // namespace
