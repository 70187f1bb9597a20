// File descriptions (DESCRIPTIONS ON): the DOS BBS habit of a FILES.BBS in a
// served directory, one line a file, its name and then what it holds:
//
//   BANDPLAN.TXT  The 2 m and 70 cm band plans
//    | with the repeater pairs              (a line that begins with a
//   README.TXT    Start here                 blank or | goes on the one before)
//
// Names compare without regard to case; a name that is not in the directory
// describes nothing, and a file without a line has no description.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"
#include "dos/text_file.h"

namespace descriptions {

inline constexpr std::string_view file_name = "FILES.BBS";

// Characters of one description kept: more than a listing line or a
// search needs, so that a FILES.BBS of any size costs a bounded amount per file.
inline constexpr std::size_t kept_width = 200;

struct Described {
  std::string key;   // the name, upper-cased
  std::string text;  // the description, continuation lines joined by a blank
};

// One directory's descriptions, in the order of their keys.
struct Directory {
  dos::FileVersion version;  // of its FILES.BBS when read
  std::vector<Described> entries;
};

// Reads a FILES.BBS into `out`, in the order of the keys; the first line of
// a name counts. Control characters become blanks.
void read_descriptions(dos::TextFile& in, std::vector<Described>& out);

// The description of the file `name` (as the host spells it), or empty.
std::string_view description_of(const Directory& directory, std::string_view name);

// The descriptions of the directories a run looks at, each read once and
// again only when its FILES.BBS changed.
class Shelf {
 public:
  // The descriptions of `directory`, a DOS name a file name can be put
  // behind. A FILES.BBS that is missing, cannot be read or is one of
  // `server_files` describes nothing.
  const Directory& of(const std::string& directory, std::span<const dos::FileId> server_files);

 private:
  std::map<std::string, Directory, std::less<>> held_;
  dos::TextFile file_;
};

}  // namespace descriptions
