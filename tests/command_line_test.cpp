// End to end: the command line, through the real binary.
//
// The BBS may start the server with arguments of its own, which a run ignores;
// only an argument that is exactly --help or --version answers instead of a
// run, on standard output, without touching a file: no run log, nothing read
// or created in the directory.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "testing.h"

namespace {
using namespace testing_support;
namespace fs = std::filesystem;

const std::string standard_config = "VORKEN.IN\nVORKEN.OUT\nVORKEN.TMP\nC:\\FILES\\\nN0CALL\n";
const std::string no_files = " \n No files to process \n";
const std::string usage_head = "Usage: vorken [--help | --version]\n";

// The program's version, as the banner shows it ("... Version 1.00\n").
std::string banner_version() {
  const std::string b = banner();
  const std::string::size_type at = b.find("Version ") + 8;
  return b.substr(at, b.find('\n', at) - at);
}

std::vector<std::string> listing() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Answer { usage, version, run };

struct Row {
  std::vector<std::string> args;
  Answer answer;
};

// A directory ready for a run whose spool is empty: a run would create the run
// log and say so on the console; an answer leaves the two files alone.
TEST(CommandLine, HelpAndVersionAnswerWithoutARunAndEveryOtherArgumentIsIgnored) {
  const Row rows[] = {
      {{"--help"}, Answer::usage},
      {{"--version"}, Answer::version},
      {{"W1SRV", "--version"}, Answer::version},   // after an argument the BBS passes
      {{"--version", "--help"}, Answer::version},  // the first decides
      {{"--help", "--version"}, Answer::usage},
      {{"-h"}, Answer::run},
      {{"-V"}, Answer::run},
      {{"--HELP"}, Answer::run},
      {{"--help=all"}, Answer::run},
      {{"help"}, Answer::run},
      {{""}, Answer::run},
      {{"W1SRV", "VORKEN.IN"}, Answer::run},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    ScratchDir dir;
    write_file("VORKEN.CFG", standard_config);
    write_file("VORKEN.IN", "");

    RunResult r = run_vorken(dir.path(), {}, row.args);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    switch (row.answer) {
      case Answer::usage:
        EXPECT_EQ(r.out.substr(0, usage_head.size()), usage_head);
        EXPECT_NE(r.out.find("See vorken(1).\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("BINARY 7PLUS|UUENCODE"), std::string::npos) << r.out;
        break;
      case Answer::version: EXPECT_EQ(r.out, "vorken " + banner_version() + "\n"); break;
      case Answer::run: EXPECT_EQ(r.out, banner() + no_files); break;
    }
    std::vector<std::string> left{"VORKEN.CFG", "VORKEN.IN"};
    if (row.answer == Answer::run) left.insert(left.end(), {"VORKEN.LOG", "VORKEN.LOG (lock)"});
    EXPECT_EQ(listing(), left);
    EXPECT_EQ(read_file("VORKEN.CFG"), standard_config);
    EXPECT_EQ(read_file("VORKEN.IN"), "");
  }
}

// An answer that cannot be written (a full disk behind standard output) is no
// success, and still touches no file.
TEST(CommandLine, AnswerThatCannotBeWrittenEndsWithStatus255) {
  for (const char* argument : {"--help", "--version"}) {
    SCOPED_TRACE(argument);
    ScratchDir dir;
    const std::string command = std::string("exec '") + VORKEN_BINARY + "' " + argument + " > /dev/full 2> /dev/null";
    const int wstatus = std::system(command.c_str());

    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 255);
    EXPECT_EQ(listing(), std::vector<std::string>{});
  }
}

}  // namespace
