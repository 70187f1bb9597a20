#include "mail/parts.h"

#include <algorithm>
#include <cstring>

namespace parts {

long long Scout::next() {
  for (;;) {
    const long long full = start_ + size_;  // the first position the part cannot hold
    // Only a character past the part's room decides where the part ends;
    // a text that ends within the room is its last part, whole.
    if (scanned_ == full && (at_ < len_ || !text_.eof())) {
      if (at_ == len_) {
        len_ = text_.read(block_.data(), block_.size());
        at_ = 0;
        if (len_ == 0) continue;
      }
      long long end = after_line_end_ > start_ ? after_line_end_ : full;
      long long length = end - start_;
      start_ = end;
      after_line_end_ = -1;
      return length;
    }
    if (at_ == len_) {
      if (text_.eof() || text_.error()) {
        long long length = scanned_ - start_;
        start_ = scanned_;
        return length;
      }
      len_ = text_.read(block_.data(), block_.size());
      at_ = 0;
      continue;
    }
    // Look at as much of the block as the part still has room for.
    std::size_t n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(len_ - at_), full - scanned_));
    const char* from = block_.data() + at_;
    if (const void* lf = ::memrchr(from, '\n', n))
      after_line_end_ = scanned_ + (static_cast<const char*>(lf) - from) + 1;
    at_ += n;
    scanned_ += static_cast<long long>(n);
  }
}

}  // namespace parts
