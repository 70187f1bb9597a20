// VORKEN.CFG: the run's five settings.
#pragma once

#include <string_view>

#include "dos/names.h"
#include "field.h"

inline constexpr std::string_view configuration_name = "VORKEN.CFG";

// The settings a run takes from VORKEN.CFG; an entry the file does not reach
// keeps the value it has here.
struct Settings {
  Text spool_name{"VORKEN.IN"};
  Text reply_name{"VORKEN.OUT"};
  Text work_name{"VORKEN.TMP"};
  Text base_directory;
  Text callsign;
};

// Reads the five words of the configuration file `name` into `settings` and
// the file's identity into `id`. False when the file cannot be opened or a
// read of it failed: default names and no base directory are no way to run
// on a file that failed half-read.
bool read_configuration(std::string_view name, Settings& settings, dos::FileId& id);
