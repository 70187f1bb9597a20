#include "dos/words.h"

namespace dos {
namespace {

// Byte classes for the stream's run scanner.
struct Classes {
  bool whitespace[256] = {};
  bool blank[256] = {};  // whitespace that does not end the line
  bool word[256] = {};
  constexpr Classes() {
    for (int c = 0; c < 256; ++c) {
      whitespace[c] = is_whitespace(c);
      blank[c] = is_whitespace(c) && c != '\n';
      word[c] = !is_whitespace(c);
    }
  }
};
constexpr Classes classes;

// Takes word characters into the field until whitespace, the end of the file,
// or `width` characters; past `keep` characters they are consumed but not stored.
std::size_t take_word(TextFile& in, std::span<char> field, std::size_t width, std::size_t keep) {
  std::size_t taken = in.take_run(classes.word, field.data(), keep, width, nullptr);
  if (taken > 0) field[std::min(taken, keep)] = '\0';
  return taken;
}

std::size_t usable(std::span<char> field) { return field.empty() ? 0 : field.size() - 1; }

}  // namespace

std::size_t read_word(TextFile& in, std::span<char> field, std::size_t width) {
  skip_whitespace(in);
  std::size_t keep = std::min(width, usable(field));
  return take_word(in, field, keep, keep);
}

std::size_t read_whole_word(TextFile& in, std::span<char> field) {
  skip_whitespace(in);
  return take_word(in, field, static_cast<std::size_t>(-1), usable(field));
}

bool skip_whitespace(TextFile& in) {
  bool passed_line_end = false;
  in.take_run(classes.whitespace, nullptr, 0, static_cast<std::size_t>(-1), &passed_line_end);
  return passed_line_end;
}

bool skip_blanks(TextFile& in) {
  in.take_run(classes.blank, nullptr, 0, static_cast<std::size_t>(-1), nullptr);
  int next = in.peek();
  return next == '\n' || next == end_of_file;
}

void discard_line(TextFile& in) { in.skip_line(); }

}  // namespace dos
