// Times each copy loop of the text streams (src/dos/copy_loops.h) that
// looks at a block of bytes at a time against a plain loop with the same
// contract that finds the bytes its rule cares about with memchr, over the
// same BBS text, driven as its stream drives it, and checks that the two
// store the same bytes. A block loop earns its keep only where it beats the
// plain one clearly; where it did not (writing), the plain one is in use and
// the block loop stays here for comparison.
//
//     build/default/copy_loops_bench [MiB]      # 64 MiB of text unless given
//
// The text: lines of 40 to 90 characters, nine in ten ending in CR LF and
// the rest in LF, one in fifty beginning with a slash and one in thirty with
// an R, as spools and served files hold them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dos/copy_loops.h"
#include "dos/text_file.h"

namespace {

namespace loops = dos::copy_loops;
constexpr std::size_t chunk = dos::TextFile::buffer_size;
constexpr std::size_t piece = 79;

// ---- The plain loops ------------------------------------------------------------

std::size_t span_to(const unsigned char* at, std::size_t span, unsigned char c) {
  const void* hit = std::memchr(at, c, span);
  return hit == nullptr ? span : static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - at);
}

loops::Delivered plain_input_rule(const unsigned char* in, std::size_t in_len, char* out, std::size_t out_len) {
  const std::size_t end = span_to(in, in_len, dos::ctrl_z);
  std::size_t i = 0, o = 0;
  while (i < end && o < out_len) {
    const std::size_t span = std::min(end - i, out_len - o);
    const std::size_t n = span_to(in + i, span, '\r');
    std::memcpy(out + o, in + i, n);
    i += n;
    o += n;
    if (n < span) ++i;  // the CR
  }
  return {i, o, end < in_len && i == end && o < out_len};
}

// The loop for writing the streams once had, sixteen bytes at a time; the
// plain memchr loop replaced it (copy_loops.h), and it stays here to show why.
#if defined(__SSE2__)
unsigned copy_sixteen_marking(const unsigned char* in, char* out, unsigned char c) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)))));
}
#else
unsigned copy_sixteen_marking(const unsigned char* in, char* out, unsigned char c) {
  std::memcpy(out, in, 16);
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i)
    if (in[i] == c) mask |= 1u << i;
  return mask;
}
#endif

std::size_t plain_bytes(unsigned mask) { return mask == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(mask)); }

std::size_t sixteen_output_rule(const char* text, std::size_t len, char* out, std::size_t room, std::size_t& filled) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0, o = 0;
  // Sixteen at a time while sixteen and a CR fit: a line feed among them is
  // put, as CR LF, right after the bytes before it.
  while (len - i >= 16 && room - o >= 17) {
    unsigned mask = copy_sixteen_marking(in + i, out + o, '\n');
    std::size_t plain = plain_bytes(mask);
    i += plain;
    o += plain;
    if (mask == 0) continue;
    out[o++] = '\r';
    out[o++] = '\n';
    ++i;
  }
  for (; i < len; ++i) {
    if (in[i] == '\n') {
      if (room - o < 2) break;
      out[o++] = '\r';
    } else if (room - o < 1) {
      break;
    }
    out[o++] = text[i];
  }
  filled += o;
  return i;
}

template <class LineFeedStored>
std::size_t plain_rewrite_line_ends(const unsigned char* in, std::size_t len, char* out, std::size_t& o,
                                    std::size_t room, bool& cr_last, LineFeedStored&& line_feed_stored) {
  std::size_t i = 0;
  while (i < len) {
    const unsigned char c = in[i];
    if (c == '\r' || c == '\n') {
      if (!cr_last) {
        if (o == room) break;
        out[o++] = '\r';
        cr_last = true;
      }
      if (c == '\r') {
        ++i;
        continue;
      }
      if (o == room) break;
      out[o++] = '\n';
      line_feed_stored(in + i, o);
      cr_last = false;
      ++i;
      continue;
    }
    if (cr_last) {
      --o;
      cr_last = false;
    }
    std::size_t n = span_to(in + i, std::min(len - i, room - o), '\r');
    n = span_to(in + i, n, '\n');
    if (n == 0) break;
    std::memcpy(out + o, in + i, n);
    i += n;
    o += n;
  }
  return i;
}

