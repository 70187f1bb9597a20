// The help reply (HELP ON): a request HELP or ? answered with how to ask
// this server for files and what is in force here, where the sysop names no
// text of their own (HELPFILE).
#pragma once

#include <string_view>

#include "dos/text_file.h"
#include "mail/reply.h"

namespace help {

// What the options put in force, as the help tells it.
struct InForce {
  bool listings = false;
  long long listing_entries = 0;
  bool descriptions = false;
  bool find = false;
  long long max_files = 0;  // 0: the title alone asks
  long long part_size = 0;  // 0: files go whole
  long long max_parts = 0;
  long long max_size = 0;             // 0: no cap
  long long requests_per_sender = 0;  // 0: no limit
  std::string_view binary;            // how binary files go out ("7PLUS", "uuencode"); empty: as text
};

// Appends the built-in help reply.
void write_help(dos::TextFile& out, const reply::Address& to, const InForce& in_force);

}  // namespace help
