#include "run/run.h"

#include <cstdio>

void log_line(Run& run, std::string_view a, std::string_view b, std::string_view c, std::string_view d,
              std::string_view e) {
  for (std::string_view part : {a, b, c, d, e}) run.log.write(part);
}

void console(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
