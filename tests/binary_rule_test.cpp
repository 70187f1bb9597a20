// The binary rule over the kinds of files a BBS serves: every DOS text stays
// a text, the usual binaries are caught, from the first block alone.
#include <gtest/gtest.h>
#include <string>

#include "bbs.h"
#include "dos/text_file.h"
#include "mail/binary_rule.h"

namespace {
using namespace bbs;

// Hands the rule at most one block of the bytes but the full size beside it, so the rule can tell
// a block that ends the file from one with more bytes behind it. Bytes shorter than a block are
// passed whole.
bool binary(const std::string& bytes) {
  const std::size_t n = std::min(bytes.size(), binary_rule::block);
  return binary_rule::is_binary({reinterpret_cast<const unsigned char*>(bytes.data()), n},
                                static_cast<long long>(bytes.size()));
}

// Gives exactly n bytes of CR LF text: whole lines of 46 bytes are added until there are enough,
// then the surplus is cut, so the text may end in the middle of a line.
std::string text_of(std::size_t n) {
  std::string text;
  while (text.size() < n) text += "The quick brown fox jumps over the lazy dog.\r\n";
  text.resize(n);
  return text;
}

TEST(BinaryRule, KeepsTextsTextAndCatchesBinaries) {
  using namespace std::string_literals;
  // Fills the block to its last byte, so whatever a row appends lies outside the slice the rule is
  // given. That is why the \x01 behind it still counts as text, while a Ctrl-Z placed before it
  // falls inside the block and makes the file binary.
  const std::string block_text = text_of(binary_rule::block);
  struct Row {
    const char* what;
    std::string bytes;
    bool binary;
  } rows[] = {
      {"an empty file", "", false},
      {"DOS text, CR LF", "Hello\r\nWorld\r\n", false},
      {"Unix text, LF", "Hello\nWorld\n", false},
      {"DOS text with a Ctrl-Z at its end", "Hello\r\n\x1A", false},
      {"DOS text padded with Ctrl-Z to its record", "Hello\r\n" + std::string(121, '\x1A'), false},
      {"padding of Ctrl-Z and zero bytes", "Hello\r\n\x1A\0\0\0\x1A\0"s, false},
      {"zero bytes alone at the end (XMODEM)", "Hello\r\n\0\0\0"s, false},
      {"code-page text: box frames, umlauts", "\xC9\xCD\xCD\xBB\r\n\xBA \x84\x94\x81 \xBA\r\n\xC8\xCD\xCD\xBC\r\n",
       false},
      {"UTF-8 text",
       "Gr\xC3\xBC\xC3\x9F"
       "e\n",
       false},
      {"form feeds, tabs, backspace", "Page 1\tx\r\n\x0CPage 2\b_\r\n", false},
      {"an ANSI screen", "\x1B[1;33mHello\x1B[0m\r\n", false},
      {"a text longer than the block, its Ctrl-Z beyond it", block_text + "more\r\n\x1A", false},
      {"a text with one zero byte", "Hello\r\n\0World\r\n"s, true},
      {"data behind a Ctrl-Z", "Hello\r\n\x1AWorld", true},
      {"a Ctrl-Z in the block of a longer file", "Hello\x1A" + block_text, true},
      {"a zip", "PK\x03\x04\x14\0\0\0\x08\0"s + "README.TXT", true},
      {"an ELF",
       "\x7F"
       "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3E\0"s,
       true},
      {"a GIF header", "GIF89a\x10\0\x10\0\x80\0\0"s, true},
      {"a PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, true},
      {"a DOS program", "MZ\x90\0\x03\0\0\0\x04\0"s, true},
      {"a control byte only past the block", block_text + "\x01", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(binary(row.bytes), row.binary);
  }
}

// On an open file the rule reads the first block as it stands, carriage
// returns and what follows a Ctrl-Z included.
TEST(BinaryRule, ReadsTheFilesOwnBytes) {
  using namespace std::string_literals;
  ScratchDir dir;
  // The two Ctrl-Z rows differ in one byte: a second Ctrl-Z is padding and keeps the file a text,
  // a \x01 in its place is data and makes it binary.
  struct Row {
    std::string bytes;
    binary_rule::Kind kind;
  } rows[] = {
      {"", binary_rule::Kind::text},
      {"Hello\r\n\x1A\x1A", binary_rule::Kind::text},
      {"Hello\r\n\x1A\x01", binary_rule::Kind::binary},
      {"PK\x03\x04"s + text_of(2 * binary_rule::block), binary_rule::Kind::binary},
  };
  for (const Row& row : rows) {
    write_file("F.BIN", row.bytes);
    dos::TextFile file;
    ASSERT_TRUE(file.open("F.BIN", dos::Mode::read));
    // The length comes from the open file itself, so size and contents agree here; the case after
    // the loop breaks that agreement.
    EXPECT_EQ(binary_rule::kind_of(file, file.length()), row.kind);
  }
  write_file("F.BIN", "Hello");
  dos::TextFile file;
  ASSERT_TRUE(file.open("F.BIN", dos::Mode::read));
  // The file holds 5 bytes and the caller claims 10, so the block can't be read in full. That
  // gives a third result, which a caller must not take for text or binary.
  EXPECT_EQ(binary_rule::kind_of(file, 10), binary_rule::Kind::unreadable);  // shorter than it was
}

}  // namespace
