// A served file's bytes as they stand on the host.
//
// A binary file goes out encoded, and the encoders need its every byte: the
// text-file rule would drop its carriage returns and end it at its first
// Ctrl-Z. The bytes are read at an offset (one read call a block), so the
// text stream that opened the file keeps its own position and buffer.
#pragma once

#include <cstddef>
#include <ctime>

#include "dos/text_file.h"

namespace dos {

// Reads up to `n` bytes of the open `file` from `offset` into `out`: fewer
// only at the end of the file. -1 when the host failed; errno says why.
long long read_bytes_at(const TextFile& file, long long offset, unsigned char* out, std::size_t n);

// The open file's size and last change as the host records them now.
struct FileStamp {
  bool known = false;  // false: the host could not tell
  long long size = 0;
  std::time_t modified = 0;  // whole seconds
  long long modified_ns = 0;
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.known && b.known && a.size == b.size && a.modified_ns == b.modified_ns;
  }
};
FileStamp stamp_of(const TextFile& file);

}  // namespace dos
