#include "mail/seven_plus.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace seven_plus {

namespace {

// The texts the encoder writes and the decoder's reports hold, byte for byte.
constexpr std::string_view header_start = " go_7+. ";
constexpr std::string_view header_version = " (7PLUS v2.2) ";
constexpr std::string_view stop_start = " stop_7+. (";
constexpr std::string_view one_part_mark = ".7PL";
constexpr std::string_view text_start = " go_text. ";
constexpr std::string_view text_stop = " stop_text.";
constexpr std::string_view report_mark = "7PLUS error report: ";
constexpr std::string_view report_end = "00";
constexpr std::string_view correction_mark = "7PLUS correction: ";
constexpr std::string_view correction_end = " P00:";
constexpr std::string_view crc_mark = "CRC ";
constexpr std::string_view correction_suffix = ".COR";
constexpr std::string_view list_end = "FFF";
// The 8-bit test every header, name and stop line carries before its checks:
// a decoder that misses it knows bit 8 was stripped on the way.
constexpr char eight_bit[] = {'\xB0', '\xB1', '\xB2'};
constexpr char long_name_mark = '*';  // the header announces the name line
constexpr char stop_mark = '\xDB';

constexpr int bytes_per_line = 62;
constexpr int code_characters = 64;      // per line, before the line number and the checks
constexpr std::size_t text_length = 62;  // of the header, name and stop lines before their 8-bit test
constexpr std::size_t max_long_name = 60;
constexpr long long max_block = static_cast<long long>(max_lines) * bytes_per_line;
// A correction piece is closed at the first line entry after this many bytes.
constexpr long long piece_bytes = 9940;

using Line = std::array<char, line_length>;

// The 216 digits: every byte from '!' to 0xFC but '*', 0x7F, 0x91 and 0x93.
struct Alphabet {
  char digit[216] = {};
  constexpr Alphabet() {
    int d = 0;
    for (int b = 0x21; b <= 0xFC; ++b)
      if (b != 0x2A && b != 0x7F && b != 0x91 && b != 0x93) digit[d++] = static_cast<char>(b);
  }
};
constexpr Alphabet alphabet;
static_assert(alphabet.digit[215] == '\xFC');

// CRC-16/CCITT, the byte shifted in at the low end as 7PLUS has it:
// c = T[c >> 8] ^ (c << 8 | b) in 16 bits. Its step without the byte, A(c),
// is linear, so eight bytes at once are A^8(c) ^ A^7(b1) ^ ... ^ A(b7) ^ b8,
// and A^8(c) = A^9(c >> 8) ^ A^8(c & 0xFF): two lookups on the register's
// path for eight bytes, the rest beside it.
struct CrcTables {
  std::uint16_t power[10][256] = {};  // power[k][b] = A^k(b)
  constexpr CrcTables() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned c = b;
      for (int k = 0; k < 10; ++k) {
        power[k][b] = static_cast<std::uint16_t>(c);
        c = step(c);
      }
    }
  }
  // A(c): the register shifted by a byte, the polynomial folded in.
  static constexpr unsigned step(unsigned c) {
    unsigned t = c >> 8 << 8;
    for (int bit = 0; bit < 8; ++bit) t = (t & 0x8000) != 0 ? ((t << 1) ^ 0x1021) & 0xFFFF : (t << 1) & 0xFFFF;
    return t ^ ((c & 0xFF) << 8);
  }
};
constexpr CrcTables crc_tables;
static_assert(crc_tables.power[2][1] == 0x1021 && crc_tables.power[2][0xFF] == 0x1EF0);

unsigned crc_of(const unsigned char* p, std::size_t n, unsigned c) {
  const auto& a = crc_tables.power;
  for (; n >= 8; n -= 8, p += 8)
    c = a[9][c >> 8] ^ a[8][c & 0xFF] ^ a[7][p[0]] ^ a[6][p[1]] ^ a[5][p[2]] ^ a[4][p[3]] ^ a[3][p[4]] ^ a[2][p[5]] ^
        (static_cast<unsigned>(p[6]) << 8 | p[7]);
  for (; n > 0; --n, ++p) c = a[2][c >> 8] ^ (c & 0xFF) << 8 ^ *p;
  return c;
}

