// Answering one request: the file it names (whole or in parts), a listing,
// or the apology, and the request's lines in the run log.
#pragma once

#include <string>
#include <string_view>

#include "mail/body_commands.h"
#include "mail/field.h"
#include "run/run.h"

// The head of the log line that names a file a request got, or the work copy
// a corrupted request stood in: " File: NAME ...".
inline constexpr std::string_view served_file = " File: ";

// Sets `requests` to the language the options give a message beyond its
// title's first word; false when they give none (the title alone is read).
bool message_language(const Options& options, body::Requests& requests);

// Answers the message of `sender` whose title names `name` into the reply
// file, with the route back to the sender's BBS: its title's request, then
// those of `more` (none when null), each with a reply of its own. A file
// reply that does not fit on the disk is taken back and answered with a
// short apology; Stop::reply_file_failed when even the replies cannot be
// written, Stop::none otherwise. A `report` (a 7PLUS error report the
// body held) for the title's file, sent as 7PLUS, is answered with the
// correction it asks for instead of the file.
Stop answer_message(Run& run, const Text& sender, const Text& route, const Text& name, const body::Requests* more,
                    const std::string& report);
