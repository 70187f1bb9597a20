/*
 * Answers questions about DOS names by turning them into host paths or file versions and asking
 * the host through the sys calls. Stat results share one conversion into a DirectoryEntry, so a
 * single look and a listing classify entries alike. The directory walks hand each entry to a
 * callback as it is read and keep no list.
 */
#include "dos/directory.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace dos {
namespace {

void fill(const struct stat& st, DirectoryEntry& out) {
  out.kind = S_ISREG(st.st_mode) ? EntryKind::file : S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
  out.size = static_cast<long long>(st.st_size);
  out.modified = st.st_mtim.tv_sec;
  out.id = id_of(st);
}

}  // namespace

bool describe(std::string_view dos_name, DirectoryEntry& out) {
  const FileVersion v = file_version(dos_name);
  if (!v.id.valid) return false;
  out.kind = v.regular ? EntryKind::file : v.directory ? EntryKind::directory : EntryKind::other;
  out.size = v.size;
  // Whole seconds, rounded down as the host's own seconds are.
  constexpr long long second = 1'000'000'000LL;
  // The remainder is made non-negative first, since plain division rounds toward zero: 1.5 s gives
  // 1, while -1 ns leaves a remainder of 999,999,999 and gives -1, not 0.
  out.modified = static_cast<std::time_t>((v.modified - ((v.modified % second) + second) % second) / second);
  out.id = v.id;
  return true;
}

bool drive_is_missing(std::string_view dos_name) {
  if (!has_drive_prefix(dos_name)) return false;
  std::string_view drive = dos_name.substr(0, 2);
  std::string path;
  struct stat st;
  // Only a drive that host_path does not find is looked up by its written path; lstat then counts
  // a dangling link as present.
  if (host_path(drive, path) || !path_as_written(drive, path)) return false;
  return sys::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_missing(std::string_view dos_name) {
  std::string path;
  struct stat st;
  if (!host_path(dos_name, path)) return false;
  return sys::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool visit_directory(std::string_view dos_name, std::string_view start,
                     const std::function<bool(std::string_view name)>& wanted,
                     const std::function<void(const DirectoryEntry&)>& visit) {
  DirectoryEntry entry;
  std::string path;
  return for_each_name(dos_name, start, [&](const std::string& dir, std::string_view name) {
    if (!wanted(name)) return;
    // Reset for each name, because a failed stat skips fill and would otherwise show the previous
    // entry's kind, size and time.
    entry = DirectoryEntry{};
    entry.name = name;
    path.assign(dir);
    if (path.back() != '/') path += '/';
    path.append(name);
    struct stat st;
    if (sys::stat(path.c_str(), &st) == 0) fill(st, entry);
    visit(entry);
  });
}

bool list_directory(
    std::string_view dos_name,
    const std::function<void(const std::string& host_dir, std::string_view name, ListedKind kind)>& visit) {
  std::string path;
  if (!host_path(dos_name, path)) return false;
  if (path.empty()) path = ".";
  DIR* dir = sys::open_directory(path.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  const dirent* e;
  while ((e = sys::read_directory(dir)) != nullptr) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const ListedKind kind = e->d_type == DT_REG   ? ListedKind::file
                            : e->d_type == DT_DIR ? ListedKind::directory
                                                  : ListedKind::unknown;
    visit(path, name, kind);
    // A null from the read means the end or an error, told apart by errno alone, so whatever visit
    // left there is cleared before the next read.
    errno = 0;
  }
  const bool whole = errno == 0;
  sys::close_directory(dir);
  return whole;
}

bool describe_host(const std::string& host_path, DirectoryEntry& out) {
  struct stat st;
  if (sys::stat(host_path.c_str(), &st) != 0) return false;
  fill(st, out);
  return true;
}

}  // namespace dos
