// Feeds arbitrary bytes as a run log, one line per line feed, to the
// report's reading of a line and to its sums, and checks what no log may
// break: every text a line is read into lies within the line, every count is
// one the line holds, a day is a real day, and the sums never count more
// requests, files or stops than the log has lines for them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

#include "run/report.h"
#include "run/run_log_lines.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_line(std::string_view text) {
  const run_log::Line line = run_log::read_line(text);
  if (!within(line.name, text) || !within(line.sender, text) || !within(line.stamp, text)) __builtin_trap();
  if (line.number < 0) __builtin_trap();
  const bool dated = line.kind == run_log::Kind::accepted || line.kind == run_log::Kind::ended;
  if (dated != (line.day != 0)) __builtin_trap();
  if (dated && (line.day / 100 % 100 < 1 || line.day / 100 % 100 > 12 || line.day % 100 < 1 || line.day % 100 > 31))
    __builtin_trap();
  if (line.kind == run_log::Kind::wants && line.sender.empty()) __builtin_trap();
  if (line.kind == run_log::Kind::reason && !within(run_log::reason_of(text), text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view log = fuzz_support::bytes_of(data, size);
  report::Tally tally;
  tally.since = 10000101;
  tally.until = 99991231;
  long long accepted = 0, files = 0, stop_lines = 0, lines = 0;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view text = log.substr(at, end - at);
    // A line end is CR LF, and a DOS program may have left a Ctrl-Z: the
    // tally reads the line without them.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\x1a')) text.remove_suffix(1);
    check_line(text);
    const run_log::Kind kind = run_log::read_line(text).kind;
    accepted += kind == run_log::Kind::accepted;
    files += kind == run_log::Kind::sent;
    stop_lines += kind == run_log::Kind::stop || kind == run_log::Kind::corrupted || kind == run_log::Kind::reason ||
                  kind == run_log::Kind::ended;
    ++lines;
    report::add_line(tally, text);
    at = end + 1;
  }
  report::finish(tally);
  long long requests = 0, sent = 0, stops = 0;
  for (const auto& [day, counts] : tally.days) {
    requests += counts.requests;
    sent += counts.sent;
    stops += counts.stops();
  }
  if (requests > accepted || sent > files || stops > stop_lines || tally.lines != lines) __builtin_trap();
  if (tally.unreadable > lines || tally.unreadable_named.size() > 20) __builtin_trap();
  // The outputs are made from any sums.
  if (report::text(tally, "fuzz").empty() || report::csv(tally).empty() || report::svg(tally).empty()) __builtin_trap();
  return 0;
}
