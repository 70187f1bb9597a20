// What is in a directory, and what a name reaches, for the listings.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"

namespace dos {

enum class EntryKind { file, directory, other };

struct DirectoryEntry {
  std::string name;  // as the host spells it
  EntryKind kind = EntryKind::other;
  long long size = 0;        // bytes, for a file
  std::time_t modified = 0;  // last modification
  FileId id;
};

// Describes what a DOS name reaches, links followed: a regular file, a
// directory, or something else (a device, a FIFO, a socket). False when the
// name reaches nothing.
bool describe(std::string_view dos_name, DirectoryEntry& out);

// True only when the host says that nothing is there under the DOS name:
// a host that failed to look tells nothing, and gives false.
bool is_missing(std::string_view dos_name);

// Every entry of the directory a DOS name reaches but "." and "..", each
// described with links followed; an entry that cannot be described (a link
// whose target is gone) is of the kind other. False, with `out` empty, when
// the name reaches no directory or reading it failed.
bool read_directory(std::string_view dos_name, std::vector<DirectoryEntry>& out);

}  // namespace dos
