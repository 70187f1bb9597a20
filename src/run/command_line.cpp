/*
 * Decides, before the run log is opened, whether the process does a run, makes the report or only
 * prints a text. One scan of the arguments picks the outcome, and its result tells run_server
 * which way to go on or which exit status to return.
 */
#include "run/command_line.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace {

// The --report line stands again in usage_hint of run/report.cpp, so a change to the report's
// options belongs in both.
constexpr std::string_view usage =
    "Usage: vorken [--help | --version]\n"
    "       vorken --report [--log FILE] [--since DAY] [--until DAY] [--csv] [--svg FILE]\n"
    "One run of the VORKEN file server for a packet-radio BBS, in the current\n"
    "directory: it answers the requests in the spool that VORKEN.CFG names and\n"
    "ends. Any other argument is ignored. See vorken(1).\n"
    "--report sums the run log VORKEN.LOG (or FILE) up per day instead, from\n"
    "--since to --until (the last 7 days): requests, files sent, apologies,\n"
    "listings, runs and stops; the files most asked for, the busiest requesters\n"
    "and every stop. A DAY is YYYY-MM-DD, today, yesterday or -N (N days ago).\n"
    "--csv prints the table for a spreadsheet, --svg FILE draws it as a chart.\n"
    "\n"
    "Options, one a line in VORKEN.OPT (every one off without it):\n"
    "  LISTINGS ON|OFF   a directory or a mask gets a listing\n"
    "  LISTMAX n         entries one listing shows at most (100)\n"
    "  PARTSIZE n        files longer than n characters go out in parts\n"
    "  MAXPARTS n        parts one file is sent in at most (100)\n"
    "  MAXSIZE n         files of more than n bytes are not sent\n"
    "  MAXREQUESTS n     requests answered per sender and run\n"
    "  MAXFILES n        requests one message may make, in its title and body\n"
    "  HELP ON|OFF       a request HELP or ? gets the help\n"
    "  HELPFILE name     the help is this file under the base directory\n"
    "  DESCRIPTIONS ON|OFF  listings show each file's description (FILES.BBS)\n"
    "  FIND ON|OFF       FIND words lists the files whose name or description holds them\n"
    "  FOOTER name       this file's text goes under every reply\n"
    "  IMPORT name       the mailbox's import file, handed each run's replies\n"
    "  BINARY 7PLUS|UUENCODE  binary files (archives, programs, images) go out\n"
    "                    encoded so (OFF: as every other file)\n";
constexpr std::string_view version_head = "vorken ";  // + version + "\n"

// The writes go unchecked one by one because the stream's error flag stays set: a failure in any
// part still shows in ferror after the flush.
CommandLine print(std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
  // A full disk or a closed pipe behind standard output shows in the status.
  bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return written ? CommandLine::printed : CommandLine::unwritable;
}

}  // namespace

CommandLine answer_command_line(int argc, const char* const* argv, std::string_view version) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    std::string_view argument = argv[i];
    // Only the exact spelling counts: "--HELP" or "--help=x" is passed over like any argument of
    // the BBS.
    if (argument == "--help") return print({usage});
    if (argument == "--version") return print({version_head, version, "\n"});
    // The report's own options are left to read_arguments, which goes through argv again from the
    // start, so "--csv --report" works too. With "--report --help" the scan ends here, and the
    // report then refuses --help as unknown.
    if (argument == "--report") return CommandLine::report;
  }
  return CommandLine::run;
}
