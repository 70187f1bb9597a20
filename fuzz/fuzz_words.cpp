// Runs the word primitives and the text stream's reads over arbitrary file
// bytes and checks every step against a plain model of the same rules: the
// text-file rule (a CR is dropped wherever it stands, the first Ctrl-Z ends
// the file), whitespace (the six characters and the zero byte), word widths,
// and the sticky end-of-file indication, which only a rewind clears.
//
// Input layout: the first byte's low 6 bits give the length of a script that
// follows; the rest of the input is the file. Each script byte is one step:
// its low 3 bits choose the primitive, the rest a width or a count (or, for
// the line primitives, which characters to stop at). The script repeats until
// the file is used up, and a little beyond. What the copies write goes to a
// file of its own, compared at the end with what the model copied; the
// copies also stop where a piece of a line begins, every few characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dos/text_file.h"
#include "dos/words.h"
#include "fuzz_support.h"
#include "mail/field.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The stream as the rules describe it, over the characters that reading can
// ever deliver.
struct Model {
  std::string text;
  size_t at = 0;
  bool eof = false;

  explicit Model(std::string_view raw) {
    for (char c : raw) {
      if (c == '\x1a') break;
      if (c != '\r') text += c;
    }
  }
  // Looking past the last character is what sets the indication.
  int peek() {
    if (eof || at == text.size()) {
      eof = true;
      return dos::end_of_file;
    }
    return static_cast<unsigned char>(text[at]);
  }
  int get() {
    int c = peek();
    if (c != dos::end_of_file) ++at;
    return c;
  }
  bool skip_whitespace() {
    bool line_end = false;
    int c;
    while ((c = peek()) != dos::end_of_file && dos::is_whitespace(c)) {
      line_end = line_end || c == '\n';
      ++at;
    }
    return line_end;
  }
  // Takes up to `width` word characters, keeping the first `keep`.
  size_t take(std::string& word, size_t width, size_t keep) {
    skip_whitespace();
    size_t taken = 0;
    int c;
    while (taken < width && (c = peek()) != dos::end_of_file && !dos::is_whitespace(c)) {
      if (taken < keep) word += static_cast<char>(c);
      ++at;
      ++taken;
    }
    return taken;
  }
  void discard_line() {
    int c;
    while ((c = get()) != dos::end_of_file && c != '\n') {
    }
  }
  bool skip_blanks() {
    int c;
    while ((c = peek()) != dos::end_of_file && c != '\n' && dos::is_whitespace(c)) ++at;
    return c == '\n' || c == dos::end_of_file;
  }
  bool at_line_start() const { return at == 0 || text[at - 1] == '\n'; }
  // From a line start, on to the first line that begins with a character of `first`.
  int skip_lines_to(const bool (&first)[256]) {
    for (int c; (c = peek()) != dos::end_of_file; discard_line())
      if (first[c]) return c;
    return dos::end_of_file;
  }
  // Copies at least one character, then up to a piece that begins with one
  // of `first` (a line's start, or every `piece` characters of a line as
  // copied, the line's first `column` characters copied before), and at
  // most `left` characters.
  int copy_lines_to(std::string& out, const bool (&first)[256], size_t& left, size_t piece, size_t& column) {
    for (int c; left > 0 && (c = get()) != dos::end_of_file;) {
      out += static_cast<char>(c);
      --left;
      column = c == '\n' ? 0 : column + 1;
      if (left > 0 && column % piece == 0 && (c = peek()) != dos::end_of_file && c != '\n' && first[c]) return c;
    }
    return dos::end_of_file;
  }
};

// The first characters the line primitives are asked to stop at: the body
// scan's set (slash, R, a blank), and one character alone.
struct LineStarts {
  bool body[256] = {};
  bool one[5][256] = {};
  constexpr LineStarts() {
    const char alone[5] = {'/', 'R', ' ', 'a', '\0'};
    for (int c = 0; c < 256; ++c) body[c] = c == '/' || c == 'R' || (dos::is_whitespace(c) && c != '\n');
    for (int i = 0; i < 5; ++i) one[i][static_cast<unsigned char>(alone[i])] = true;
  }
};
constexpr LineStarts line_starts;

