// The command line. The BBS may start the server with arguments of its own,
// and a run ignores them all; only --help and --version are the operator's,
// and they answer without touching a file, so either can be tried anywhere.
// So is --report, which reads the run log and writes nothing beside it.
#pragma once

#include <string_view>

enum class CommandLine {
  run,         // no --help, --version or --report: the run goes on as it would without arguments
  report,      // --report: the run log summed up instead of a run (run/report.h)
  printed,     // the usage or the version is on standard output; the process ends
  unwritable,  // standard output could not take it; the process ends all the same
};

// Where an argument is exactly --help or --version (the first such decides),
// prints the usage or the version on standard output; where it is --report,
// says so, for main to make the report.
CommandLine answer_command_line(int argc, const char* const* argv, std::string_view version);
