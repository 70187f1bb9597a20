// uuencode, the traditional form every packet user's terminal program and
// Unix's uudecode read:
//
//   begin 644 NAME
//   M<60 characters: 45 bytes>
//   ...
//   <shorter last line>
//   `
//   end
//
// Each line carries up to 45 bytes as a length character and four
// characters per three bytes, every six bits as 32 + value, a zero written
// as a backquote (a blank at a line's end may be lost on the way). A file in
// parts goes as several messages of whole lines: the begin line heads the
// first, the zero-length line and the end line close the last.
//
// The mailbox ends a message at a line that begins "/EX" and throws it away
// at one that begins "/AB"; a uuencode line begins with a slash only when it
// carries 15 bytes (the file's last line), and a blank in front of it would
// read as a line of length 0, the end of the data. Such a line is written as
// a line of 14 bytes and one of 1 instead, which decodes to the same bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace uuencode {

inline constexpr std::size_t line_bytes = 45;    // the bytes of a full line
inline constexpr std::size_t line_length = 61;   // its characters, the line end aside
inline constexpr long long part_line_cost = 62;  // a line's characters in a part's size, its line end counted once

// How a file is cut into parts.
struct Plan {
  long long size = 0;            // the file's bytes
  long long lines_per_part = 0;  // full lines in every part but the last; 0: one part
  long long parts = 1;
};

// The part plan for a part size in characters (0: the file whole): as many
// lines as the part size holds, one at least.
Plan plan(long long size, long long part_size);

// Full lines read and encoded at a time: about a megabyte of the file.
inline constexpr std::size_t block_lines = 23000;

// The encoder's room for one block of the file and its lines, a megabyte
// and a half: the caller keeps one for the run, so that a file served is no
// allocation of that size.
struct Buffers {
  unsigned char in[block_lines * line_bytes];
  char text[block_lines * (line_length + 1) + line_length + 1];
};

// Reads up to `n` of the file's bytes from `offset`; how many it read
// (fewer only at the end of the file), or -1 when the read failed.
using ReadAt = std::function<long long(long long offset, unsigned char* out, std::size_t n)>;

// Takes text of whole lines, each ending in a line feed.
using TextOut = std::function<void(std::string_view lines)>;

// Writes part `number` (1-based) of the plan for a file named `name` (no
// directory). False when the file could not be read or held fewer bytes
// than the plan says (it changed); what was written is to be taken back.
bool write_part(std::string_view name, const Plan& plan, long long number, const ReadAt& read, const TextOut& out,
                Buffers& room);

}  // namespace uuencode
