// The copy loops of the text streams (text_file.h), apart from the streams'
// bookkeeping, so that each loop's rule stands in one place. Each takes raw
// bytes and stores them into room that it never runs past, and none calls
// anything per byte: lines of BBS text are short, so looking for each line
// end with a library call of its own would cost more than the copy. The
// loop for reading looks at sixteen bytes at once and copies them in the
// same step, falling back to one byte at a time only where one of the bytes
// the rule cares about stands; the copies between files and the line scan
// go thirty-two at a time (two SSE2 registers) and deal with line ends
// inside the block. bench/copy_loops.cpp times each against a plain memchr
// loop that keeps the same contract, and checks that both give the same
// bytes; the loop for writing is such a plain loop, since looking at
// sixteen bytes at once gained it nothing clear over memchr (0.96x to 1.17x
// on writes of 4 KiB, and the run's own writes are shorter lines still).
//
// What each loop keeps true, with i the input bytes taken and o the bytes
// stored so far:
//
// apply_input_rule (TextFile::read): out[0, o) is in[0, i) with every CR
//   left out, and in[0, i) holds no Ctrl-Z; it stops in front of the first.
// apply_output_rule (TextFile::write): out[0, o) is text[0, i) with a CR in
//   front of each LF; a CR LF pair is never split at the end of the room.
// rewrite_line_ends (TextFile::copy_to): out[0, o) is in[0, i) under both
//   rules (every CR dropped, each LF as CR LF), followed by one CR more
//   exactly when `cr_last` says that a CR was read whose LF is not in sight
//   yet. A block of CR LF lines is so stored as it stands; only a lone CR or
//   LF costs a look of its own. Every LF stored has been told, in order, to
//   `line_feed_stored`.
// apply_both_rules (TextFile::copy_lines_to): out[0, o) is in[0, i) under
//   both rules, d of its characters delivered (i less the CRs), no more than
//   `chars`; `until` is how many characters come before the next piece
//   begins (0: the next character begins one, as a line's first does); and
//   no piece in in[0, i) begins with a character of `first`, the one at the
//   reading position aside.
// next_line_to_look_at (TextFile::skip_lines_to): no line start in
//   buf[from, at) is worth a look: each is behind an LF and begins, CRs
//   dropped, with no character of `first`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dos::copy_loops {

// The copies and the line scan below go a block of thirty-two bytes at a
// time (two SSE2 registers): a BBS line of sixty to eighty characters then
// costs two or three blocks and one look at its end, with no call of its own.
constexpr std::size_t block = 32;

// The CRs and LFs of one block, bit i for byte i.
struct Marks {
  std::uint32_t cr;
  std::uint32_t lf;
};

// Each is inlined into its loop: a call would cost more than the block.
#if defined(__SSE2__)
[[gnu::always_inline]] inline std::uint32_t equal_mask(__m128i low, __m128i high, char c) {
  const __m128i v = _mm_set1_epi8(c);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, v))) |
         static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, v))) << 16;
}

// Copies the block at `in` to `out` and gives its marks.
[[gnu::always_inline]] inline Marks copy_block_marking(const unsigned char* in, char* out) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
  return {equal_mask(low, high, '\r'), equal_mask(low, high, '\n')};
}

[[gnu::always_inline]] inline std::uint32_t line_feeds_of_block(const unsigned char* in) {
  return equal_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), '\n');
}
#else
[[gnu::always_inline]] inline Marks copy_block_marking(const unsigned char* in, char* out) {
  std::memcpy(out, in, block);
  Marks m{0, 0};
  for (std::size_t i = 0; i < block; ++i) {
    m.cr |= static_cast<std::uint32_t>(in[i] == '\r') << i;
    m.lf |= static_cast<std::uint32_t>(in[i] == '\n') << i;
  }
  return m;
}

[[gnu::always_inline]] inline std::uint32_t line_feeds_of_block(const unsigned char* in) {
  std::uint32_t lf = 0;
  for (std::size_t i = 0; i < block; ++i) lf |= static_cast<std::uint32_t>(in[i] == '\n') << i;
  return lf;
}
#endif

inline std::size_t lowest_bit(std::uint32_t mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }

