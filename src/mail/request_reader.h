// Takes one request message at a time out of the work copy.
#pragma once

#include <cstddef>
#include <string>

#include "dos/text_file.h"
#include "mail/body_commands.h"
#include "mail/field.h"

// What read_request found next in the work copy.
enum class RequestRead {
  request,    // a request was read
  end,        // the work copy holds no further request
  corrupted,  // the next message's header is corrupted
};

// Reads the next request message from the work copy into the caller's fields:
// the sender's callsign, the route back to the sender's home BBS ("@ ADDRESS")
// and the requested name, its slashes turned into backslashes (empty where
// the title was left empty and a forwarding line or the end marker alone
// stands in its place). With `more`, the requests its language allows beyond the
// title's first word go there too (a title "FIND words", the body's
// commands); they never change what the title and the forwarding lines give.
//
// With `report`, a 7PLUS error report the body holds (a requester's decoder
// lost lines, and the report comes back for a correction) goes there: its
// lines from the one that begins " go_text." to the one that begins
// " stop_text.", each ending in a line feed; empty when the body holds
// none. At most report_limit characters are kept: a report is a few lines,
// and a longer text is none. The report's lines are kept as they stand, not
// read for forwarding lines or commands.
RequestRead read_request(dos::TextFile& work_copy, Text& sender, Text& route, Text& name,
                         body::Requests* more = nullptr, std::string* report = nullptr);
inline constexpr std::size_t report_limit = 64 * 1024;

// The body lines read_request looks at, by their first character, where the
// body is read for commands or not: a work copy asked to remember where they
// begin (TextFile::remember_line_starts) as it is written is read back over
// the rest unread.
const bool (&body_line_starts_table(bool commands = false))[256];

// Requested names arrive with either separator; the run works with
// backslashes. Turns every slash of the text into a backslash, in place.
void slashes_to_backslashes(Text& text);