unsigned crc_of(std::string_view bytes, unsigned c = 0) {
  return crc_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), c);
}

// Check 2 over positions 66 down to 0, in 67 and 68.
void put_check2(Line& line) {
  unsigned char backward[67];
  for (std::size_t i = 0; i < sizeof backward; ++i) backward[i] = static_cast<unsigned char>(line[66 - i]);
  const unsigned c = crc_of(backward, sizeof backward, 0) & 0x7FFF;
  line[67] = alphabet.digit[c % 216];
  line[68] = alphabet.digit[c / 216];
}

// A header, name or stop line: its 62 bytes of text, the 8-bit test, the
// mark, the mini check and check 2.
void finish_text_line(Line& line, char mark) {
  std::memcpy(line.data() + text_length, eight_bit, sizeof eight_bit);
  line[65] = mark;
  line[66] = alphabet.digit[crc_of(std::string_view(line.data(), 66)) % 216];
  put_check2(line);
}

// A code line's two checks in one pass. Each is a CRC from 0 over the
// line's characters, check 1 over positions 0 to 63 and check 2 over 66
// down to 0, and such a CRC is the exclusive or of what each character adds
// at its place: A^(63 - i)(c) to check 1 and A^i(c) to check 2 for the
// character c at position i. Every character there is a digit, so a table
// holds both shares for each place and digit, and a line's checks cost one
// lookup a character.
struct CheckTables {
  std::uint32_t share[67][216] = {};  // check 1's share << 16 | check 2's
  constexpr CheckTables() {
    for (std::size_t d = 0; d < 216; ++d) {
      unsigned power[67] = {};  // A^k of the digit's character
      unsigned c = static_cast<unsigned char>(alphabet.digit[d]);
      for (unsigned& p : power) {
        p = c;
        c = CrcTables::step(c);
      }
      for (std::size_t i = 0; i < 67; ++i) share[i][d] = (i < 64 ? power[63 - i] << 16 : 0u) | power[i];
    }
  }
};
constexpr CheckTables check_tables;

void encode_line(const unsigned char* in, int number, Line& line) {
  // The 62 bytes are 496 bits, sixteen values of 31 bits, the first one
  // highest (two groups of 31 bytes, eight values each, which is the same).
  // Each value is read out of the eight bytes it starts in, so no value
  // waits for the one before; all sixteen are read before their digits are
  // made, which leaves the compiler fewer of them to keep at once.
  unsigned char padded[bytes_per_line + 10] = {};
  std::memcpy(padded, in, bytes_per_line);
  std::uint32_t values[16];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < 16; ++k) {
    const std::size_t bit = 31 * k;
    std::uint64_t word = 0;
    std::memcpy(&word, padded + bit / 8, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    values[k] = static_cast<std::uint32_t>(word >> (33 - bit % 8) & 0x7FFFFFFF);
  }
  const auto& share = check_tables.share;
  std::uint32_t checks = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint32_t value = values[k];
    const std::uint32_t q1 = value / 216, q2 = q1 / 216, q3 = q2 / 216;
    const std::uint32_t d0 = value - q1 * 216, d1 = q1 - q2 * 216, d2 = q2 - q3 * 216;
    char* digits = line.data() + 4 * k;
    digits[0] = alphabet.digit[d0];
    digits[1] = alphabet.digit[d1];
    digits[2] = alphabet.digit[d2];
    digits[3] = alphabet.digit[q3];
    const auto* at = share + 4 * k;
    checks ^= at[0][d0] ^ at[1][d1] ^ at[2][d2] ^ at[3][q3];
  }
  const unsigned c1 = checks >> 16 & 0x3FFF;
  unsigned w = ((static_cast<unsigned>(number) & 0x1FF) << 14) | c1;
  for (std::size_t d = 0; d < 3; ++d) {
    line[64 + d] = alphabet.digit[w % 216];
    checks ^= share[64 + d][w % 216];
    w /= 216;
  }
  const unsigned c2 = checks & 0x7FFF;
  line[67] = alphabet.digit[c2 % 216];
  line[68] = alphabet.digit[c2 / 216];
}

