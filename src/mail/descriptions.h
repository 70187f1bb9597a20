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

#include <cstdint>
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

// Where one file's key and description stand in its directory's text. A
// directory of thousands of files is held as one text and one small record a
// file, not as two strings a file: a search of a large tree reads every
// FILES.BBS of it, and memory must not be spent on the strings' own parts.
struct Described {
  std::uint32_t at = 0;           // the key's first character in Directory::text
  std::uint16_t key_length = 0;   // the key follows at once...
  std::uint16_t text_length = 0;  // ...and then the description
};

// One directory's descriptions, in the order of their keys.
struct Directory {
  dos::FileVersion version;  // of its FILES.BBS when read
  std::string text;          // every key (the name, upper-cased) and its description, back to back
  std::vector<Described> entries;
};

inline std::string_view key_of(const Directory& d, const Described& e) {
  return std::string_view(d.text).substr(e.at, e.key_length);
}
// The description, continuation lines joined by a blank.
inline std::string_view text_of(const Directory& d, const Described& e) {
  return std::string_view(d.text).substr(e.at + e.key_length, e.text_length);
}

// Reads a FILES.BBS into `out`, in the order of the keys; the first line of
// a name counts. Control characters become blanks.
void read_descriptions(dos::TextFile& in, Directory& out);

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
