// How a run ends, in its own words: the lines every way of ending writes on
// the console and in the run log, byte for byte, and the exit status each
// ends with. main() (main.cpp) is their only writer.
#pragma once

#include "run/run.h"

// Exit statuses main gives without a run.
inline constexpr int status_printed = 0;  // --help or --version
inline constexpr int status_fatal = 255;

// The banner every run begins with on the console.
void write_banner();

// `stop` with the file it is over, where the stage left that to its kind
// (the spool, the work copy, ...).
Stop with_its_file(const Run& run, Stop stop);

// Writes the lines of the way the run ends (a batch answered, nothing to
// take, or a stop): the stop's legacy lines, then, for a fatal stop, the
// line that dates it and the line that says why. Gives the exit status.
int write_stop(Run& run, const Stop& stop);

// The one stop that uses the standard error stream, the run log's own:
// without the run log there is nowhere else to say it.
int write_no_run_log(const Stop& stop);
