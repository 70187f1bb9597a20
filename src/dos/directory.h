// What is in a directory, and what a name reaches, for the listings.
#pragma once

#include <ctime>
#include <functional>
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
// True when the name is on a drive whose entry is not there, in any letter
// case (so nothing on that drive exists).
bool drive_is_missing(std::string_view dos_name);

// The entries of the directory a DOS name reaches whose names begin with
// `start` without regard to case and that `wanted` takes (it sees the name
// alone), each then described with links followed and handed to `visit`; an
// entry that cannot be described (a link whose target is gone) is of the kind
// other. Only the entries `wanted` takes are looked at on the host, so a
// narrow listing of a large directory costs what its entries cost. Neither
// function may look up DOS names. False when the name reaches no directory or
// it cannot be listed.
bool visit_directory(std::string_view dos_name, std::string_view start,
                     const std::function<bool(std::string_view name)>& wanted,
                     const std::function<void(const DirectoryEntry&)>& visit);

// What a directory's own listing says of an entry's kind, without a look
// at the entry: a plain file, a directory, or something to be described
// (a symbolic link, or a host that does not say).
enum class ListedKind { file, directory, unknown };

// Every entry of the directory a DOS name reaches ("." and ".." aside), in
// the host's order, with its kind as the listing says it; the directory's
// host path is handed along. Read straight from the host, so that a walk
// over many entries looks closer only at those it wants. `visit` must not
// look up DOS names. False when the name reaches no directory or it cannot
// be read to its end.
bool list_directory(
    std::string_view dos_name,
    const std::function<void(const std::string& host_dir, std::string_view name, ListedKind kind)>& visit);

// Describes the entry of a host path, links followed, as describe does a
// DOS name. False when the path reaches nothing.
bool describe_host(const std::string& host_path, DirectoryEntry& out);

}  // namespace dos
