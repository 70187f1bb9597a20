// FILES.BBS descriptions (DESCRIPTIONS ON): how the file reads, and listings
// that show them.
#include "mail/descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs.h"

namespace {
using namespace bbs;

// Each input line exercises one parsing rule, and the whole parsed directory is then compared, so
// a dropped, extra or misplaced entry fails the test.
TEST(FilesBbs, ReadsNamesDescriptionsAndContinuations) {
  ScratchDir dir;
  // The bell character's literal is split before "b" because a hex escape takes every hex digit
  // that follows it, and "\x07b" would be a single escape.
  write_file("FILES.BBS", crlf("readme.txt   Start here  \n"
                               "BANDPLAN.TXT\tThe band plans\n"
                               "  | with the repeater pairs\n"
                               "\t and more\n"
                               "\n"
                               " orphan continuation after a blank line\n"
                               "EMPTY.TXT\n"
                               "README.TXT second line of a name: not used\n"
                               "CTRL.TXT a\x07"
                               "b\n" +
                               std::string("LONG.TXT ") + std::string(300, 'x') + "\n"));
  dos::TextFile in;
  ASSERT_TRUE(in.open("FILES.BBS", dos::Mode::read));
  descriptions::Directory d;
  descriptions::read_descriptions(in, d);
  // Sorted by upper-cased key, not in file order. Continuations are joined with one space and lose
  // their leading bar, the orphan behind the blank line is dropped, the first README.TXT line
  // wins, and the control character becomes a space.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"BANDPLAN.TXT", "The band plans with the repeater pairs and more"},
      {"CTRL.TXT", "a b"},
      {"EMPTY.TXT", ""},
      {"LONG.TXT", std::string(descriptions::kept_width, 'x')},
      {"README.TXT", "Start here"},
  };
  // Fatal on purpose: with fewer entries the loop below would index past the end of d.entries.
  ASSERT_EQ(d.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(descriptions::key_of(d, d.entries[i]), want[i].first);
    EXPECT_EQ(descriptions::text_of(d, d.entries[i]), want[i].second);
  }
  EXPECT_EQ(descriptions::description_of(d, "ReadMe.Txt"), "Start here");
  // An unknown name yields the same empty text as an entry without a description, such as
  // EMPTY.TXT.
  EXPECT_EQ(descriptions::description_of(d, "MISSING.TXT"), "");
}

// Builds one expected row: name padded to 16, a space, size right-aligned in 9, then the date, so
// a description starts after 40 characters and 39 of it fit within the 79. A longer name shifts
// the rest: "docs\BANDPLAN.TXT" has 17 characters and leaves room for 38.
std::string described(std::string_view name, std::string_view size, std::string_view description) {
  std::string s(name);
  if (s.size() < 16) s += std::string(16 - s.size(), ' ');
  // The min keeps the unsigned subtraction from wrapping when a size has more than 9 characters.
  s += " " + std::string(9 - std::min<std::size_t>(9, size.size()), ' ') + std::string(size) + "  1993-06-02";
  if (!description.empty()) s += "  " + std::string(description);
  return s.substr(0, 79) + "\r\n";
}

// The rows in lines must already end in CRLF, as those from described() do.
std::string listing_reply(std::string_view sender, std::string_view title, const std::string& lines) {
  return head(sender, title) + "\r\n" + lines + "\r\n/EX\r\n";
}

// Names in other letter case, names that are not in the directory, files
// without a line, a description cut at one piece, a directory; with the
// option off the same directory lists as it always did.
TEST(DescribedListings, ShowEachFilesDescription) {
  ScratchDir dir;
  setup("LISTINGS ON\r\nDESCRIPTIONS ON\r\n");
  const std::string long_text =
      "A very long description that goes on and on past the end of the line width "
      "of an eighty column terminal";
  // Kept in a variable because FILES.BBS appears in the listing itself, with its own byte count as
  // the size.
  const std::string files_bbs = crlf(
      "bandplan.txt The band plans\n | and repeaters\nGONE.TXT not here\n"
      "NOTES.DOC " +
      long_text + "\nSUB a directory\n");
  put("C:/FILES/DOCS/FILES.BBS", files_bbs);
  put("C:/FILES/DOCS/BANDPLAN.TXT", "2 m: 144-146 MHz\r\n");
  put("C:/FILES/DOCS/notes.doc", "x\r\n");
  put("C:/FILES/DOCS/PLAIN.TXT", "y\r\n");
  directory("C:/FILES/DOCS/SUB");
  set_mtime("C:/FILES/DOCS");
  RunResult r = run(ask("A", "docs\\") + ask("A", "docs\\*.txt"));
  EXPECT_EQ(r.status, 0);
  // GONE.TXT gets no row, since rows come from the directory and not from FILES.BBS. The row for
  // notes.doc ends at "goes on an", the 39th character of long_text.
  EXPECT_EQ(read_file("VORKEN.OUT"),
            listing_reply("A", "DOCS\\",
                          described("docs\\BANDPLAN.TXT", "18", "The band plans and repeaters") +
                              described("docs\\FILES.BBS", std::to_string(files_bbs.size()), "") +
                              described("docs\\notes.doc", "3", long_text) + described("docs\\PLAIN.TXT", "3", "") +
                              described("docs\\SUB\\", "<DIR>", "a directory")) +
                listing_reply("A", "DOCS\\*.TXT",
                              described("docs\\BANDPLAN.TXT", "18", "The band plans and repeaters") +
                                  described("docs\\PLAIN.TXT", "3", "")));
}

// A FILES.BBS that is one of the server's own files describes nothing.
TEST(DescribedListings, AServerFileDescribesNothing) {
  ScratchDir dir;
  setup("LISTINGS ON\r\nDESCRIPTIONS ON\r\n");
  // Shaped like an entry for A.TXT, so its text would show up in the listing if the log were read
  // as descriptions.
  write_file("VORKEN.LOG", "A.TXT secret line of the log\r\n");
  put("C:/FILES/A.TXT", "a\r\n");
  // The target is resolved from the link's own directory, C:/FILES, so two steps up reach the log
  // in the scratch directory.
  std::filesystem::create_symlink("../../VORKEN.LOG", "C:/FILES/FILES.BBS");
  RunResult r = run(ask("A", "*.TXT"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), listing_reply("A", "*.TXT", described("A.TXT", "3", "")));
}

}  // namespace
