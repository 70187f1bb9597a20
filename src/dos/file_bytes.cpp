/*
 * Reads blocks of an open file by offset and takes its size and time stamp, both through the
 * file's descriptor.
 */
#include "dos/file_bytes.h"

#include <sys/stat.h>

#include "dos/sys.h"

namespace dos {

long long read_bytes_at(const TextFile& file, long long offset, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  // A short read is continued: with 6 bytes left and n = 10, the first read gives 6, the next 0,
  // and 6 is returned.
  while (got < n) {
    const ssize_t r =
        sys::read_at(file.descriptor(), out + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(got);
}

FileStamp stamp_of(const TextFile& file) {
  FileStamp stamp;
  struct stat st;
  if (file.descriptor() < 0 || sys::fstat(file.descriptor(), &st) != 0) return stamp;
  stamp.known = true;
  stamp.size = static_cast<long long>(st.st_size);
  stamp.modified = st.st_mtim.tv_sec;
  stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace dos
