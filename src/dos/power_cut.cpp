#include "dos/power_cut.h"

#ifdef VORKEN_FAULT_INJECTION

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dos::power_cut {
namespace {

using Key = std::pair<dev_t, ino_t>;

Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A regular file the run has seen. Until the run first changes it (its bytes
// or one of its names) its bytes on the disk are the synced ones; from then
// on `synced` holds them.
struct File {
  Key key;
  bool saved = false;
  std::string synced;
  std::string path;  // where it is now, empty once its last name is gone
};

// A directory the run changed a name in: its names when the run first did
// (all synced then), each with the file it names, -1 for what is not a
// regular file (left as it is).
struct Dir {
  std::string path;
  std::map<std::string, int> names;
};

// A change of names, in the order the run made them. `durable` once a sync
// of a directory it touches (or a later durable change that needs it) came.
struct NameChange {
  enum Kind { create, unlink, rename } kind;
  int from_dir = -1;
  std::string from_name;
  int to_dir = -1;
  std::string to_name;
  int file = -1;
  bool durable = false;
};

std::vector<File> files;
std::map<Key, int> named;  // a file by its inode, while it has a name
std::vector<Dir> dirs;
std::map<Key, int> dir_by_key;
std::vector<NameChange> changes;
std::map<int, std::string> fd_paths;
std::set<int> leased;

// What before_unlink and before_rename found, for their after_*.
struct Pending {
  int file = -1, replaced = -1;
  bool last_name = false, replaced_last_name = false;
  int from_dir = -1, to_dir = -1;
} pending;

std::pair<std::string, std::string> split(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string read_fd(int fd) {
  std::string bytes;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

std::string read_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string bytes = read_fd(fd);
  ::close(fd);
  return bytes;
}

// Any descriptor's file read afresh: one opened for writing only too.
std::string read_open_file(int fd) { return read_path("/proc/self/fd/" + std::to_string(fd)); }

int file_for(const Key& key, const std::string& path) {
  auto it = named.find(key);
  if (it != named.end()) {
    if (files[static_cast<std::size_t>(it->second)].path.empty())
      files[static_cast<std::size_t>(it->second)].path = path;
    return it->second;
  }
  files.push_back(File{key, false, {}, path});
  int index = static_cast<int>(files.size()) - 1;
  named[key] = index;
  return index;
}

// The regular file under `path` (no link followed), or -1.
int file_at(const std::string& path, bool* last_name = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (last_name != nullptr) *last_name = st.st_nlink <= 1;
  return file_for(key_of(st), path);
}

// Keeps the file's synced bytes before the run first changes it.
void save(int file, const std::string& read_from) {
  if (file < 0) return;
  File& f = files[static_cast<std::size_t>(file)];
  if (f.saved) return;
  f.synced = read_path(read_from);
  f.saved = true;
}

// The directory that holds `path`, its names taken down when first met.
int dir_of(const std::string& path) {
  const std::string dir_path = split(path).first;
  struct stat st;
  if (::stat(dir_path.c_str(), &st) != 0) return -1;
  auto it = dir_by_key.find(key_of(st));
  if (it != dir_by_key.end()) return it->second;
  Dir dir{dir_path, {}};
  if (DIR* d = ::opendir(dir_path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      dir.names[name] = file_at(dir_path + "/" + name);
    }
    ::closedir(d);
  }
  dirs.push_back(std::move(dir));
  int index = static_cast<int>(dirs.size()) - 1;
  dir_by_key[key_of(st)] = index;
  return index;
}

bool touches(const NameChange& c, int dir) { return c.from_dir == dir || c.to_dir == dir; }

// A sync of `dir` makes every earlier change of its names durable, and with
// each of them the earlier change that made the name it starts from.
void make_durable(int dir) {
  std::set<std::pair<int, std::string>> needed;
  for (std::size_t i = changes.size(); i-- > 0;) {
    NameChange& c = changes[i];
    bool needs = touches(c, dir) || (c.kind != NameChange::unlink && needed.count({c.to_dir, c.to_name}) != 0);
    if (!needs) continue;
    c.durable = true;
    if (c.kind != NameChange::create) needed.insert({c.from_dir, c.from_name});
  }
}

// ---- The state a cut leaves -----------------------------------------------

using Listing = std::map<std::string, int>;

void apply(const NameChange& c, std::vector<Listing>& listings) {
  if (c.kind == NameChange::create) {
    listings[static_cast<std::size_t>(c.to_dir)][c.to_name] = c.file;
    return;
  }
  Listing& from = listings[static_cast<std::size_t>(c.from_dir)];
  auto it = from.find(c.from_name);
  if (it == from.end()) return;
  from.erase(it);
  if (c.kind == NameChange::rename) listings[static_cast<std::size_t>(c.to_dir)][c.to_name] = c.file;
}

// The bytes a cut leaves in a file whose synced bytes are `synced` and whose
// bytes now are `now`: in the worst case the synced ones; otherwise, picked
// by `pick`, either of them or a length between the two with each block of
// 4 KiB from one or the other (a hole of zero bytes where that one is short).
std::string left_bytes(const std::string& synced, const std::string& now, std::mt19937_64* pick) {
  if (pick == nullptr || synced == now) return synced;
  switch ((*pick)() % 3) {
    case 0: return synced;
    case 1: return now;
    default: break;
  }
  constexpr std::size_t block = 4096;
  std::size_t low = std::min(synced.size(), now.size()), high = std::max(synced.size(), now.size());
  std::string bytes(low + static_cast<std::size_t>((*pick)() % (high - low + 1)), '\0');
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::string& from = (*pick)() % 2 == 0 ? synced : now;
    if (at < from.size()) from.copy(bytes.data() + at, std::min({block, bytes.size() - at, from.size() - at}), at);
  }
  return bytes;
}

// Writes `bytes` into the file under `path` in place, so that it stays the
// same file (the run's records know files by their inode, and a cut does
// not change inodes), or into a new file where there is none.
void write_in_place(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (put <= 0) break;
    at += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

// Names a file that still exists gets back, linked first under a name of
// the cut's own in the directory, and renamed into place once every name
// the cut undoes is gone.
constexpr const char* holding_prefix = ".vorken power cut ";

bool still_there(const File& f) {
  struct stat st;
  return !f.path.empty() && ::lstat(f.path.c_str(), &st) == 0 && key_of(st) == f.key;
}

}  // namespace

bool before_open(const char* path, int flags) {
  if ((flags & (O_CREAT | O_TRUNC)) == 0) return true;
  struct stat st;
  bool existed = ::stat(path, &st) == 0;
  if (existed && S_ISREG(st.st_mode) && (flags & O_TRUNC) != 0) save(file_for(key_of(st), path), path);
  if (!existed && (flags & O_CREAT) != 0) dir_of(path);
  return existed;
}

void after_open(const char* path, int flags, bool existed, int fd) {
  if (fd < 0) return;
  fd_paths[fd] = path;
  struct stat st;
  if (existed || (flags & O_CREAT) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  files.push_back(File{key_of(st), true, {}, path});
  int file = static_cast<int>(files.size()) - 1;
  named[key_of(st)] = file;
  changes.push_back({NameChange::create, -1, {}, dir_of(path), split(path).second, file});
}

void before_change(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto path = fd_paths.find(fd);
  int file = file_for(key_of(st), path == fd_paths.end() ? std::string() : path->second);
  if (!files[static_cast<std::size_t>(file)].saved) {
    files[static_cast<std::size_t>(file)].synced = read_open_file(fd);
    files[static_cast<std::size_t>(file)].saved = true;
  }
}

void after_sync(int fd, int rc) {
  struct stat st;
  if (rc != 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    auto dir = dir_by_key.find(key_of(st));
    if (dir != dir_by_key.end()) make_durable(dir->second);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  auto path = fd_paths.find(fd);
  File& f =
      files[static_cast<std::size_t>(file_for(key_of(st), path == fd_paths.end() ? std::string() : path->second))];
  f.synced = read_open_file(fd);
  f.saved = true;
}

void before_unlink(const char* path) {
  pending = {};
  pending.file = file_at(path, &pending.last_name);
  if (pending.file < 0) return;
  save(pending.file, path);
  pending.from_dir = dir_of(path);
}

void after_unlink(const char* path, int rc) {
  if (rc != 0 || pending.file < 0 || pending.from_dir < 0) return;
  changes.push_back({NameChange::unlink, pending.from_dir, split(path).second, -1, {}, pending.file});
  File& f = files[static_cast<std::size_t>(pending.file)];
  if (pending.last_name) {
    named.erase(f.key);
    f.path.clear();
  }
}

void before_rename(const char* from, const char* to) {
  pending = {};
  pending.file = file_at(from);
  if (pending.file < 0) return;
  save(pending.file, from);
  pending.replaced = file_at(to, &pending.replaced_last_name);
  save(pending.replaced, to);
  pending.from_dir = dir_of(from);
  pending.to_dir = dir_of(to);
}

void after_rename(const char* from, const char* to, int rc) {
  if (rc != 0 || pending.file < 0 || pending.from_dir < 0 || pending.to_dir < 0) return;
  if (pending.replaced >= 0 && pending.replaced != pending.file && pending.replaced_last_name) {
    File& gone = files[static_cast<std::size_t>(pending.replaced)];
    named.erase(gone.key);
    gone.path.clear();
  }
  changes.push_back(
      {NameChange::rename, pending.from_dir, split(from).second, pending.to_dir, split(to).second, pending.file});
  files[static_cast<std::size_t>(pending.file)].path = to;
}

void after_lease(int fd, int type, int rc) {
  if (rc != 0) return;
  if (type == F_UNLCK)
    leased.erase(fd);
  else
    leased.insert(fd);
}

void after_close(int fd) {
  fd_paths.erase(fd);
  leased.erase(fd);
}

void cut(unsigned long seed, int status) {
  // A lease of the run's own would hold up the reads and writes below.
  for (int fd : leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  std::mt19937_64 random(seed);
  std::mt19937_64* pick = seed == 0 ? nullptr : &random;

  // The names: what was synced, and in a state other than the worst a
  // prefix of the rest, in the order the run made them.
  std::size_t unsynced = 0;
  for (const NameChange& c : changes) unsynced += c.durable ? 0 : 1;
  std::size_t kept = pick == nullptr ? 0 : static_cast<std::size_t>((*pick)() % (unsynced + 1));
  std::vector<Listing> listings;
  for (const Dir& d : dirs) listings.push_back(d.names);
  for (const NameChange& c : changes) {
    if (!c.durable && kept == 0) continue;
    if (!c.durable) --kept;
    apply(c, listings);
  }

  // The bytes, all read before anything is rewritten.
  std::vector<std::string> bytes(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    if (!f.saved) continue;
    bytes[i] = left_bytes(f.synced, still_there(f) ? read_path(f.path) : f.synced, pick);
  }

  // Every name the listings give a file that still exists is linked to it
  // under a holding name; every other name the run made goes; then the
  // holding names take their places, and the bytes are written in place.
  struct Place {
    std::string path, holding;
    std::size_t file;
  };
  std::vector<Place> places;
  std::vector<bool> placed(files.size(), false);
  for (std::size_t d = 0; d < dirs.size(); ++d)
    for (const auto& [name, file] : listings[d]) {
      if (file < 0) continue;
      const std::size_t i = static_cast<std::size_t>(file);
      placed[i] = true;
      Place p{dirs[d].path + "/" + name, {}, i};
      if (still_there(files[i]) && files[i].path != p.path) {
        p.holding = dirs[d].path + "/" + holding_prefix + std::to_string(places.size());
        if (::link(files[i].path.c_str(), p.holding.c_str()) != 0) p.holding.clear();
      }
      places.push_back(p);
    }
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d].path;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(listing)) {
      std::string name = e->d_name;
      struct stat st;
      if (name.rfind(holding_prefix, 0) != 0 && ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          listings[d].count(name) == 0)
        gone.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : gone) ::unlink((dir + "/" + name).c_str());
  }
  for (const Place& p : places) {
    if (p.holding.empty()) continue;
    struct stat held, there;
    // A rename between two names of one file does nothing.
    if (::lstat(p.path.c_str(), &there) == 0 && ::lstat(p.holding.c_str(), &held) == 0 && key_of(there) == key_of(held))
      ::unlink(p.holding.c_str());
    else
      ::rename(p.holding.c_str(), p.path.c_str());
  }
  for (const Place& p : places) {
    if (!files[p.file].saved) continue;
    // A file whose last name went is made anew, never written into the
    // file that has taken its name since.
    struct stat there;
    if (::lstat(p.path.c_str(), &there) == 0 && key_of(there) != files[p.file].key) ::unlink(p.path.c_str());
    write_in_place(p.path, bytes[p.file]);
  }
  // A file changed where no name changed keeps its name.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    if (!f.saved || placed[i] || f.path.empty()) continue;
    struct stat st;
    if (::stat(split(f.path).first.c_str(), &st) == 0 && dir_by_key.count(key_of(st)) == 0)
      write_in_place(f.path, bytes[i]);
  }
  ::_exit(status);
}

}  // namespace dos::power_cut

#endif