std::string_view view_of(const Line& line) { return {line.data(), line.size()}; }

// A part's lines as they go out, each with its line feed.
struct PartText {
  std::array<char, (max_lines + 3) * (line_length + 1)> text;  // its header, name, code and stop lines
  std::size_t used = 0;
  void add(const Line& line) {
    std::memcpy(text.data() + used, line.data(), line.size());
    text[used + line.size()] = '\n';
    used += line.size() + 1;
  }
  std::string_view view() const { return {text.data(), used}; }
};

// The line's text, blank-padded to the 62 bytes before its 8-bit test.
void put_text(Line& line, std::string_view text, char pad) {
  std::memset(line.data(), pad, text_length);
  std::memcpy(line.data(), text.data(), std::min(text.size(), text_length));
}

// The file's time as the stop lines carry it: local time in DOS's packed form.
std::uint32_t dos_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // DOS counts its years from 1980 in seven bits.
  const int year = std::clamp(local.tm_year + 1900, 1980, 2107) - 1980;
  return static_cast<std::uint32_t>(year) << 25 | static_cast<std::uint32_t>(local.tm_mon + 1) << 21 |
         static_cast<std::uint32_t>(local.tm_mday) << 16 | static_cast<std::uint32_t>(local.tm_hour) << 11 |
         static_cast<std::uint32_t>(local.tm_min) << 5 | static_cast<std::uint32_t>(local.tm_sec / 2);
}

// The name as the name line carries it: at most 60 bytes, a long one cut to
// 56 before its extension and 3 of the extension.
std::string_view cut_long_name(std::string_view name, char (&room)[max_long_name]) {
  if (name.size() <= max_long_name) return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name.substr(0, max_long_name);
  const std::string_view base = name.substr(0, std::min<std::size_t>(dot, 56));
  const std::string_view ext = name.substr(dot + 1, 3);
  std::memcpy(room, base.data(), base.size());
  room[base.size()] = '.';
  std::memcpy(room + base.size() + 1, ext.data(), ext.size());
  return {room, base.size() + 1 + ext.size()};
}

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What 7PLUS keeps of a name's byte in an 8.3 name: letters, digits and
// ! # $ % - _ `; every other byte becomes '_'.
char dos_character(char c) {
  const unsigned char b = static_cast<unsigned char>(to_lower(c));
  const bool kept = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '!' || b == '#' || b == '$' || b == '%' ||
                    b == '-' || b == '_' || b == '`';
  return kept ? static_cast<char>(b) : '_';
}

template <std::size_t N>
Field<N> lowered(std::string_view s) {
  Field<N> f(s);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = to_lower(f[i]);
  return f;
}

DosName file_name(const Names& names, std::string_view extension) {
  DosName name = lowered<13>(names.stem.view());
  name.append(".");
  name.append(extension);
  return name;
}

// Fills `out` with `n` of the file's bytes from `offset`; zeros behind the
// end of the file where the last line is padded. False when the read fails
// or the file ends before `size` bytes.
bool read_exactly(const ReadAt& read, long long offset, unsigned char* out, std::size_t n, long long size) {
  const long long want = std::min<long long>(static_cast<long long>(n), size - offset);
  long long got = 0;
  while (got < want) {
    const long long r = read(offset + got, out + got, static_cast<std::size_t>(want - got));
    if (r <= 0) return false;
    got += r;
  }
  std::memset(out + got, 0, n - static_cast<std::size_t>(got));
  return true;
}

Decimal hex(unsigned long long n, int width, bool capitals = true) {
  char digits[24];
  std::snprintf(digits, sizeof digits, capitals ? "%0*llX" : "%0*llx", width, n);
  return Decimal(digits);
}

}  // namespace

int lines_per_part(long long part_size) {
  if (part_size == 0) return default_lines;
  return static_cast<int>(std::clamp<long long>(part_size / 71 - 2, 1, max_lines));
}

Plan plan(long long size, int lines) {
  Plan p;
  p.size = size;
  if (size <= 0 || lines <= 0) return p;
  p.block = std::min<long long>(std::min<long long>(lines, max_lines) * bytes_per_line, size);
  p.lines = static_cast<int>((p.block + bytes_per_line - 1) / bytes_per_line);
  p.parts = static_cast<int>(std::min<long long>((size + p.block - 1) / p.block, 1 << 30));
  return p;
}

