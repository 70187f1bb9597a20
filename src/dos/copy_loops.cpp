#include "dos/copy_loops.h"

#include "dos/text_file.h"

namespace dos::copy_loops {
namespace {

// Copies the sixteen bytes at `in` to `out` and gives the mask of those equal
// to `a` or `b`, bit i for byte i. The loops below store all sixteen and then
// count only the plain bytes in front of the first one the rule cares about.
#if defined(__SSE2__)
unsigned copy_sixteen_marking(const unsigned char* in, char* out, unsigned char a, unsigned char b) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(a))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#else
unsigned copy_sixteen_marking(const unsigned char* in, char* out, unsigned char a, unsigned char b) {
  std::memcpy(out, in, 16);
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i)
    if (in[i] == a || in[i] == b) mask |= 1u << i;
  return mask;
}
#endif

// How many of the sixteen bytes a mask describes come before the first marked one.
std::size_t plain_bytes(unsigned mask) { return mask == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(mask)); }

}  // namespace

std::size_t next_line_to_look_at(const unsigned char* buf, std::size_t at, std::size_t to, const bool (&first)[256],
                                 bool& line_start) {
  line_start = true;
  auto worth_a_look = [&](std::size_t start) { return start == to || buf[start] == '\r' || first[buf[start]]; };
  for (; to - at >= block; at += block)
    for (std::uint32_t lf = line_feeds_of_block(buf + at); lf != 0; lf &= lf - 1)
      if (worth_a_look(at + lowest_bit(lf) + 1)) return at + lowest_bit(lf) + 1;
  for (; at < to; ++at)
    if (buf[at] == '\n' && worth_a_look(at + 1)) return at + 1;
  line_start = false;
  return to;
}

Delivered apply_input_rule(const unsigned char* in, std::size_t in_len, char* out, std::size_t out_len) {
  std::size_t i = 0, o = 0;
  // Sixteen at a time while sixteen fit both sides.
  while (in_len - i >= 16 && out_len - o >= 16) {
    unsigned mask = copy_sixteen_marking(in + i, out + o, '\r', ctrl_z);
    std::size_t plain = plain_bytes(mask);
    i += plain;
    o += plain;
    if (mask == 0) continue;
    if (in[i] == ctrl_z) return {i, o, true};
    ++i;  // the CR
  }
  for (; i < in_len && o < out_len; ++i) {
    if (in[i] == ctrl_z) return {i, o, true};
    if (in[i] != '\r') out[o++] = static_cast<char>(in[i]);
  }
  return {i, o, false};
}

std::size_t apply_output_rule(const char* text, std::size_t len, char* out, std::size_t room, std::size_t& filled) {
  std::size_t i = 0, o = 0;
  while (i < len) {
    const std::size_t span = std::min(len - i, room - o);
    const void* lf = std::memchr(text + i, '\n', span);
    const std::size_t n = lf == nullptr ? span : static_cast<std::size_t>(static_cast<const char*>(lf) - (text + i));
    std::memcpy(out + o, text + i, n);
    i += n;
    o += n;
    if (n == span || room - o < 2) break;
    out[o++] = '\r';
    out[o++] = '\n';
    ++i;
  }
  filled += o;
  return i;
}

Passed apply_both_rules(const unsigned char* in, std::size_t len, char* out, std::size_t room, std::size_t chars,
                        const bool (&first)[256], std::size_t piece, std::size_t until) {
  std::size_t i = 0, o = 0, d = 0;
  for (;;) {
    // A block at a time while a block and a CR LF fit: the bytes in front of
    // the block's first CR or LF are plain, and a piece that begins among
    // them is looked at where it begins. A CR LF pair stays where it stands
    // and the block goes on behind it; a CR alone (or one whose LF is in the
    // next block) is dropped, an LF alone stored as CR LF, and the next block
    // read from just behind it. A line's first character is looked at as the
    // first of its first piece. Blocks may be read while i < stop: each LF
    // alone moves the output one further ahead of the input, and stop back.
    std::size_t stop = 0;
    if (len - i > block && room - o > block + 2 && chars - d > block)
      stop = i + std::min({len - i - block, room - o - block - 2, chars - d - block}) + 1;
    // Every byte the blocks take is a character delivered, but for the CRs:
    // `dropped` counts those, so that d = i - dropped.
    std::size_t dropped = i - d;
    while (i < stop) {
      const Marks m = copy_block_marking(in + i, out + o);
      std::uint32_t special = m.cr | m.lf;
      if (special == 0) {
        for (; until < block; until = next_piece(until, piece))
          if (first[in[i + until]]) return {i + until, o + until, i + until - dropped, Passed::at_wanted_piece, 0};
        i += block;
        o += block;
        until -= block;
        continue;
      }
      const std::uint32_t pairs = m.cr & (m.lf >> 1);
      std::size_t at = 0;
      for (;;) {
        const std::size_t next = special == 0 ? block : lowest_bit(special);
        for (; until < next - at; until = next_piece(until, piece))
          if (first[in[i + at + until]])
            return {i + at + until, o + at + until, i + at + until - dropped, Passed::at_wanted_piece, 0};
        until -= next - at;
        if (next == block) {
          i += block;
          o += block;
          break;
        }
        if ((pairs >> next) & 1u) {
          at = next + 2;
          ++dropped;
          until = 0;
          special &= special - 1;
          special &= special - 1;
          continue;
        }
        i += next + 1;
        o += next;
        if ((m.lf >> next) & 1u) {
          out[o++] = '\r';
          out[o++] = '\n';
          until = 0;
          --stop;
        } else {
          ++dropped;
        }
        break;
      }
    }
    d = i - dropped;
    if (i == len) return {i, o, d, Passed::short_of_room_or_input, until};
    unsigned char c = in[i];
    if (c == '\r') {
      ++i;
      continue;
    }
    if (d == chars) return {i, o, d, Passed::short_of_room_or_input, until};
    if (until == 0) {
      if (c != '\n' && first[c]) return {i, o, d, Passed::at_wanted_piece, until};
      until = piece;
    }
    if (c != '\n') {
      if (room == o) return {i, o, d, Passed::short_of_room_or_input, until};
      out[o++] = static_cast<char>(c);
      ++i;
      ++d;
      --until;
      continue;
    }
    if (room - o < 2) return {i, o, d, Passed::short_of_room_or_input, until};
    out[o++] = '\r';
    out[o++] = '\n';
    ++i;
    ++d;
    // The next line's first character is looked at here, so that the
    // blocks go on from it.
    until = 0;
    if (d == chars) return {i, o, d, Passed::short_of_room_or_input, until};
    while (i < len && in[i] == '\r') ++i;
    if (i == len) return {i, o, d, Passed::short_of_room_or_input, until};
    if (in[i] != '\n' && first[in[i]]) return {i, o, d, Passed::at_wanted_piece, until};
    until = piece;
  }
}

}  // namespace dos::copy_loops
