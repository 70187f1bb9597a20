#include "dos/text_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dos/chars.h"
#include "dos/sys.h"

namespace dos {
namespace {

// A DOS program ends a text file with a Ctrl-Z; appending behind it would
// hide everything appended from any reader that honours the mark. Cut the
// Ctrl-Z bytes at the end of the file off first; those inside it stay. Zero
// bytes at the end go with them: a power cut before that cut reached the
// disk can leave the file at its old length with zeros where the Ctrl-Z
// stood, and a reply appended behind a zero byte is no message to the BBS.
bool strip_trailing_ctrl_z(int fd, off_t size) {
  unsigned char tail[512];
  off_t end = size;
  while (end > 0) {
    off_t from = end > static_cast<off_t>(sizeof tail) ? end - static_cast<off_t>(sizeof tail) : 0;
    std::size_t want = static_cast<std::size_t>(end - from);
    if (sys::seek(fd, from, SEEK_SET) < 0) return false;
    ssize_t got = sys::read(fd, tail, want);
    if (got != static_cast<ssize_t>(want)) return false;
    std::size_t keep = want;
    while (keep > 0 && (tail[keep - 1] == ctrl_z || tail[keep - 1] == '\0')) --keep;
    end = from + static_cast<off_t>(keep);
    if (keep > 0) break;
  }
  return end == size || sys::truncate(fd, end) == 0;
}

int open_flags(Mode mode) {
  switch (mode) {
    case Mode::read: return O_RDONLY | O_NONBLOCK;
    case Mode::read_write: return O_RDWR | O_CREAT;
    case Mode::append: return O_RDWR | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// ---- The text-file rule over blocks ------------------------------------------
//
// A served file is read and written in whole blocks; lines of BBS text are
// short, so looking for each line end with a library call of its own would cost
// more than the copy. The loops for reading and writing look at sixteen bytes
// at once and copy them in the same step, falling back to one byte at a time
// only where one of the bytes the rule cares about stands; the copies between
// files and the line scan, further below, go thirty-two at a time and deal
// with line ends inside the block.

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

std::size_t lowest_bit(std::uint32_t mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }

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

// What one pass over read-ahead bytes did: raw bytes consumed, characters
// delivered, and whether it stopped at a Ctrl-Z (which stays unconsumed).
struct Delivered {
  std::size_t taken = 0;
  std::size_t given = 0;
  bool ctrl_z = false;
};

// Delivers raw bytes under the input rule: every CR dropped, the first Ctrl-Z
// ends. Stops when `in` is used up, `out` is full, or at a Ctrl-Z.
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

// Stores text under the output rule, each LF as CR LF, into `out` (at least two
// bytes of room), up to where the room ends; a CR LF pair is never split.
// Gives how much of the text it took; `filled` grows by what it stored.
std::size_t apply_output_rule(const char* text, std::size_t len, char* out, std::size_t room, std::size_t& filled) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0, o = 0;
  // Sixteen at a time while sixteen and a CR fit: a line feed among them is
  // put, as CR LF, right after the bytes before it.
  while (len - i >= 16 && room - o >= 17) {
    unsigned mask = copy_sixteen_marking(in + i, out + o, '\n', '\n');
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
std::size_t next_piece(std::size_t until, std::size_t piece) {
  return until > SIZE_MAX - piece ? SIZE_MAX : until + piece;
}

// Copies raw bytes under both rules at once, so that no byte is stored twice
// on its way from one file to the other: every CR dropped, each LF stored as
// CR LF. Stops also before a character of `first` that begins a piece (a line
// begins with one, and a new one every `piece` characters), and after
// `chars` characters. The bytes hold no Ctrl-Z: the caller ends them at the
// first. A CR LF pair is never split.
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

}  // namespace

TextFile::~TextFile() {
  close();
  delete[] rbuf_;
  delete[] wbuf_;
}

bool TextFile::open(std::string_view dos_name, Mode mode, std::initializer_list<const TextFile*> distinct_from) {
  close();
  std::string path;
  int fd = -1;
  if (mode == Mode::read) {
    // A file to read is opened as written first: most names are spelled as
    // the host has them, and the open itself tells whether the name is there,
    // so no look of its own goes before it, and a name spelled exactly as
    // asked for always wins. Only a name the host says is missing is opened
    // under the spelling memo's guess (names.h), where the search just found
    // the host's spelling of a name beside this one, and searched for without
    // regard to case when the guess opens nothing. Any other failure of the
    // open is the answer.
    if (!path_as_written(dos_name, path)) return false;
    fd = sys::open(path.c_str(), open_flags(mode), 0666);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      const std::string written = path;
      if (remembered_spelling(written, path)) fd = sys::open(path.c_str(), open_flags(mode), 0666);
      if (fd < 0) {
        path = written;
        if (host_path_missing_as_written(dos_name, path) && path != written)
          fd = sys::open(path.c_str(), open_flags(mode), 0666);
      }
    }
  } else if (host_path(dos_name, path)) {
    fd = sys::open(path.c_str(), open_flags(mode), 0666);
  }
  if (fd < 0) return false;
  struct stat st;
  bool ok = sys::fstat(fd, &st) == 0;
  if (ok && mode == Mode::read) {
    // Only a regular file has text to serve; a FIFO, device or directory would
    // block the run or make no sense as a reply.
    ok = S_ISREG(st.st_mode);
    if (ok) ok = sys::set_status_flags(fd, O_RDONLY) == 0;
  } else if (ok) {
    ok = !dos::is_read_only(st);
    for (const TextFile* other : distinct_from)
      if (ok && other != nullptr && other->is_open() && other->id() == id_of(st)) ok = false;
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (mode == Mode::append)
        ok = strip_trailing_ctrl_z(fd, st.st_size);
      else
        ok = sys::truncate(fd, 0) == 0;
    }
  }
  if (!ok) {
    sys::close(fd);
    return false;
  }
  fd_ = fd;
  fd_offset_ = mode == Mode::append ? -1 : 0;
  id_ = id_of(st);
  eof_ = ctrl_z_end_ = error_ = write_failed_ = last_was_write_ = after_line_mark_ = position_elsewhere_ = false;
  rpos_ = rlen_ = wlen_ = 0;
  return true;
}

bool TextFile::close() {
  if (fd_ < 0) return true;
  bool ok = drain();
  if (sys::close(fd_) != 0) ok = false;
  fd_ = -1;
  id_ = FileId{};
  rpos_ = rlen_ = wlen_ = 0;
  line_marks_.state = LineMarks::none;
  // The buffers stay with the stream: the run opens one requested file after
  // another through the same stream and allocates nothing per request.
  return ok && !write_failed_;
}

bool TextFile::refill() {
  if (fd_ < 0) {
    eof_ = true;
    return false;
  }
  if (last_was_write_) {
    // Reading straight after writing, with no rewind between, is a stream
    // error, as it is in the C runtime the BBS tools were built with.
    error_ = eof_ = true;
    return false;
  }
  // A stream gets the buffer of the direction it is used in, once for its life.
  if (rbuf_ == nullptr) rbuf_ = new unsigned char[buffer_size];
  const std::size_t want = after_line_mark_ ? line_mark_read : buffer_size;
  ssize_t got = position_elsewhere_ ? sys::read_at(fd_, rbuf_, want, static_cast<off_t>(fd_offset_))
                                    : sys::read(fd_, rbuf_, want);
  after_line_mark_ = false;
  if (got <= 0) {
    if (got < 0) error_ = true;
    eof_ = true;
    rpos_ = rlen_ = 0;
    return false;
  }
  rpos_ = 0;
  rlen_ = static_cast<std::size_t>(got);
  ctrl_z_at_ = static_cast<std::size_t>(-1);  // not looked for in these bytes yet
  if (fd_offset_ >= 0) fd_offset_ += got;
  return true;
}

// A Ctrl-Z in a BBS file is rare; it is looked for once per buffer, so that
// passing a line costs only the search for its line feed.
std::size_t TextFile::ctrl_z_ahead() {
  if (ctrl_z_at_ < rpos_ || ctrl_z_at_ > rlen_) {
    const void* z = std::memchr(rbuf_ + rpos_, ctrl_z, rlen_ - rpos_);
    ctrl_z_at_ = z != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - rbuf_) : rlen_;
  }
  return ctrl_z_at_;
}

int TextFile::hit_ctrl_z() {
  eof_ = true;
  ctrl_z_end_ = true;
  return end_of_file;
}

std::size_t TextFile::read(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    Delivered got = apply_input_rule(rbuf_ + rpos_, rlen_ - rpos_, out + done, n - done);
    rpos_ += got.taken;
    done += got.given;
    if (got.ctrl_z) {
      hit_ctrl_z();
      break;
    }
  }
  return done;
}

