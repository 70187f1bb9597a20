// The run's time stamp, as every request's entry in the run log shows it.
#pragma once

#include <ctime>

#include "mail/field.h"

// "Wed Jun 02 18:04:09 1993\n": the local time of `when`, line feed and all.
Text time_stamp(std::time_t when);