Names names_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  std::string_view base = file_name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  base = base.substr(0, 8);
  ext = ext.substr(0, 3);
  char stem[8];
  std::transform(base.begin(), base.end(), stem, [](char c) { return to_upper(dos_character(c)); });
  char extension[3];
  std::transform(ext.begin(), ext.end(), extension, [](char c) { return to_upper(dos_character(c)); });
  Names names;
  names.stem.assign({stem, base.size()});
  names.header.assign(names.stem.view());
  if (!ext.empty()) {
    names.header.append(".");
    names.header.append({extension, ext.size()});
  }
  return names;
}

DosName part_file_name(const Names& names, int number, int parts) {
  if (parts == 1) return file_name(names, "7pl");
  DosName extension("p");
  extension.append(hex(static_cast<unsigned>(number), 2, false).view());
  return file_name(names, extension.view());
}

bool write_part(const File& file, const Plan& plan, int number, const ReadAt& read, const TextOut& out) {
  if (number < 1 || number > plan.parts || plan.parts > max_parts) return false;
  const Names names = names_of(file.name);
  const long long start = (number - 1) * plan.block;
  const long long bytes = std::min(plan.block, plan.size - start);
  const int lines = static_cast<int>((bytes + bytes_per_line - 1) / bytes_per_line);
  Line line;
  PartText part;

  char text[80];
  std::snprintf(text, sizeof text, "%.*s%03d of %03d %-12s %07lld %04X %03X%.*s", static_cast<int>(header_start.size()),
                header_start.data(), number, plan.parts, names.header.c_str(), plan.size,
                static_cast<unsigned>(lines * code_characters), static_cast<unsigned>(plan.lines),
                static_cast<int>(header_version.size()), header_version.data());
  put_text(line, text, ' ');
  finish_text_line(line, long_name_mark);
  part.add(line);

  if (number == 1) {
    char room[max_long_name];
    const std::string_view name = cut_long_name(file.name, room);
    put_text(line, std::string_view("/"), '/');
    std::memcpy(line.data() + 1, name.data(), name.size());
    finish_text_line(line, long_name_mark);
    part.add(line);
  }

  // A part is at most 512 lines: its bytes come in one read.
  std::array<unsigned char, max_block> block;
  if (!read_exactly(read, start, block.data(), static_cast<std::size_t>(lines * bytes_per_line), plan.size)) {
    out(part.view());
    return false;
  }
  for (int n = 0; n < lines; ++n) {
    encode_line(block.data() + n * bytes_per_line, n, line);
    part.add(line);
  }

  const std::string_view stem = names.stem.view();
  int used = std::snprintf(text, sizeof text, "%.*s%.*s", static_cast<int>(stop_start.size()), stop_start.data(),
                           static_cast<int>(stem.size()), stem.data());
  if (plan.parts == 1)
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "%.*s)",
                          static_cast<int>(one_part_mark.size()), one_part_mark.data());
  else
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ".P%02X/%02X)",
                          static_cast<unsigned>(number), static_cast<unsigned>(plan.parts));
  std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " [%X]",
                static_cast<unsigned>(dos_time(file.modified)));
  put_text(line, text, ' ');
  finish_text_line(line, stop_mark);
  part.add(line);
  out(part.view());
  return true;
}

// ---------------------------------------------------------------- error reports