loops::Passed plain_both_rules(const unsigned char* in, std::size_t len, char* out, std::size_t room, std::size_t chars,
                               const bool (&first)[256], std::size_t piece_length, std::size_t until) {
  std::size_t i = 0, o = 0, d = 0;
  for (;;) {
    if (i == len) return {i, o, d, loops::Passed::short_of_room_or_input, until};
    const unsigned char c = in[i];
    if (c == '\r') {
      ++i;
      continue;
    }
    if (d == chars) return {i, o, d, loops::Passed::short_of_room_or_input, until};
    if (until == 0) {
      if (c != '\n' && first[c]) return {i, o, d, loops::Passed::at_wanted_piece, 0};
      until = piece_length;
    }
    if (c == '\n') {
      if (room - o < 2) return {i, o, d, loops::Passed::short_of_room_or_input, until};
      out[o++] = '\r';
      out[o++] = '\n';
      ++i;
      ++d;
      until = 0;
      continue;
    }
    std::size_t n = span_to(in + i, std::min({len - i, until, room - o, chars - d}), '\r');
    n = span_to(in + i, n, '\n');
    if (n == 0) return {i, o, d, loops::Passed::short_of_room_or_input, until};
    std::memcpy(out + o, in + i, n);
    i += n;
    o += n;
    d += n;
    until -= n;
  }
}

std::size_t plain_next_line(const unsigned char* buf, std::size_t at, std::size_t to, const bool (&first)[256],
                            bool& line_start) {
  line_start = true;
  while (at < to) {
    const std::size_t start = at + span_to(buf + at, to - at, '\n') + 1;
    if (start > to) break;
    if (start == to || buf[start] == '\r' || first[buf[start]]) return start;
    at = start;
  }
  line_start = false;
  return to;
}

// ---- The drivers: each loop over the whole text, as its stream calls it -----------

// What a loop stored, checked against the other loop's in a run of its own:
// the timed runs only count the bytes.
bool hashing = false;
struct Sum {
  std::uint64_t hash = 1469598103934665603ULL;
  std::uint64_t bytes = 0;
  void add(const char* p, std::size_t n) {
    if (hashing)
      for (std::size_t k = 0; k < n; ++k) hash = (hash ^ static_cast<unsigned char>(p[k])) * 1099511628211ULL;
    bytes += n;
  }
  bool operator==(const Sum&) const = default;
};

struct Tables {
  bool slash[256] = {};
  bool body[256] = {};
  Tables() {
    slash[static_cast<unsigned char>('/')] = true;
    for (char c : {'/', 'R', ' ', '\t'}) body[static_cast<unsigned char>(c)] = true;
  }
};
const Tables tables;

template <class Loop>
Sum read_text(const std::string& text, std::vector<char>& out, Loop loop) {
  Sum sum;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = std::min(chunk, text.size() - at);
    for (std::size_t i = 0; i < len;) {
      const loops::Delivered got = loop(in + at + i, len - i, out.data(), 64 * 1024);
      sum.add(out.data(), got.given);
      i += got.taken;
    }
    at += len;
  }
  return sum;
}

template <class Loop>
Sum write_text(const std::string& lf_text, std::vector<char>& out, Loop loop) {
  Sum sum;
  std::size_t filled = 0;
  for (std::size_t at = 0; at < lf_text.size();) {
    // write() is handed a line or a few at a time.
    const std::size_t len = std::min<std::size_t>(4096, lf_text.size() - at);
    for (std::size_t i = 0; i < len;) {
      if (chunk - filled < 2) {
        sum.add(out.data(), filled);
        filled = 0;
      }
      i += loop(lf_text.data() + at + i, len - i, out.data() + filled, chunk - filled, filled);
    }
    at += len;
  }
  sum.add(out.data(), filled);
  return sum;
}

template <class Loop>
Sum copy_text(const std::string& text, std::vector<char>& out, Loop loop) {
  Sum sum;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t o = 0, lines = 0;
  bool cr_last = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = std::min(chunk, text.size() - at);
    for (std::size_t i = 0; i < len;) {
      if (o == chunk) {
        sum.add(out.data(), o - (cr_last ? 1 : 0));
        o = 0;
        if (cr_last) out[o++] = '\r';
      }
      i += loop(in + at + i, len - i, out.data(), o, chunk, cr_last,
                [&](const unsigned char*, std::size_t) { ++lines; });
    }
    at += len;
  }
  sum.add(out.data(), o - (cr_last ? 1 : 0));
  sum.add(reinterpret_cast<const char*>(&lines), sizeof lines);
  return sum;
}

