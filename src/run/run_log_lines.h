// The run log read back one line at a time: what kind of line it is and what
// it says. The report sums a log from these; the lines themselves are the
// ones the run's stages write (answer.cpp, batch.cpp, stop_lines.cpp, mailbox.cpp,
// stop_reason.cpp), and the report's test holds the two together on logs
// that real runs wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace run_log {

enum class Kind {
  blank,          // an empty line, or one of blanks: the run log spaces its entries so
  accepted,       // " Request accepted on STAMP": a request, dated with its run's start
  wants,          // " SENDER ROUTE wants file: NAME"
  sent,           // " File: NAME sucessfully processed N bytes"
  help,           // " File: HELP the server's own help"
  listed,         // " File: NAME listed S of A entries"
  cant_open,      // " PELDRAN: ERROR: can't open 'NAME'": the apology
  too_large,      // " PELDRAN: ERROR: too large to send 'NAME' ..."
  changed,        // " PELDRAN: ERROR: 'NAME' changed while it was sent ..."
  no_room,        // " PELDRAN: ERROR: no room to send 'NAME' now ..."
  over_limit,     // " PELDRAN: ERROR: over the limit of N requests ..."
  message_limit,  // " PELDRAN: ERROR: more than N requests in one message, K not answered": one reply names them
  all_processed,  // " All files have been processed": a run that answered every request
  stop,           // the first line of a fatal stop ("PELDRAN: FATAL ERROR: ...", the callsign's)
  corrupted,      // " Error reading who from": a corrupted request's stop begins
  reason,         // "PELDRAN: REASON: STEP 'FILE': ...": why the run stopped
  ended,          // "PELDRAN: the run ended with status N on STAMP": the stop's date
  note,           // a line of the run's own the report does not sum: warnings, the mailbox's locks, ...
  text,           // no kind of its own: a stop's explanation, or, anywhere else, not a line of the run log
  garbled,        // begins as one of the kinds above but does not read as it (a stamp or a count that is none)
};

// A day as a number, 20270102 for 2 January 2027: ordered as the days are.
using Day = int;

struct Line {
  Kind kind = Kind::text;
  std::string_view name;    // wants: the name as requested; sent, listed: the name opened
  std::string_view sender;  // wants
  std::string_view stamp;   // accepted, ended: the time stamp text
  long long number = 0;     // sent: the bytes; ended: the exit status
  Day day = 0;              // accepted, ended
};

// The n bytes at a and at b are the same: compared a word at a time in line,
// since most compares of the report are of a few dozen bytes that match.
// Words, not bytes: a last part word is compared as the last eight bytes,
// overlapping the word before, so that no loop over bytes mispredicts.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    if (n < 4) {
      for (; n > 0; --n)
        if (*a++ != *b++) return false;
      return true;
    }
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  std::uint64_t x, y;
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

Line read_line(std::string_view text);

// The day of a time stamp as the run writes it ("Wed Jun 02 18:04:09 1993"),
// 0 where it is none.
Day day_of_stamp(std::string_view stamp);

// For a reason line: the step and the file, without the cause ("opening
// 'VORKEN.CFG'"), which sums stops of one kind together.
std::string_view reason_of(std::string_view reason_line);

// The exit status a stop with this reason line ended with, where no dated
// line says it: 1 for the reply file, 254 for a corrupted request, 255 else.
int status_of_reason(std::string_view reason_line);

}  // namespace run_log
