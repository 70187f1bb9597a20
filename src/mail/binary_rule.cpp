#include "mail/binary_rule.h"

#include <algorithm>

#include "dos/file_bytes.h"

namespace binary_rule {
namespace {

constexpr unsigned char ctrl_z = 0x1A;

// The control bytes a DOS text may hold.
struct TextBytes {
  bool allowed[256] = {};
  constexpr TextBytes() {
    for (int c = 32; c < 256; ++c) allowed[c] = true;
    for (int c : {8, 9, 10, 11, 12, 13, 27}) allowed[c] = true;  // BS, TAB, LF, VT, FF, CR, ESC
  }
};
constexpr TextBytes text_bytes;

}  // namespace

bool is_binary(std::span<const unsigned char> first, long long size) {
  std::size_t end = first.size();
  // Padding counts only where the file ends: within a longer file, a Ctrl-Z
  // has data behind it.
  if (size <= static_cast<long long>(first.size()))
    while (end > 0 && (first[end - 1] == ctrl_z || first[end - 1] == 0)) --end;
  for (std::size_t i = 0; i < end; ++i)
    if (!text_bytes.allowed[first[i]]) return true;
  return false;
}

Kind kind_of(const dos::TextFile& file, long long size) {
  unsigned char first[block];
  const std::size_t want = static_cast<std::size_t>(std::clamp(size, 0LL, static_cast<long long>(block)));
  const long long got = want == 0 ? 0 : dos::read_bytes_at(file, 0, first, want);
  if (got != static_cast<long long>(want)) return Kind::unreadable;
  return is_binary({first, want}, size) ? Kind::binary : Kind::text;
}

}  // namespace binary_rule
