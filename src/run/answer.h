// Answering one request: the file it names (whole or in parts), a listing,
// or the apology, and the request's lines in the run log.
#pragma once

#include <string_view>

#include "mail/field.h"
#include "run/run.h"

// The head of the log line that names a file a request got, or the work copy
// a corrupted request stood in: " File: NAME ...".
inline constexpr std::string_view served_file = " File: ";

// Answers the request of `sender` for `name` into the reply file, with the
// route back to the sender's BBS. A file reply that does not fit on the disk
// is taken back and answered with a short apology; Stop::reply_file_failed
// when even the replies cannot be written, Stop::none otherwise.
Stop answer_request(Run& run, const Text& sender, const Text& route, const Text& name);
