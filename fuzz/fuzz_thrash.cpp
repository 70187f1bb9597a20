// Feeds arbitrary bytes to the request reader as a work copy and reads it to
// its end, as the request loop does. Every call must move through the work
// copy: a reader that answered a request without consuming anything would
// keep the loop answering the same request for ever.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "dos/text_file.h"
#include "thrash.h"

namespace {

// One work copy per process, rewritten for every input.
char work_copy_path[] = "/tmp/fuzz-thrash-XXXXXX";

const char* work_copy_name() {
  static const bool made = [] {
    int fd = ::mkstemp(work_copy_path);
    if (fd < 0) std::abort();
    ::close(fd);
    // Runs leave nothing behind in /tmp.
    std::atexit([] { ::unlink(work_copy_path); });
    return true;
  }();
  (void)made;
  return work_copy_path;
}

void write_work_copy(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(work_copy_name(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_work_copy(data, size);
  dos::TextFile work;
  if (!work.open(work_copy_name(), dos::Mode::read)) std::abort();

  Text sender, route, name;
  // A request answered has used up at least its four header words and the
  // blanks between them, so more calls than bytes means the reader is stuck.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 1) __builtin_trap();
    int result = Thrash_header(work, sender, route, name);
    if (result == thrash_end || result == thrash_corrupted) break;
    if (result != thrash_request) __builtin_trap();
    // The fields the caller writes into its log and reply lines stay terminated.
    if (sender[Text::capacity] != '\0' || route[Text::capacity] != '\0' ||
        name[Text::capacity] != '\0')
      __builtin_trap();
  }
  work.close();
  return 0;
}