void TextFile::skip_line() {
  while (!eof_) {
    if (rpos_ == rlen_ && !refill()) return;
    // Carriage returns are dropped anyway; only the line feed and a Ctrl-Z
    // before it matter here.
    const unsigned char* from = rbuf_ + rpos_;
    std::size_t avail = rlen_ - rpos_;
    const void* lf = std::memchr(from, '\n', avail);
    std::size_t span = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - from) : avail;
    const void* z = std::memchr(from, ctrl_z, span);
    if (z != nullptr) {
      rpos_ += static_cast<std::size_t>(static_cast<const unsigned char*>(z) - from);
      hit_ctrl_z();
      return;
    }
    rpos_ += span;
    if (lf != nullptr) {
      ++rpos_;
      return;
    }
  }
}

// At a line start: passes the carriage returns the buffer holds there and
// gives the line's first character, or -1 when the buffer ran out before it
// (refill and look again).
inline int TextFile::past_crs() {
  while (rpos_ < rlen_ && rbuf_[rpos_] == '\r') ++rpos_;
  return rpos_ < rlen_ ? rbuf_[rpos_] : -1;
}

int TextFile::skip_lines_to(const bool (&first)[256]) {
  bool line_start = true;
  while (!eof_) {
    if (rpos_ == rlen_) {
      if (!line_start) seek_over_unmarked_lines(first, line_start);
      if (!refill()) break;
    }
    if (line_start) {
      int c = past_crs();
      if (c < 0) continue;
      if (c == ctrl_z) return hit_ctrl_z();
      if (first[c]) return c;
      line_start = false;
      if (seek_over_unmarked_lines(first, line_start)) continue;
    }
    const std::size_t z = ctrl_z_ahead();
    rpos_ = next_line_to_look_at(rbuf_, rpos_, z, first, line_start);
    if (!line_start && z < rlen_) return hit_ctrl_z();
  }
  return end_of_file;
}

