// vorken --report: what the server did over a span of days, summed from the
// run log. The log is only read, never written or locked, so a report can be
// made while runs go on, from a copy, or from another machine's log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_log_lines.h"

namespace report {

// One day's counts; a row of the table, the CSV and the chart.
struct DayCounts {
  long long requests = 0;
  long long sent = 0;  // files sent, whole or in parts
  long long bytes = 0;
  long long listings = 0;
  long long helps = 0;  // the server's own help sent
  // The apologies, by cause.
  long long cant_open = 0;
  long long too_large = 0;
  long long no_room = 0;
  long long changed = 0;
  long long over_limit = 0;
  long long message_limit = 0;  // a message of too many requests: one reply names those not answered
  long long runs = 0;
  long long unfinished = 0;  // runs that ended without a line: killed, or the power failed
  long long stops_1 = 0;     // stops by exit status
  long long stops_254 = 0;
  long long stops_255 = 0;

  long long apologies() const { return cant_open + too_large + no_room + changed + over_limit + message_limit; }
  long long stops() const { return stops_1 + stops_254 + stops_255; }
};

// Counts of names, for the ten most asked for: a table of open addressing
// over the names in capitals (names and callsigns are the same in any
// letter case), one pass over a name to fold and hash it. The distinct
// names kept are capped, so that a log of any size is summed in bounded
// memory; the requests for names past the cap are counted together.
struct Counter {
  struct Slot {  // 16 bytes, so that four share a cache line
    std::uint32_t hash = 0;
    std::uint32_t at = 0;          // the name's first word in `names`
    std::uint64_t count : 48 = 0;  // 0: a free slot
    std::uint64_t size : 16 = 0;
  };
  std::vector<Slot> slots;
  std::vector<std::uint64_t> names;  // each name padded with zeros to whole words
  std::size_t used = 0;
  long long past_cap = 0;
};

// `within` holds `name` (the line it stands in): the count may read any of it.
void count(Counter& counter, std::string_view name, std::string_view within);

// A fatal stop, or a row of stops alike in a row (a broken configuration
// stops every run the same way until it is mended).
struct StopEntry {
  std::string first;  // the time stamp text, "" where the log does not date it
  std::string last;
  long long times = 0;
  int status = 255;
  std::string what;  // the stop's first line
  std::string reason;
};

struct Tally {
  run_log::Day since = 0, until = 0;
  std::map<run_log::Day, DayCounts> days;                                  // every day of the span
  std::map<std::pair<run_log::Day, std::string>, long long> stop_reasons;  // "STATUS REASON" per day
  Counter files, senders;
  std::vector<StopEntry> stops;
  long long lines = 0, notes = 0, unreadable = 0;
  std::vector<std::string> unreadable_named;  // the first of them, "line N: TEXT"

  // Where the reading stands.
  bool in_run = false;
  std::string run_stamp;
  std::string run_line;  // the run's "Request accepted on" line, as the log has it
  run_log::Day run_day = 0;
  bool run_counted = false;
  DayCounts* today = nullptr;            // the counts of the run's day while it is in the span
  DayCounts* pending_apology = nullptr;  // a "can't open" that is the request's apology unless an outcome follows
  bool after_message_limit = false;      // a "can't open" now is that reply's footer
  bool in_stop = false, stop_has_reason = false, stop_has_date = false;
  std::string stop_what, stop_reason, stop_stamp;
  int stop_status = -1;
  run_log::Day stop_day = 0;
};

// Sums one line of the log, without its line end.
void add_line(Tally& tally, std::string_view line);
// Ends the sum at the end of the log.
void finish(Tally& tally);

// The report as text, as CSV, and the chart as SVG.
std::string text(const Tally& tally, std::string_view log_name);
std::string csv(const Tally& tally);
std::string svg(const Tally& tally);

// The whole mode, from the command line; returns the exit status.
int run_report(int argc, const char* const* argv);

}  // namespace report
