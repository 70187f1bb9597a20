#include "dos/directory.h"

#include <cerrno>
#include <sys/stat.h>

#include "dos/sys.h"

namespace dos {
namespace {

void fill(const struct stat& st, DirectoryEntry& out) {
  out.kind = S_ISREG(st.st_mode) ? EntryKind::file : S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
  out.size = static_cast<long long>(st.st_size);
  out.modified = st.st_mtim.tv_sec;
  out.id = FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

}  // namespace

bool describe(std::string_view dos_name, DirectoryEntry& out) {
  std::string path;
  struct stat st;
  if (!host_path(dos_name, path) || sys::stat(path.c_str(), &st) != 0) return false;
  fill(st, out);
  return true;
}

bool is_missing(std::string_view dos_name) {
  std::string path;
  struct stat st;
  if (!host_path(dos_name, path)) return false;
  return sys::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool read_directory(std::string_view dos_name, std::vector<DirectoryEntry>& out) {
  out.clear();
  std::string path;
  struct stat st;
  if (!host_path(dos_name, path) || sys::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* dir = sys::open_directory(path.c_str());
  if (dir == nullptr) return false;
  if (path.back() != '/') path += '/';
  const std::size_t base = path.size();
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = sys::read_directory(dir);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = name;
    path.resize(base);
    path.append(name);
    if (sys::stat(path.c_str(), &st) == 0) fill(st, entry);
    out.push_back(std::move(entry));
  }
  if (sys::close_directory(dir) != 0) ok = false;
  if (!ok) out.clear();
  return ok;
}

}  // namespace dos
