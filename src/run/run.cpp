/*
 * Clears state kept from an earlier run, writes log and console text, and records which host
 * failure caused a stop.
 */
#include "run/run.h"

#include <cstdio>

#include "mail/link_table.h"

FreshStart::FreshStart() {
  dos::forget_kept_names();
  forget_link_table();
}

void log_line(Run& run, std::string_view a, std::string_view b, std::string_view c, std::string_view d,
              std::string_view e) {
  for (std::string_view part : {a, b, c, d, e}) run.log.write(part);
}

// Written by length, since a view need not end in a null.
void console(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

Stop with_cause(const Run& run, Stop stop) {
  // Setting taken makes the first cause stick through later calls.
  if (!stop.cause.taken) stop.cause = {run.failures.failed, run.failures.missing, true};
  return stop;
}

Stop with_latest_cause(const Run& run, Stop stop) {
  if (!stop.cause.taken) stop.cause = {run.failures.latest, run.failures.missing, true};
  return stop;
}
