// Searches (FIND ON): "FIND words" lists every served file whose name or
// description holds every word, in any case, across the base directory and
// every link target, each with the name a requester can ask for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"
#include "mail/descriptions.h"
#include "mail/reply.h"

namespace search {

// The words a search holds at most; more are passed over.
inline constexpr std::size_t words_max = 8;

// A search's words, upper-cased, out of the words of a FIND line.
std::vector<std::string> words_of(std::string_view words);

// True when every one of `words` stands in `name` or `description`, in any case.
bool holds_every_word(std::string_view name, std::string_view description, std::span<const std::string> words);

// Where a search looks: the base directory and the link table's targets.
struct Area {
  std::string directory;  // a DOS name a file name can be put behind
  std::string prefix;     // what a requester writes in front of a name found there
  bool top = false;       // the base directory, whose entries a key of the link table hides
};
std::vector<Area> served_areas(std::string_view base_directory);

// The files of `areas` that hold every word, in the order found (each
// directory's entries in name order, then its subdirectories'): at most
// `limit` into `shown`, the number of the others in `left_out`. Never one of
// `server_files`, nor a name a request cannot spell; a directory reached
// twice (through a link on the host) is searched once. With `shelf`, each
// directory's descriptions count too, and are shown.
void find(std::span<const Area> areas, std::span<const std::string> words, std::span<const dos::FileId> server_files,
          descriptions::Shelf* shelf, long long limit, std::vector<reply::ListingLine>& shown, long long& left_out);

}  // namespace search
