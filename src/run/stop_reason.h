// The line a fatal stop adds after its legacy lines, for the operator: the
// step that failed, the file it failed on, and why, in the host's own words
// (strerror) where a host call failed, in the run's own where nothing did.
#pragma once

#include "run/run.h"

// Writes the reason line of `stop` to the run log, from the cause and the
// file the stop brought along; nothing for a stop that is a normal end.
void log_reason(Run& run, const Stop& stop);

// The reason line of the one stop without a run log, for the standard error
// stream.
std::string run_log_reason(const StopCause& cause);