template <class Loop>
Sum copy_lines(const std::string& text, std::vector<char>& out, Loop loop) {
  Sum sum;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t o = 0, until = piece;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = std::min(chunk, text.size() - at);
    for (std::size_t i = 0; i < len;) {
      if (chunk - o < 18) {
        sum.add(out.data(), o);
        o = 0;
      }
      const loops::Passed p =
          loop(in + at + i, len - i, out.data() + o, chunk - o, SIZE_MAX, tables.slash, piece, until);
      i += p.taken;
      o += p.given;
      until = p.until;
      if (p.stop == loops::Passed::at_wanted_piece) {
        // The reply stuffs it and takes the slash by hand, as a piece's first character.
        out[o++] = ' ';
        out[o++] = static_cast<char>(in[at + i++]);
        until = piece - 1;
      }
    }
    at += len;
  }
  sum.add(out.data(), o);
  return sum;
}

template <class Loop>
Sum scan_lines(const std::string& text, std::vector<char>&, Loop loop) {
  Sum sum;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t found = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = std::min(chunk, text.size() - at);
    for (std::size_t i = 0; i < len;) {
      bool line_start = false;
      i = loop(in + at, i, len, tables.body, line_start);
      if (line_start && i < len) {
        found += i;
        ++i;
      }
    }
    at += len;
  }
  sum.add(reinterpret_cast<const char*>(&found), sizeof found);
  return sum;
}

// ---- Timing -----------------------------------------------------------------------

std::string bbs_text(std::size_t bytes, bool crlf) {
  std::string text;
  text.reserve(bytes + 128);
  std::uint32_t seed = 1921;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (unsigned line = 0; text.size() < bytes; ++line) {
    const std::uint32_t kind = next() % 1500;
    std::size_t n = 40 + next() % 51;
    if (kind < 30) {
      text += '/';
      --n;
    } else if (kind < 80) {
      text += "R:";
      n -= 2;
    }
    for (std::size_t k = 0; k < n; ++k) text += static_cast<char>(' ' + 1 + next() % 94);
    text += crlf && next() % 10 != 0 ? "\r\n" : "\n";
  }
  return text;
}

template <class Run>
double best_seconds(Run run, Sum& sum) {
  double best = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    sum = run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

bool all_same = true;

// A row: the loop that looks at a block at a time and the memchr one; the
// streams use the one marked.
template <class Fast, class Plain>
void row(const char* what, bool blocks_kept, std::size_t bytes, Fast fast, Plain plain) {
  hashing = true;
  const Sum a = fast(), b = plain();
  hashing = false;
  Sum timed;
  const double f = best_seconds(fast, timed), p = best_seconds(plain, timed);
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-44s %8.0f%s %8.0f%s  %6.2fx%s\n", what, mib / f, blocks_kept ? "*" : " ", mib / p,
              blocks_kept ? " " : "*", p / f, a == b ? "" : "  DIFFERENT BYTES");
  all_same = all_same && a == b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::string text = bbs_text(mib << 20, true), lf_text = bbs_text(mib << 20, false);
  std::vector<char> out(chunk);
  std::printf("%-44s %9s %9s  %7s\n", "copy loop (MiB/s, best of 5; * in use)", "blocks", "memchr", "blocks");
  row(
      "apply_input_rule (read)", true, text.size(), [&] { return read_text(text, out, loops::apply_input_rule); },
      [&] { return read_text(text, out, plain_input_rule); });
  row(
      "apply_output_rule (write)", false, lf_text.size(), [&] { return write_text(lf_text, out, sixteen_output_rule); },
      [&] { return write_text(lf_text, out, loops::apply_output_rule); });
  row(
      "rewrite_line_ends (copy_to)", true, text.size(),
      [&] { return copy_text(text, out, [](auto&&... a) { return loops::rewrite_line_ends(a...); }); },
      [&] { return copy_text(text, out, [](auto&&... a) { return plain_rewrite_line_ends(a...); }); });
  row(
      "apply_both_rules (copy_lines_to, pieces)", true, text.size(),
      [&] { return copy_lines(text, out, loops::apply_both_rules); },
      [&] { return copy_lines(text, out, plain_both_rules); });
  row(
      "next_line_to_look_at (skip_lines_to)", true, text.size(),
      [&] { return scan_lines(text, out, loops::next_line_to_look_at); },
      [&] { return scan_lines(text, out, plain_next_line); });
  return all_same ? 0 : 1;
}
