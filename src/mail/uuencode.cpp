#include "mail/uuencode.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mail/message.h"

namespace uuencode {
namespace {

constexpr std::string_view begin_line = "begin 644 ";  // + name + "\n"
constexpr std::string_view closing_lines = "`\nend\n";

constexpr char digit(unsigned v) { return v == 0 ? '`' : static_cast<char>(' ' + v); }

// The two characters of every twelve bits: three bytes are two lookups.
struct Pairs {
  char of[4096][2] = {};
  constexpr Pairs() {
    for (unsigned v = 0; v < 4096; ++v) {
      of[v][0] = digit(v >> 6);
      of[v][1] = digit(v & 63u);
    }
  }
};
constexpr Pairs pairs;

void put_group(unsigned group, char* out) {
  std::memcpy(out, pairs.of[group >> 12], 2);
  std::memcpy(out + 2, pairs.of[group & 0xFFFu], 2);
}

// Appends one line carrying `n` bytes (1 to 45) of `in`; a last group of
// fewer than three bytes is padded with zeros.
char* encode_line(const unsigned char* in, std::size_t n, char* out) {
  *out++ = digit(static_cast<unsigned>(n));
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4)
    put_group(static_cast<unsigned>(in[i]) << 16 | static_cast<unsigned>(in[i + 1]) << 8 | in[i + 2], out);
  if (i < n) {
    put_group(static_cast<unsigned>(in[i]) << 16 | (i + 1 < n ? static_cast<unsigned>(in[i + 1]) << 8 : 0u), out);
    out += 4;
  }
  *out++ = '\n';
  return out;
}

// A full line, its length known: the compiler lays its groups out in a row.
char* encode_full_line(const unsigned char* in, char* out) {
  *out++ = digit(line_bytes);
#pragma GCC unroll 15
  for (std::size_t i = 0; i < line_bytes; i += 3, out += 4)
    put_group(static_cast<unsigned>(in[i]) << 16 | static_cast<unsigned>(in[i + 1]) << 8 | in[i + 2], out);
  *out++ = '\n';
  return out;
}

// A last line that would begin a marker the mailbox acts on goes as two.
char* encode_last_line(const unsigned char* in, std::size_t n, char* out) {
  char* start = out;
  out = encode_line(in, n, out);
  const std::string_view line(start, 3);
  if (n < 2 || !(message::begins_with(line, message::end_marker) || message::begins_with(line, message::abort_marker)))
    return out;
  out = encode_line(in, n - 1, start);
  return encode_line(in + n - 1, 1, out);
}

}  // namespace

Plan plan(long long size, long long part_size) {
  Plan p;
  p.size = size;
  const long long lines = (size + static_cast<long long>(line_bytes) - 1) / static_cast<long long>(line_bytes);
  if (part_size <= 0) return p;
  p.lines_per_part = std::max(1LL, part_size / part_line_cost);
  p.parts = std::max(1LL, (lines + p.lines_per_part - 1) / p.lines_per_part);
  if (p.parts == 1) p.lines_per_part = 0;
  return p;
}

bool write_part(std::string_view name, const Plan& plan, long long number, const ReadAt& read, const TextOut& out,
                Buffers& room) {
  unsigned char* const in = room.in;
  char* const text = room.text;
  const long long full = static_cast<long long>(line_bytes);
  long long at = plan.lines_per_part * full * (number - 1);
  const long long end = number == plan.parts ? plan.size : std::min(plan.size, at + plan.lines_per_part * full);
  if (number == 1) {
    std::string line(begin_line);
    line.append(name);
    line.push_back('\n');
    out(line);
  }
  while (at < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<long long>(end - at, static_cast<long long>(sizeof room.in)));
    if (read(at, in, want) != static_cast<long long>(want)) return false;
    char* to = text;
    std::size_t i = 0;
    for (; i + line_bytes <= want; i += line_bytes) to = encode_full_line(in + i, to);
    if (i < want) to = encode_last_line(in + i, want - i, to);
    out(std::string_view(text, static_cast<std::size_t>(to - text)));
    at += static_cast<long long>(want);
  }
  if (number == plan.parts) out(closing_lines);
  return true;
}

}  // namespace uuencode
