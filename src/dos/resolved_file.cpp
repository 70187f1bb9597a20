/*
 * Maps DOS names to host paths and tells files apart by identity, looking through sys::stat so
 * that links are followed.
 */
#include "dos/resolved_file.h"

#include <cerrno>
#include <sys/stat.h>

#include "dos/sys.h"

namespace dos {

bool resolve_file(std::string_view dos_name, ResolvedFile& out) {
  out.name.assign(dos_name);
  out.id = FileId{};
  out.missing = false;
  if (!host_path(dos_name, out.path)) {
    out.path.clear();
    return false;
  }
  struct stat st;
  const bool there = sys::stat(out.path.c_str(), &st) == 0;
  if (there) out.id = id_of(st);
  // Any other error, such as EACCES, still returns true, with `missing` false and `id` invalid.
  out.missing = !there && (errno == ENOENT || errno == ENOTDIR);
  return true;
}

bool missing_at(const std::string& path) {
  struct stat st;
  // The empty test comes first because stat("") fails with ENOENT, which would pass for a missing
  // file.
  return !path.empty() && sys::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

FileId id_at(const std::string& path) {
  struct stat st;
  return !path.empty() && sys::stat(path.c_str(), &st) == 0 ? id_of(st) : FileId{};
}

bool holds_another(const std::string& path, const FileId& id) {
  const FileId there = id_at(path);
  return there.valid && !(there == id);
}

}  // namespace dos
