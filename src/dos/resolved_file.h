// A file of the run resolved once: its DOS name, the host path the name
// reaches and the identity of the file there. Start-up resolves every file
// of the run so; the stages below take the host path from it (and the run
// log the DOS name), rather than turning the name into a path again.
#pragma once

#include <string>
#include <string_view>

#include "dos/names.h"

namespace dos {

struct ResolvedFile {
  std::string name;      // the DOS name, as the run log names the file
  std::string path;      // on the host; empty: the name cannot exist here
  FileId id;             // the file there when it was resolved; invalid: none was
  bool missing = false;  // nothing was there: the name, or a directory on its way, is missing
};

// Resolves `dos_name` (host_path, then a look at the file for its
// identity). False, with the path empty, when the name cannot exist here.
bool resolve_file(std::string_view dos_name, ResolvedFile& out);

// True when nothing is at the host path: the name, or a directory on its
// way, is missing (not when the host fails to tell).
bool missing_at(const std::string& path);

// The identity of the file at a host path now (links followed); invalid
// when there is none.
FileId id_at(const std::string& path);

// True when the host path `path` holds a file other than `id`: asked just
// before a file the run resolved or opened is renamed or removed, so that a
// file put in its place since is never moved or removed by the run. False
// when the path holds `id`, or nothing, or the host cannot tell: the rename
// or removal then fails, or not, as it would have.
bool holds_another(const std::string& path, const FileId& id);

}  // namespace dos
