// What one request asks for, settled once from its command and its name
// before anything is opened: the link table, the served area's bounds and
// the listing rules each look at the name here, and the answer goes by the
// kind alone.
#pragma once

#include <string_view>

#include "dos/text_file.h"
#include "mail/body_commands.h"
#include "mail/field.h"
#include "mail/listing.h"

namespace request_kind {

enum class Kind {
  file,       // a plain last component: the file, or the listing of a directory the host has there
  directory,  // the name ends with a separator: the directory's listing
  mask,       // the last component holds "*" or "?": the listing of the entries it matches
  help,       // the help
  find,       // a search over the served areas
  refused,    // an empty name, or one that reaches outside the served directories
};

// A request, classified. A name that is no file on the host gets the
// listing, where it may have one, or the apology.
struct Request {
  Kind kind = Kind::refused;
  // The name after the link table, as the run log shows it; for a search
  // the whole line.
  PathText resolved;
  // Where the name is looked for on the host, as a DOS name: the link's
  // target, or the base directory in front of it.
  PathText path;
  // The listing the name gets where it is no file: for a directory or a
  // mask whenever `listable`, for a file only where the host has a
  // directory at `path`. A name without a separator that a link rewrote
  // as a whole is never listable: it does not lead to the entries below it
  // the way the listing would show them.
  bool listable = false;
  listing::Request listing;
};

// Classifies `asked` (its name as delivered) for the base directory
// `base`. Every request but the help looks the link table up, as it stands
// now (warnings about it go to `log`); a search only to have it current.
void classify(const body::Request& asked, std::string_view base, dos::TextFile& log, Request& out);

}  // namespace request_kind