int TextFile::copy_lines_to(TextFile& to, const bool (&first)[256], std::size_t& left, Pieces& pieces) {
  to.line_marks_.state = LineMarks::none;
  if (!to.start_writing()) return end_of_file;
  // The reading position is never taken for a piece's start.
  std::size_t until = pieces.length - pieces.into_piece % pieces.length;
  int found = end_of_file;
  while (!eof_ && left > 0) {
    if (rpos_ == rlen_ && !refill()) break;
    if (buffer_size - to.wlen_ < 18) to.drain();
    std::size_t z = ctrl_z_ahead();
    Passed p = apply_both_rules(rbuf_ + rpos_, z - rpos_, to.wbuf_ + to.wlen_, buffer_size - to.wlen_, left, first,
                                pieces.length, until);
    until = p.until;
    rpos_ += p.taken;
    to.wlen_ += p.given;
    left -= p.delivered;
    if (p.stop == Passed::at_wanted_piece) {
      found = rbuf_[rpos_];
      break;
    }
    if (left == 0) break;
    if (rpos_ == z && z < rlen_) {
      found = hit_ctrl_z();
      break;
    }
  }
  pieces.into_piece = (pieces.length - until) % pieces.length;
  return found;
}

// The marks are file offsets counted from the start, so only a stream that
// has written nothing and stands at its start can keep them.
void TextFile::remember_line_starts(const bool (&first)[256]) {
  LineMarks& m = line_marks_;
  m.state = LineMarks::none;
  if (fd_ < 0 || last_was_write_ || fd_offset_ != 0 || rlen_ != 0) return;
  if (!m.marks) m.marks = std::make_unique<long long[]>(line_marks_kept);
  m.state = LineMarks::marking;
  m.first = &first;
  m.count = 0;
  m.marked = m.line = 0;
  m.line_open = true;
}

