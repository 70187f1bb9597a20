// VORKEN.CFG: the run's five settings.
#pragma once

#include <cstddef>
#include <string_view>

#include "dos/names.h"
#include "mail/field.h"

inline constexpr std::string_view configuration_name = "VORKEN.CFG";

// The widths of VORKEN.CFG's entries. A longer name stops the run; the
// callsign, the last word, is read this far, enough to tell one that fits
// from a longer one (a hierarchical address), which stops the run too.
inline constexpr std::size_t name_width = 20;       // the spool, the reply file, the work copy
inline constexpr std::size_t directory_width = 40;  // the base directory
inline constexpr std::size_t callsign_width = 10;
// The longest callsign a reply can carry.
inline constexpr std::size_t callsign_max = 6;

// The settings a run takes from VORKEN.CFG; an entry the file does not reach
// keeps the value it has here.
struct Settings {
  Text spool_name{"VORKEN.IN"};
  Text reply_name{"VORKEN.OUT"};
  Text work_name{"VORKEN.TMP"};
  Text base_directory;
  Text callsign;
};

// Why the configuration cannot be used.
enum class ConfigurationFault {
  none,
  unreadable,  // the file cannot be opened, or a read of it failed
  too_long,    // a name is longer than its entry's width
};

struct ConfigurationError {
  ConfigurationFault fault = ConfigurationFault::none;
  int entry = 0;          // counting from 1, for too_long
  std::string_view what;  // the entry's setting, "spool name" and so on
  std::size_t width = 0;  // the characters the entry holds
};

// Reads the five words of the configuration file `name` into `settings` and
// the file's identity into `id`. False, with `error` saying why, when the
// file cannot be opened, a read of it failed (default names and no base
// directory are no way to run on a file that failed half-read), or one of
// the four names is longer than its entry's width.
bool read_configuration(std::string_view name, Settings& settings, dos::FileId& id, ConfigurationError& error);
