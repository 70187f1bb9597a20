// The command line. The BBS may start the server with arguments of its own,
// and a run ignores them all; only --help and --version are the operator's,
// and they answer without touching a file, so either can be tried anywhere.
#pragma once

#include <string_view>

// Where an argument is exactly --help or --version (the first such decides),
// prints the usage or the version on standard output and ends the process:
// status 0, or 255 when standard output cannot be written. Otherwise returns,
// and the run goes on as it would without arguments.
void answer_command_line(int argc, const char* const* argv, std::string_view version);