// Copies raw bytes into out[o..room) under both rules, for a copy with
// nothing to stop at: every CR dropped, each LF stored as CR LF. Text whose
// lines end in CR LF comes out as it went in, so a CR is stored as it is
// read and taken back when the byte behind it is not an LF; an LF alone gets
// a CR stored in front and is then read as the end of such a pair. `cr_last`
// says that the last byte stored, out[o - 1], is such a CR, whose LF is not
// in sight yet; it goes in and out so that a pair may cross the buffers.
// Stops when the input is used up or the room is full; gives the bytes taken.
// Each LF stored is told, in order, to `line_feed_stored`: where it was read
// and the place in `out` of the line start behind it.
template <class LineFeedStored>
std::size_t rewrite_line_ends(const unsigned char* in, std::size_t len, char* out, std::size_t& o, std::size_t room,
                              bool& cr_last, LineFeedStored&& line_feed_stored) {
  // The LFs of a block's first `n` bytes, stored from out[o] on as they were read.
  auto line_feeds_stored = [&](std::uint32_t lf, std::size_t i, std::size_t n) {
    if (n < block) lf &= (std::uint32_t{1} << n) - 1;
    for (; lf != 0; lf &= lf - 1) {
      const std::size_t at = lowest_bit(lf);
      line_feed_stored(in + i + at, o + at + 1);
    }
  };
  std::size_t i = 0;
  std::uint32_t carry = cr_last ? 1 : 0;
  // Blocks may be read while i < stop; each LF alone moves the output one
  // further ahead of the input, and stop back.
  for (std::size_t stop; len - i > block && room - o > block && (stop = i + std::min(len - i, room - o) - block) > i;) {
    while (i < stop) {
      const Marks m = copy_block_marking(in + i, out + o);
      // An LF must stand right behind each CR, and first of all when a CR
      // was stored last; nowhere else.
      const std::uint32_t wrong = m.lf ^ (m.cr << 1 | carry);
      if (wrong == 0) {
        line_feeds_stored(m.lf, i, block);
        i += block;
        o += block;
        carry = m.cr >> (block - 1);
        continue;
      }
      const std::size_t at = lowest_bit(wrong);
      if ((m.lf >> at) & 1u) {
        // An LF alone: a CR in front of it, and the block read again from the LF.
        line_feeds_stored(m.lf, i, at);
        o += at;
        out[o++] = '\r';
        i += at;
        carry = 1;
        --stop;
      } else if (at == 0) {
        // The CR stored last has no LF behind it.
        --o;
        carry = 0;
      } else {
        // The CR in front of `at` has none.
        line_feeds_stored(m.lf, i, at - 1);
        o += at - 1;
        i += at;
        carry = 0;
      }
    }
  }
  while (i < len) {
    const unsigned char c = in[i];
    if (c == '\r' || (c == '\n' && carry == 0)) {
      // A CR, read or put in front of an LF alone, stands for any CR before it.
      if (carry == 0) {
        if (o == room) break;
        out[o++] = '\r';
        carry = 1;
      }
      if (c == '\r') ++i;
      continue;
    }
    if (c != '\n' && carry != 0) {
      --o;
      carry = 0;
    }
    if (o == room) break;
    out[o++] = static_cast<char>(c);
    if (c == '\n') line_feed_stored(in + i, o);
    ++i;
    carry = 0;
  }
  cr_last = carry != 0;
  return i;
}

// The first line start in buf[at..to) that needs a look: just past an LF
// whose next byte is a CR (the line's first character is behind it), one of
// `first`, or not in sight (`to`). Gives `to`, with line_start false, when
// no LF before it leads to one.
std::size_t next_line_to_look_at(const unsigned char* buf, std::size_t at, std::size_t to, const bool (&first)[256],
                                 bool& line_start);

// What one pass over read-ahead bytes did: raw bytes consumed, characters
// delivered, and whether it stopped at a Ctrl-Z (which stays unconsumed).
struct Delivered {
  std::size_t taken = 0;
  std::size_t given = 0;
  bool ctrl_z = false;
};

// Delivers raw bytes under the input rule: every CR dropped, the first Ctrl-Z
// ends. Stops when `in` is used up, `out` is full, or at a Ctrl-Z.
Delivered apply_input_rule(const unsigned char* in, std::size_t in_len, char* out, std::size_t out_len);

// Stores text under the output rule, each LF as CR LF, into `out` (at least two
// bytes of room), up to where the room ends; a CR LF pair is never split.
// Gives how much of the text it took; `filled` grows by what it stored.
std::size_t apply_output_rule(const char* text, std::size_t len, char* out, std::size_t room, std::size_t& filled);

// What one pass of a copy over read-ahead bytes did: raw bytes consumed,
// bytes stored, characters delivered, where it stopped, and how many
// characters go before the next piece begins (0: the next character begins
// one, as a line's first character does).
struct Passed {
  enum Stop {
    short_of_room_or_input,  // the input, the output's room or the characters allowed are used up
    at_wanted_piece,         // at the first character of a line, or of a later piece of one, that was asked for
  };
  std::size_t taken = 0;
  std::size_t given = 0;
  std::size_t delivered = 0;
  Stop stop = short_of_room_or_input;
  std::size_t until = 0;
};

// Where the piece after the one that begins `until` characters on begins; a
// line taken whole has pieces too long to end.
inline std::size_t next_piece(std::size_t until, std::size_t piece) {
  return until > SIZE_MAX - piece ? SIZE_MAX : until + piece;
}

// Copies raw bytes under both rules at once, so that no byte is stored twice
// on its way from one file to the other: every CR dropped, each LF stored as
// CR LF. Stops also before a character of `first` that begins a piece (a line
// begins with one, and a new one every `piece` characters), and after
// `chars` characters. The bytes hold no Ctrl-Z: the caller ends them at the
// first. A CR LF pair is never split.
Passed apply_both_rules(const unsigned char* in, std::size_t len, char* out, std::size_t room, std::size_t chars,
                        const bool (&first)[256], std::size_t piece, std::size_t until);

}  // namespace dos::copy_loops
