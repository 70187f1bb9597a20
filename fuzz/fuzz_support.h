// What every fuzz target needs from the host: a private directory to work in
// and a way to put the input's bytes into a file there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fuzz_support {

// Moves the process, once, into a fresh directory of its own under
// `parent`; the directory goes, with whatever the inputs left in it, when the
// process ends.
inline void enter_private_directory(const char* tag, const char* parent = "/tmp") {
  static std::string dir;
  if (!dir.empty()) return;
  std::string tmpl = std::string(parent) + "/fuzz-" + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0) std::abort();
  dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir, ec);
  });
}

// Writes the bytes as the whole of the named file; any failure ends the
// process, since an input that never reached the file tests nothing.
inline void put_file(const char* name, std::string_view bytes) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

inline std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
