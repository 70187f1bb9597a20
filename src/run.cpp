/*
 * Writes text to the run log and console, and turns numbers into text.
 */
#include "run.h"

#include <cstdio>

void log_line(Run& run, std::string_view a, std::string_view b, std::string_view c, std::string_view d,
              std::string_view e) {
  // Adds no blanks or newline; callers pass their own.
  for (std::string_view part : {a, b, c, d, e}) run.log.write(part);
}

void console(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

Decimal decimal(long long n) {
  Decimal d;
  int length = std::snprintf(d.text, sizeof d.text, "%lld", n);
  // Leaves out the terminating null: -12 gives 3.
  d.size = static_cast<std::size_t>(length);
  return d;
}
