// Takes one request message at a time out of the work copy.
#pragma once

#include "dos/text_file.h"
#include "field.h"

// Results of Thrash_header.
inline constexpr int thrash_request = 0;     // a request was read
inline constexpr int thrash_end = -1;        // the work copy holds no further request
inline constexpr int thrash_corrupted = -2;  // the next message's header is corrupted

// Reads the next request message from the work copy into the caller's fields:
// the sender's callsign, the route back to the sender's home BBS ("@ ADDRESS")
// and the requested name, its slashes turned into backslashes.
int Thrash_header(dos::TextFile& work_copy, Text& sender, Text& route, Text& name);
