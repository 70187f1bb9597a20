#include "mail/uuencode.h"

#include <algorithm>
#include <string>

#include "mail/message.h"

namespace uuencode {
namespace {

constexpr std::string_view begin_line = "begin 644 ";  // + name + "\n"
constexpr std::string_view closing_lines = "`\nend\n";

char digit(unsigned v) { return v == 0 ? '`' : static_cast<char>(' ' + v); }

// Appends one line carrying `n` bytes (1 to 45) of `in`.
char* encode_line(const unsigned char* in, std::size_t n, char* out) {
  *out++ = digit(static_cast<unsigned>(n));
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned a = in[i], b = i + 1 < n ? in[i + 1] : 0u, c = i + 2 < n ? in[i + 2] : 0u;
    *out++ = digit(a >> 2);
    *out++ = digit(((a << 4) | (b >> 4)) & 63u);
    *out++ = digit(((b << 2) | (c >> 6)) & 63u);
    *out++ = digit(c & 63u);
  }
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
    for (; i + line_bytes <= want; i += line_bytes) to = encode_line(in + i, line_bytes, to);
    if (i < want) to = encode_last_line(in + i, want - i, to);
    out(std::string_view(text, static_cast<std::size_t>(to - text)));
    at += static_cast<long long>(want);
  }
  if (number == plan.parts) out(closing_lines);
  return true;
}

}  // namespace uuencode
