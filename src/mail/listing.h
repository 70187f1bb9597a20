// Listings: a request for a directory or a mask answered with the entries
// that a request could fetch, one a line.
//
// The masks follow the DOS wildcard rules: "*" stands for any run of
// characters, "?" for any one character, letters compare without regard to
// case (a-z = A-Z only), and a mask that ends in ".*" also takes names
// without that ending, so "*.*" is every name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"
#include "mail/descriptions.h"
#include "mail/link_table.h"
#include "mail/reply.h"

namespace listing {

// What a request for a listing asks for.
struct Request {
  std::string directory;  // the DOS name of the directory listed; empty: the current one
  std::string mask;       // empty: every entry
  std::string prefix;     // put in front of each entry's name, as the requester wrote it
  bool top = false;       // the base directory, with the link table's virtual directories
};

// True when `directory` is named so that a name can be put behind it: a
// separator or a drive's colon ends it, or it is empty (the current
// directory).
bool joins(std::string_view directory);

// True when an entry's own name `entry_name` can be spelled in a request:
// no blank, control character or backslash in it.
bool spellable(std::string_view entry_name);

// True when the link table's `link` leads requests to a directory of its
// own that a listing or a search can name: its key spells a first
// directory, and names join its target.
bool reachable_link(const Link& link);

// True when `name` matches the DOS wildcard `mask`.
bool matches(std::string_view mask, std::string_view name);

// The entries of `request` that a request could fetch, in name order: only
// regular files and directories, never one of `server_files`, and only names
// that a request can spell (no blank or control character, at most a text
// field's length). At most `limit` go into `shown`; the number of the others
// is returned in `left_out`. False when the directory cannot be read. With
// `described`, each file's description comes from there.
bool gather(const Request& request, std::span<const dos::FileId> server_files, long long limit,
            std::vector<reply::ListingLine>& shown, long long& left_out,
            const descriptions::Directory* described = nullptr);

}  // namespace listing
