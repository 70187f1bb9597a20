// A served file's bytes as they stand: what the text-file rule would drop
// or end at comes through, reads at any offset leave the text stream as it
// was, and a failed host read is told as one.
#include <gtest/gtest.h>
#include <string>

#include "dos/file_bytes.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "testing.h"

namespace {
using namespace testing_support;

std::string read_at(const dos::TextFile& file, long long offset, std::size_t n) {
  std::string out(n, '?');
  const long long got = dos::read_bytes_at(file, offset, reinterpret_cast<unsigned char*>(out.data()), n);
  if (got < 0) return "failed";
  out.resize(static_cast<std::size_t>(got));
  return out;
}

TEST(FileBytes, ReadsEveryByteAtAnyOffset) {
  using namespace std::string_literals;
  ScratchDir dir;
  const std::string bytes = "a\rb\r\n\x1A\0c"s;
  write_file("F.BIN", bytes);
  dos::TextFile file;
  ASSERT_TRUE(file.open("F.BIN", dos::Mode::read));
  EXPECT_EQ(file.get(), 'a');
  EXPECT_EQ(read_at(file, 0, 100), bytes);  // fewer at the end of the file
  EXPECT_EQ(read_at(file, 5, 2), "\x1A\0"s);
  EXPECT_EQ(read_at(file, 8, 4), "");
  EXPECT_EQ(file.get(), 'b');  // the stream reads on where it stood

  const dos::FileStamp stamp = dos::stamp_of(file);
  EXPECT_TRUE(stamp.known);
  EXPECT_EQ(stamp.size, 8);
  EXPECT_TRUE(stamp == dos::stamp_of(file));

  dos::sys::inject_fault(1, false);  // the next operation fails
  EXPECT_EQ(read_at(file, 0, 4), "failed");
  dos::sys::inject_fault(0, false);
  file.close();
  EXPECT_FALSE(dos::stamp_of(file).known);
}

}  // namespace