namespace {

bool parse_hex(std::string_view s, unsigned long long& value) {
  if (s.empty() || s.size() > 16) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_decimal(std::string_view s, long long& value) {
  if (s.empty() || s.size() > 18 || s[0] == '-' || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next blank-separated word of `s`, taken off its front.
std::string_view next_word(std::string_view& s) {
  const std::size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  const std::size_t end = std::min(s.find(' '), s.size());
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

// Reads the text line by line, a CR before the LF dropped.
struct Lines {
  std::string_view rest;
  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    const std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "7PLUS error report: NAME.EXT LLL /Long Name/ SIZE", the long name optional.
bool read_report_line(std::string_view line, ErrorReport& report) {
  if (!starts_with(line, report_mark)) return false;
  line.remove_prefix(report_mark.size());
  const std::string_view name = next_word(line);
  unsigned long long lines = 0;
  if (name.empty() || name.size() > DosName::capacity || !parse_hex(next_word(line), lines)) return false;
  if (lines < 1 || lines > static_cast<unsigned>(max_lines)) return false;
  report.name.assign(name);
  report.lines = static_cast<int>(lines);
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  if (starts_with(line, "/")) {
    const std::size_t end = line.find('/', 1);
    if (end == std::string_view::npos) return false;
    report.long_name.assign(line.substr(1, end - 1));
    line.remove_prefix(end + 1);
  }
  const std::string_view size = next_word(line);
  return parse_decimal(size, report.size) && next_word(line).empty();
}

}  // namespace

ReportFault read_error_report(std::string_view text, ErrorReport& report) {
  report = ErrorReport();
  Lines lines{text};
  std::string_view line;
  while (lines.next(line) && !starts_with(line, text_start)) {
  }
  if (!lines.next(line) || !read_report_line(line, report)) return ReportFault::malformed;
  unsigned crc = crc_of("\n", crc_of(line));

  // The parts and their lines, "PP" then "lll ... FFF", until the time stamp.
  int part = 0;  // 0 while a part number is due
  bool stamped = false;
  while (!stamped) {
    if (!lines.next(line)) return ReportFault::malformed;
    crc = crc_of("\n", crc_of(line, crc));
    std::string_view words = line;
    for (std::string_view word = next_word(words); !word.empty(); word = next_word(words)) {
      unsigned long long value = 0;
      if (stamped) return ReportFault::malformed;
      if (part == 0 && word.front() == '[') {
        if (word.size() < 3 || word.back() != ']' || !parse_hex(word.substr(1, word.size() - 2), value))
          return ReportFault::malformed;
        report.time_stamp = static_cast<std::uint32_t>(value);
        stamped = true;
      } else if (part == 0) {
        if (word.size() != 2 || !parse_hex(word, value) || value < 1 || value > max_parts)
          return ReportFault::malformed;
        part = static_cast<int>(value);
      } else if (word == list_end) {
        part = 0;
      } else {
        if (word.size() != 3 || !parse_hex(word, value) || value >= static_cast<unsigned>(max_lines))
          return ReportFault::malformed;
        report.missing.push_back(Missing{part, static_cast<int>(value)});
      }
    }
  }
  if (!lines.next(line) || line != report_end) return ReportFault::malformed;
  crc = crc_of("\n", crc_of(line, crc));
  unsigned long long written = 0;
  if (!lines.next(line) || !starts_with(line, crc_mark) || line.size() != crc_mark.size() + 4 ||
      !parse_hex(line.substr(crc_mark.size()), written) || written != crc)
    return ReportFault::malformed;
  if (!lines.next(line) || !starts_with(line, text_stop)) return ReportFault::malformed;
  return ReportFault::none;
}

ReportFault check_error_report(const ErrorReport& report, const File& file) {
  char room[max_long_name];
  if (report.name.view() != names_of(file.name).header.view() || report.size != file.size ||
      (!report.long_name.empty() && report.long_name != cut_long_name(file.name, room)))
    return ReportFault::other_file;
  // A line the file's parts never held is not a line of this file.
  for (const Missing& m : report.missing) {
    const long long offset = (m.part - 1LL) * report.lines * bytes_per_line + m.line * 1LL * bytes_per_line;
    if (m.line >= report.lines || offset >= file.size) return ReportFault::other_file;
  }
  if (report.time_stamp != dos_time(file.modified)) return ReportFault::changed;
  return ReportFault::none;
}

// ---------------------------------------------------------------- correction files

namespace {

// What a correction's lines come from: the file's bytes, a block of many
// lines at a time, so that the lines of a long report cost few reads.
struct LineSource {
  const File& file;
  const ReadAt& read;
  std::array<unsigned char, max_block> block;
  long long block_start = -1;

  bool code_line(int part, int number, int lines, Line& line) {
    const long long offset = (part - 1LL) * lines * bytes_per_line + number * 1LL * bytes_per_line;
    if (offset < 0 || offset >= file.size) return false;
    if (block_start < 0 || offset < block_start || offset + bytes_per_line > block_start + max_block) {
      block_start = offset - offset % max_block;
      if (!read_exactly(read, block_start, block.data(), block.size(), file.size)) {
        block_start = -1;
        return false;
      }
    }
    encode_line(block.data() + (offset - block_start), number, line);
    return true;
  }
};

// Walks the correction for `report` in the encoder's order, piece after
// piece, and hands the lines of piece `want` to `out` (no piece: -1). Gives
// the number of pieces, or 0 when a line of piece `want` could not be read.
int walk_correction(const ErrorReport& report, std::uint32_t time_stamp, int want, LineSource* source,
                    const TextOut& out) {
  const Names names = names_of(report.name.view());
  char first[40];
  std::snprintf(first, sizeof first, "%.*s%s%.*s", static_cast<int>(text_start.size()), text_start.data(),
                names.stem.c_str(), static_cast<int>(correction_suffix.size()), correction_suffix.data());
  char second[80];
  std::snprintf(second, sizeof second, "%.*s%s %lld %03X [%X]", static_cast<int>(correction_mark.size()),
                correction_mark.data(), report.name.c_str(), report.size, static_cast<unsigned>(report.lines),
                static_cast<unsigned>(time_stamp));

  int piece = 0;
  long long written = 0;
  unsigned crc = 0;
  bool in_crc = false;
  bool first_label = true;
  auto put = [&](std::string_view line) {
    written += static_cast<long long>(line.size()) + 1;
    if (piece != want) return;
    char ended[sizeof second + 1];
    const std::size_t n = std::min(line.size(), sizeof second);
    std::memcpy(ended, line.data(), n);
    ended[n] = '\n';
    if (in_crc) crc = crc_of(std::string_view(ended, n + 1), crc);
    out({ended, n + 1});
  };
  auto open_piece = [&] {
    written = 0;
    crc = 0;
    in_crc = false;
    first_label = true;
    put(first);
    in_crc = true;
    put(second);
  };
  auto close_piece = [&] {
    put(correction_end);
    in_crc = false;
    char line[16];
    std::snprintf(line, sizeof line, "%.*s%04X", static_cast<int>(crc_mark.size()), crc_mark.data(), crc);
    put(line);
    put(text_stop);
  };
  // " P0a:" the first label of a piece, " P0B:" every later one.
  auto put_part_label = [&](int part) {
    char label[8];
    std::snprintf(label, sizeof label, first_label ? " P%02x:" : " P%02X:", static_cast<unsigned>(part));
    first_label = false;
    put(label);
  };

  open_piece();
  int part = 0;
  for (const Missing& m : report.missing) {
    if (m.part != part) {
      part = m.part;
      put_part_label(part);
    }
    // The encoder looks at the piece's length at each line entry, after a
    // new part's label: a piece full at a part's last line ends with the
    // next part's label, and the next piece repeats it.
    if (written > piece_bytes) {
      close_piece();
      ++piece;
      open_piece();
      put_part_label(part);
    }
    char label[8];
    std::snprintf(label, sizeof label, " L%03X:", static_cast<unsigned>(m.line));
    put(label);
    Line line;
    if (piece == want) {
      if (!source->code_line(m.part, m.line, report.lines, line)) return 0;
      put(view_of(line));
    } else {
      written += static_cast<long long>(line_length) + 1;
    }
  }
  close_piece();
  return piece + 1;
}

}  // namespace

int correction_pieces(const ErrorReport& report) {
  return walk_correction(report, report.time_stamp, -1, nullptr, [](std::string_view) {});
}

DosName correction_file_name(const Names& names, int piece) {
  if (piece == 0) return file_name(names, "cor");
  DosName extension("c");
  extension.append(hex(static_cast<unsigned>(piece), 2, false).view());
  return file_name(names, extension.view());
}

bool write_correction(const File& file, const ErrorReport& report, int piece, const ReadAt& read, const TextOut& out) {
  LineSource source{file, read, {}, -1};
  return walk_correction(report, dos_time(file.modified), piece, &source, out) > piece;
}

}  // namespace seven_plus