// A line start `at` of the copy being written, whose text is read from
// `from` on: it goes into the marks when the first byte behind its CRs is one
// of `first`. When nothing but CRs stands before `end` (the end of what was
// read, or the Ctrl-Z where the copy stops), the line waits for the next
// bytes read; once the copies are done, the marks end at it.
void TextFile::look_at_line_start(const unsigned char* from, const unsigned char* end, long long at) {
  LineMarks& m = line_marks_;
  if (m.state != LineMarks::marking) return;
  while (from < end && *from == '\r') ++from;
  m.line = at;
  m.line_open = from == end;
  if (!m.line_open && (*m.first)[*from]) add_line_mark(at);
}

// Past the last mark kept, reading scans again from the line start that
// would have been the next.
bool TextFile::add_line_mark(long long at) {
  LineMarks& m = line_marks_;
  if (m.count == line_marks_kept) {
    end_line_marks(at, true);
    return false;
  }
  m.marks[m.count++] = at;
  return true;
}

void TextFile::end_line_marks(long long at, bool line_start) {
  line_marks_.state = LineMarks::done;
  line_marks_.marks_end = at;
  line_marks_.ends_at_line_start = line_start;
}

// Called inside a line already looked at. Goes to the next line start worth
// a look (or to where the marks end) when that lies well beyond what the
// buffer holds; what is buffered, and a short way past it, is scanned as it
// stands: a seek and a read cost about what reading and scanning that much
// does. Behind a mark only a little is read, enough for the line there and
// the marks close behind it: the next one far away is sought again.
bool TextFile::seek_over_unmarked_lines(const bool (&first)[256], bool& line_start) {
  const LineMarks& m = line_marks_;
  if (m.state != LineMarks::done || m.first != &first || last_was_write_ || fd_offset_ < 0) return false;
  const long long at = tell();
  if (at > m.marks_end) return false;
  const long long* const marks = m.marks.get();
  const long long* const kept_end = marks + m.count;
  const long long* next = std::lower_bound(marks, kept_end, at);
  const bool to_mark = next != kept_end && *next < m.marks_end;
  const long long to = to_mark ? *next : m.marks_end;
  if (to - fd_offset_ < static_cast<long long>(line_mark_gap)) return false;
  // The next read says where it reads: a seek of its own would cost as much
  // as the read again.
  rpos_ = rlen_ = 0;
  fd_offset_ = to;
  position_elsewhere_ = true;
  after_line_mark_ = true;
  line_start = to_mark || m.ends_at_line_start;
  return true;
}

void TextFile::copy_to(TextFile& to) {
  if (!to.start_writing()) return;
  bool cr_last = false;
  LineMarks& marks = to.line_marks_;
  while (!eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    const std::size_t z = ctrl_z_ahead();
    const unsigned char* const end = rbuf_ + z;
    // Each LF read is written, and the line behind it in the copy begins with
    // the first byte read after it that is no CR: the copy drops every CR and
    // writes each LF as CR LF.
    if (marks.state == LineMarks::marking && marks.line_open) to.look_at_line_start(rbuf_ + rpos_, end, marks.line);
    while (rpos_ < z) {
      if (to.wlen_ == buffer_size) {
        // A CR whose LF is not in sight yet goes out only with what follows it.
        to.wlen_ -= cr_last ? 1 : 0;
        to.drain();
        if (cr_last) to.wbuf_[to.wlen_++] = '\r';
      }
      if (marks.state == LineMarks::marking) {
        // Most lines begin right behind their LF with a byte that is no CR;
        // the look at the others is made apart.
        const bool(&first)[256] = *marks.first;
        rpos_ += rewrite_line_ends(rbuf_ + rpos_, z - rpos_, to.wbuf_, to.wlen_, buffer_size, cr_last,
                                   [&](const unsigned char* lf, std::size_t line_start) {
                                     const unsigned char* const next = lf + 1;
                                     const long long at = marks.marked + static_cast<long long>(line_start);
                                     if (next == end || *next == '\r')
                                       to.look_at_line_start(next, end, at);
                                     else if (first[*next] && marks.state == LineMarks::marking)
                                       to.add_line_mark(at);
                                   });
      } else {
        rpos_ += rewrite_line_ends(rbuf_ + rpos_, z - rpos_, to.wbuf_, to.wlen_, buffer_size, cr_last,
                                   [](const unsigned char*, std::size_t) {});
      }
    }
    if (z < rlen_) {
      hit_ctrl_z();
      break;
    }
  }
  // A CR at the very end has no LF behind it.
  if (cr_last) --to.wlen_;
}