std::string crlf_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string contents_of(const char* name) {
  std::string bytes;
  if (std::FILE* f = std::fopen(name, "rb")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

// A field keeps what it held when no word came; the model's copy follows it.
template <size_t N>
void check_field(const Field<N>& field, const std::string& expected, size_t got, const std::string& before) {
  check(field.text[N - 1] == '\0');
  check(field.view() == (got > 0 ? std::string_view(expected) : std::string_view(before)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t script_length = data[0] & 0x3F;
  if (script_length > size - 1) script_length = size - 1;
  const uint8_t* script = data + 1;
  const uint8_t* file = data + 1 + script_length;
  size_t file_size = size - 1 - script_length;
  if (script_length == 0) {
    static const uint8_t every_step[] = {0x50, 0x01, 0x02, 0x03, 0x04, 0x2D, 0x06, 0x18};
    script = every_step;
    script_length = sizeof every_step;
  }
  fuzz_support::enter_private_directory("words");
  fuzz_support::put_file("INPUT", fuzz_support::bytes_of(file, file_size));

  dos::TextFile in;
  check(in.open("INPUT", dos::Mode::read));
  Model model(std::string_view(reinterpret_cast<const char*>(file), file_size));
  dos::TextFile out;
  check(out.open("OUTPUT", dos::Mode::read_write));
  std::string copied;
  size_t column = 0;  // of the copy's current line
  Text word;
  Field<4> short_word;
  char block[64];

  // Enough steps to reach the end however the script moves, then a few
  // rounds more to see the end stay put.
  size_t rounds_after_end = 0;
  for (size_t step = 0; step < 4 * model.text.size() + 64 && rounds_after_end < 3 * script_length; ++step) {
    uint8_t b = script[step % script_length];
    size_t param = b >> 3;
    switch (b & 7) {
      case 0: {  // read a word with a width, sometimes wider than the field
        size_t width = param == 31 ? 200 : param;
        std::string before(word.view()), expected;
        size_t got = dos::read_word(in, word.storage(), width);
        // The field's room bounds the width: the rest of the word stays in the stream.
        size_t room = std::min(width, Text::capacity);
        check(got == model.take(expected, room, room));
        check_field(word, expected, got, before);
        break;
      }
      case 1: {  // read a whole word into a field too small for most
        std::string before(short_word.view()), expected;
        size_t got = dos::read_whole_word(in, short_word.storage());
        check(got == model.take(expected, SIZE_MAX, decltype(short_word)::capacity));
        check_field(short_word, expected, got, before);
        break;
      }
      case 2: check(dos::skip_whitespace(in) == model.skip_whitespace()); break;
      case 3:
        dos::discard_line(in);
        model.discard_line();
        break;
      case 4: check(in.get() == model.get()); break;
      case 5: {  // a block read gives what get() would, a run at a time
        size_t n = param + 1;
        size_t got = in.read(block, n);
        for (size_t i = 0; i < n; ++i) {
          int c = model.get();
          if (c == dos::end_of_file) {
            check(got == i);
            break;
          }
          check(i < got && static_cast<unsigned char>(block[i]) == c);
        }
        break;
      }
      case 6: check(in.peek() == model.peek()); break;
      case 7:
        // Rewinding is rare in the run; most scripts only go forward.
        if (param < 4) {
          in.rewind();
          model.at = 0;
          model.eof = false;
        } else if (param < 10) {
          check(dos::skip_blanks(in) == model.skip_blanks());
        } else {
          const bool(&first)[256] = param % 6 == 5 ? line_starts.body : line_starts.one[param % 6];
          if (param < 21) {
            // Passing lines over begins at a line start.
            if (!model.at_line_start()) {
              dos::discard_line(in);
              model.discard_line();
            }
            check(in.skip_lines_to(first) == model.skip_lines_to(first));
          } else if (param == 31) {
            // The spool's copy: the rest of the stream, whole.
            in.copy_to(out);
            for (int c; (c = model.get()) != dos::end_of_file;) {
              copied += static_cast<char>(c);
              column = c == '\n' ? 0 : column + 1;
            }
          } else {
            // Some copies stop after a few characters, as a part of a file does.
            // Short pieces, so that a line of a few characters holds several.
            size_t left = param < 26 ? SIZE_MAX : param - 25, model_left = left;
            dos::TextFile::Pieces pieces{param % 3 == 0 ? SIZE_MAX : 1 + step % 5, column};
            const size_t model_piece = pieces.length;
            check(in.copy_lines_to(out, first, left, pieces) ==
                  model.copy_lines_to(copied, first, model_left, model_piece, column));
            check(left == model_left);
            check(pieces.into_piece == column % model_piece);
          }
        }
        break;
    }
    check(in.eof() == model.eof);
    check(!in.error());
    if (model.eof) ++rounds_after_end;
  }
  in.close();
  check(out.close());
  check(contents_of("OUTPUT") == crlf_of(copied));
  return 0;
}
