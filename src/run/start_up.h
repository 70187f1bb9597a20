// The start of a run, before the spool is touched: the run log, one run at a
// time, the settings and options, and the run's own files.
#pragma once

#include "run/run.h"

// False when the run log cannot be opened for appending.
bool open_run_log(Run& run);

Stop lock_directory(Run& run);
Stop read_configuration(Run& run);
Stop check_callsign(Run& run);
Stop read_options(Run& run);
Stop check_run_files(Run& run);
// After the mailbox's files are found: the spool is none of the server's own.
Stop check_spool(Run& run);