std::size_t TextFile::take_run(const bool (&member)[256], char* out, std::size_t keep, std::size_t limit,
                               bool* passed_line_feed) {
  std::size_t n = 0;
  while (n < limit && !eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    std::size_t at = rpos_;
    while (at < rlen_ && n < limit) {
      unsigned char c = rbuf_[at];
      if (c == '\r') {
        ++at;
        continue;
      }
      if (c == ctrl_z || !member[c]) {
        rpos_ = at;
        if (c == ctrl_z) hit_ctrl_z();
        return n;
      }
      if (c == '\n' && passed_line_feed != nullptr) *passed_line_feed = true;
      if (n < keep) out[n] = static_cast<char>(c);
      ++n;
      ++at;
    }
    rpos_ = at;
  }
  return n;
}

void TextFile::discard_read_ahead() {
  // Bytes read ahead but not delivered are given back, so a write after a
  // read lands where reading stopped.
  // A write whose place cannot be found would land in the wrong spot.
  if (position_elsewhere_) {
    const off_t at = static_cast<off_t>(tell());
    if (sys::seek(fd_, at, SEEK_SET) != at) write_failed_ = error_ = true;
    position_elsewhere_ = false;
  } else if (rlen_ > rpos_ && sys::seek(fd_, -static_cast<off_t>(rlen_ - rpos_), SEEK_CUR) < 0) {
    write_failed_ = error_ = true;
  }
  rpos_ = rlen_ = 0;
}

void TextFile::seek_to(long long offset) {
  if (fd_ < 0) return;
  drain();
  // The copies are done: the marks hold up to where they wrote, or to the
  // line start whose first character is not written yet.
  LineMarks& m = line_marks_;
  if (m.state == LineMarks::marking) end_line_marks(m.line_open ? m.line : m.marked, m.line_open);
  bool there = offset >= 0 && sys::seek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  rpos_ = rlen_ = 0;
  eof_ = ctrl_z_end_ = error_ = last_was_write_ = after_line_mark_ = position_elsewhere_ = false;
  // A stream that could not go back to its start would read on from wherever
  // it stood: the rest of a spool would look like all of it, and an emptied
  // work copy like one without requests. It reads as failed instead.
  fd_offset_ = there ? offset : -1;
  if (!there) eof_ = error_ = true;
}

long long TextFile::tell() {
  if (fd_ < 0 || last_was_write_ || fd_offset_ < 0) return -1;
  return fd_offset_ - static_cast<long long>(rlen_ - rpos_);
}

bool TextFile::step_past_ctrl_z() {
  if (!ctrl_z_end_ || rpos_ >= rlen_ || rbuf_[rpos_] != ctrl_z) return false;
  ++rpos_;
  eof_ = ctrl_z_end_ = false;
  return true;
}

void TextFile::resume_after_eof() {
  if (fd_ < 0 || ctrl_z_end_ || error_) return;
  eof_ = false;
}

