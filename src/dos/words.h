// The word primitives every structured input of a run is read with.
//
// Whitespace is blank, tab, line feed, vertical tab, form feed and carriage
// return, and also the zero byte: a zero byte in a BBS file would otherwise
// stop a read in its tracks, so it is passed over like a blank. Every other
// byte, 0x80 and up included, is a word character.
#pragma once

#include <cstddef>
#include <span>

#include "dos/text_file.h"

namespace dos {

constexpr bool is_whitespace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// Skips whitespace, then takes at most `width` characters of the next word into
// `field` (whose last slot is kept for the terminator, so at most
// field.size() - 1 are taken whatever the width). The rest of a longer word
// stays in the stream as the start of the next word. Returns how many
// characters were taken: 0 when the end of the file came before any, and the
// field then keeps what it held.
std::size_t read_word(TextFile& in, std::span<char> field, std::size_t width);

// As read_word, but the whole word is consumed however long it is; what does
// not fit the field is dropped. Returns the word's full length (0: no word).
std::size_t read_whole_word(TextFile& in, std::span<char> field);

// Consumes whitespace up to the next word character or the end of the file.
// Returns true when a line feed was among what it consumed.
bool skip_whitespace(TextFile& in);

// Consumes whitespace on the current line only: up to the next word
// character, the line feed (which stays in the stream) or the end of the
// file. Returns true when the line holds no further word.
bool skip_blanks(TextFile& in);

// Consumes characters up to and including the next line feed, or to the end
// of the file.
void discard_line(TextFile& in);

}  // namespace dos
