// Helpers for tests: a fresh scratch directory per test, byte-exact fixture
// files, and running the real vorken binary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory that the test
// works in; the process's current directory moves there for the test's life
// and back afterwards, and the directory is removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  std::string previous_;
};

// Files named relative to the current directory.
void write_file(const std::string& name, std::string_view bytes);
std::string read_file(const std::string& name);  // the bytes; fails the test when missing
bool file_exists(const std::string& name);
void make_read_only(const std::string& name);

// What a run of the binary left behind.
struct RunResult {
  int status = -1;  // exit status, or -1 when the binary did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the vorken binary in `dir` with the given extra environment entries
// ("NAME=VALUE") and arguments; standard input is empty.
RunResult run_vorken(const std::string& dir, const std::vector<std::string>& env = {},
                     const std::vector<std::string>& args = {});

// The banner every run prints first.
std::string banner();

// Turns "a\nb\n" into "a\r\nb\r\n": the way DOS files hold their lines.
std::string crlf(std::string_view text);

}  // namespace testing_support