// False when the stream is not open; the write then counts as failed.
bool TextFile::start_writing() {
  if (fd_ < 0) {
    write_failed_ = true;
    return false;
  }
  if (!last_was_write_) {
    // Writing again after reading moves what the marks stand for.
    if (line_marks_.state != LineMarks::marking || line_marks_.marked != 0 || tell() != 0)
      line_marks_.state = LineMarks::none;
    discard_read_ahead();
    last_was_write_ = true;
    fd_offset_ = -1;
  }
  if (wbuf_ == nullptr) wbuf_ = new char[buffer_size];
  return true;
}

void TextFile::write(std::string_view text) {
  line_marks_.state = LineMarks::none;
  if (!start_writing()) return;
  while (!text.empty()) {
    if (buffer_size - wlen_ < 2) {
      drain();
      continue;
    }
    std::size_t taken = apply_output_rule(text.data(), text.size(), wbuf_ + wlen_, buffer_size - wlen_, wlen_);
    text.remove_prefix(taken);
  }
}

bool TextFile::drain() {
  std::size_t at = 0;
  while (at < wlen_) {
    ssize_t put = sys::write(fd_, wbuf_ + at, wlen_ - at);
    if (put <= 0) {
      // What cannot be written is dropped; the failure stays on record.
      write_failed_ = error_ = true;
      break;
    }
    at += static_cast<std::size_t>(put);
  }
  // Line marks stand only for bytes that reached the file.
  if (line_marks_.state == LineMarks::marking) {
    if (at == wlen_)
      line_marks_.marked += static_cast<long long>(at);
    else
      line_marks_.state = LineMarks::none;
  }
  // The run syncs the work copy and the reply file before it lets a batch
  // go. Starting their write-back while they grow lets the disk work while
  // the run copies, so that sync waits for the last few megabytes only.
  unwritten_back_ += at;
  if (unwritten_back_ >= writeback_every) {
    sys::start_writeback(fd_);
    unwritten_back_ = 0;
  }
  wlen_ = 0;
  return !write_failed_;
}

bool TextFile::flush() {
  if (fd_ < 0) return false;
  return drain();
}

bool TextFile::sync() {
  if (!flush()) return false;
  // Whatever refuses the sync (a device too) has not put the text on a disk.
  if (sys::sync(fd_) != 0) write_failed_ = true;
  return !write_failed_;
}

bool TextFile::truncate_to(long long length) {
  if (fd_ < 0 || length < 0) return false;
  wlen_ = 0;
  line_marks_.state = LineMarks::none;
  if (sys::truncate(fd_, static_cast<off_t>(length)) != 0) return false;
  // What failed to be written is gone with the rest: the file holds its
  // first `length` bytes, and writing may go on behind them.
  write_failed_ = error_ = false;
  return true;
}

long long TextFile::length() {
  if (fd_ < 0) return -1;
  if (last_was_write_) drain();
  struct stat st;
  if (sys::fstat(fd_, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool TextFile::is_read_only() const {
  struct stat st;
  return fd_ >= 0 && sys::fstat(fd_, &st) == 0 && dos::is_read_only(st);
}

bool TextFile::is_regular() const {
  struct stat st;
  return fd_ >= 0 && sys::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool TextFile::wait_until_sole_opener(int milliseconds, bool* told) {
  if (told != nullptr) *told = false;
  if (fd_ < 0) return false;
  // A write lease is granted only while no other process has the file open,
  // and is held for no longer than it takes to ask. Breaking a lease would
  // signal us; nobody can open this file by name any more, but be safe.
  std::signal(SIGIO, SIG_IGN);
  const sys::Deadline deadline = sys::deadline_in(milliseconds);
  for (;;) {
    if (sys::set_lease(fd_, F_WRLCK) == 0) {
      sys::set_lease(fd_, F_UNLCK);
      if (told != nullptr) *told = true;
      return true;
    }
    if (errno != EAGAIN && errno != EBUSY) {
      // No lease to be had here (a file system without leases, or a spool
      // the run does not own and no CAP_LEASE): give a BBS that opened the
      // file just before the move the moment an append takes.
      sys::pause(std::min(milliseconds, 100));
      return false;
    }
    if (told != nullptr) *told = true;
    if (sys::passed(deadline)) return false;
    sys::pause(1);
  }
}

}  // namespace dos
