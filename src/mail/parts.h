// Where a served file is split into parts, one reply message each.
//
// A part holds at most the part size in characters of the file's text (as
// the text-file rule reads it, a line end counted once) and ends at a line
// end; a line longer than a whole part is cut where the part is full. Only
// a text longer than one part is split at all.
#pragma once

#include <span>

#include "dos/text_file.h"

namespace parts {

// Walks a file's text and tells, part after part, how long each one is. It
// reads ahead of the part it reports by at most the part size, in blocks.
class Scout {
 public:
  // `block` is the scout's buffer, one character at least.
  Scout(dos::TextFile& text, long long part_size, std::span<char> block)
      : text_(text), size_(part_size), block_(block) {}

  // The length in characters of the next part; 0 once the text is used up.
  long long next();

 private:
  dos::TextFile& text_;
  long long size_;
  std::span<char> block_;
  std::size_t at_ = 0, len_ = 0;   // the part of the block not yet looked at
  long long scanned_ = 0;          // text position of block_[at_]
  long long start_ = 0;            // where the part being measured begins
  long long after_line_end_ = -1;  // just behind the last line end seen in this part
};

}  // namespace parts
