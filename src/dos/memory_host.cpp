/*
 * Keeps a small file system in memory and answers POSIX-style calls on it, with errno set as a
 * host would. One table maps path keys to shared inodes; descriptors and directory streams have
 * tables of their own. Calls that take a path first turn it into a key with resolve, then look
 * that key up, while the layout helpers for tests use their path as the key directly. Changes to
 * files and directories draw their time stamps from one simulated clock, which moves only when
 * something changes or time is passed by hand.
 */
#include "dos/memory_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dos {

// Shared by the names that lead to it and the descriptors open on it, so a file whose name is
// removed lives on until its last descriptor closes.
struct MemoryHost::Inode {
  ino_t number = 0;
  mode_t mode = 0;    // the type's bits and the rights
  std::string bytes;  // a file's bytes, or a link's target
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;  // names it has
  timespec modified{};
  timespec changed{};
  int others = 0;        // descriptors other processes hold
  // -1 means free, here and for the lease; close gives both back when the holder's descriptor
  // goes.
  int lock_holder = -1;  // the descriptor that holds its flock
  int lease_holder = -1;
};

struct MemoryHost::Open {
  std::shared_ptr<Inode> inode;
  int flags = 0;
  // Moved by write, by seek and by reads without an offset; each open has its own, even on the
  // same inode.
  off_t at = 0;
};

// The names are a snapshot taken when the directory is opened, so files added or removed during a
// walk do not disturb it. The one entry is overwritten by each read.
struct MemoryHost::Stream {
  struct Name {
    std::string name;
    ino_t inode;
    unsigned char type;
  };
  std::vector<Name> names;
  std::size_t next = 0;
  dirent entry{};
};

namespace {

constexpr std::size_t link_limit = 40;  // links followed in one path, as Linux
constexpr int file_system = 1;          // st_dev of every name

bool is_directory(mode_t mode) { return S_ISDIR(mode); }

// The key of the name `component` in the directory keyed `directory`.
std::string joined(const std::string& directory, std::string_view component) {
  std::string key = directory;
  // No slash is added after the root or the current directory: "" and "a" give "a", "/" and "a"
  // give "/a", "/a" and "b" give "/a/b".
  if (!key.empty() && key.back() != '/') key += '/';
  key.append(component);
  return key;
}

// The key of the directory a key is in; the root and the current directory
// are their own.
std::string parent_of(const std::string& key) {
  const std::size_t cut = key.rfind('/');
  if (cut == std::string::npos) return "";
  return cut == 0 ? "/" : key.substr(0, cut);
}

// The view points into `key`, which must outlive it.
std::string_view last_of(const std::string& key) {
  const std::size_t cut = key.rfind('/');
  return cut == std::string::npos ? std::string_view(key) : std::string_view(key).substr(cut + 1);
}

// The components of a path, last first, for resolve to take from the back.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    // Empty components are dropped, so "a//b/" yields a and b, pushed as b, a. A trailing slash is
    // lost here, which is why resolve checks for it separately.
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

int failed(int error) {
  errno = error;
  return -1;
}

bool inside(const std::string& key, const std::string& directory) {
  // The character behind the prefix must be a slash, or "/ab" would count as inside "/a". A
  // directory is not inside itself.
  return key.size() > directory.size() && key.compare(0, directory.size(), directory) == 0 &&
         (directory.empty() || directory.back() == '/' || key[directory.size()] == '/');
}

}  // namespace

MemoryHost::MemoryHost(std::time_t now) {
  // The clock is set before the first make, which already takes a time stamp from it. The current
  // directory "" and the root "/" are separate trees: no relative path leads to an absolute key
  // except through a link with an absolute target.
  clock_.tv_sec = now;
  names_[""] = make(S_IFDIR | 0755);
  names_["/"] = make(S_IFDIR | 0755);
  names_[""]->links = names_["/"]->links = 2;
}

MemoryHost::~MemoryHost() = default;

// Each change happens a microsecond after the last: no two time stamps are
// the same, and a run's changes all fall within the second it started in.
timespec MemoryHost::change() {
  // The step is 1000 ns; from 999,999,000 ns it reaches a full second, which is carried, leaving 0
  // ns and one second more.
  clock_.tv_nsec += 1000;
  if (clock_.tv_nsec >= 1'000'000'000L) {
    clock_.tv_nsec -= 1'000'000'000L;
    ++clock_.tv_sec;
  }
  return clock_;
}

// Reading the clock does not advance it, so the result equals the stamp of the latest change until
// something else changes or time is passed.
timespec MemoryHost::wall_clock() { return clock_; }

void MemoryHost::pass(std::time_t seconds) { clock_.tv_sec += seconds; }

// The new inode has no name and a link count of 0; the caller enters it in names_ and sets the
// count.
std::shared_ptr<MemoryHost::Inode> MemoryHost::make(mode_t mode) {
  auto inode = std::make_shared<Inode>();
  inode->number = next_inode_++;
  inode->mode = mode;
  inode->owner = sys::account();
  inode->group = ::getegid();
  inode->modified = inode->changed = change();
  return inode;
}

// An exact lookup: no link is followed and no dot component is understood. The pointer owns
// nothing and holds only while a name or a descriptor keeps the inode.
MemoryHost::Inode* MemoryHost::find(const std::string& key) const {
  auto it = names_.find(key);
  return it == names_.end() ? nullptr : it->second.get();
}

void MemoryHost::touch_directory_of(const std::string& key) {
  if (Inode* dir = find(parent_of(key))) dir->modified = dir->changed = change();
}

// Walks `path` a component at a time as the host does, following the links
// on the way (the last one too where `follow_last`), into the key of the name
// it reaches, which need not exist. -1 with errno where a directory on the
// way is missing (ENOENT) or no directory (ENOTDIR), or links loop (ELOOP).
int MemoryHost::resolve(std::string_view path, bool follow_last, std::string& key) const {
  if (path.empty()) return failed(ENOENT);
  std::vector<std::string> pending;
  push_components(path, pending);
  key = path.front() == '/' ? "/" : "";
  // With a trailing slash the last link is followed even when the caller asked not to, and what is
  // reached may not be a plain file.
  const bool must_be_directory = path.back() == '/';
  std::size_t links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    // Checked before each component, even "." and "..", so "file/.." fails with ENOTDIR instead of
    // quietly yielding the parent.
    const Inode* dir = find(key);
    if (dir == nullptr) return failed(ENOENT);
    if (!is_directory(dir->mode)) return failed(ENOTDIR);
    if (component == ".") continue;
    if (component == "..") {
      // The key already has its links resolved, so ".." behind a link leads to the parent of the
      // link's target, not of the link.
      key = parent_of(key);
      continue;
    }
    std::string next = joined(key, component);
    const Inode* named = find(next);
    if (named != nullptr && S_ISLNK(named->mode) && (!pending.empty() || follow_last || must_be_directory)) {
      // The count covers the whole path: the 40th link is still followed, the 41st fails.
      if (++links > link_limit) return failed(ELOOP);
      // A relative target goes on from the directory that holds the link, so the key stays. For
      // "/a/l/x" with l pointing to "../b", the pending parts become "..", "b", "x" and the result
      // is "/b/x".
      if (!named->bytes.empty() && named->bytes.front() == '/') key = "/";
      push_components(named->bytes, pending);
      continue;
    }
    // A missing name is accepted here; if more components follow, the check at the top of the loop
    // turns it into ENOENT.
    key = std::move(next);
  }
  if (must_be_directory) {
    const Inode* named = find(key);
    if (named != nullptr && !is_directory(named->mode)) return failed(ENOTDIR);
  }
  return 0;
}

// ---- What a test lays out and reads back ---------------------------------------

void MemoryHost::make_directory(std::string_view path, mode_t mode) {
  if (path.empty()) return;
  std::string key = path.front() == '/' ? "/" : "";
  std::vector<std::string> pending;
  push_components(path, pending);
  while (!pending.empty()) {
    key = joined(key, pending.back());
    pending.pop_back();
    // Names that exist are left as they are, mode included; only the missing directories on the
    // way are made, each with `mode`.
    if (find(key) != nullptr) continue;
    auto dir = make(S_IFDIR | (mode & 07777));
    dir->links = 2;
    names_[key] = dir;
    touch_directory_of(key);
  }
}

void MemoryHost::put_file(std::string_view path, std::string_view bytes, mode_t mode) {
  // The path becomes the key unchanged, so it must be written as resolve builds keys, without
  // doubled slashes or dot components, or later calls will not find it.
  const std::string key(path);
  if (key.find('/') != std::string::npos) make_directory(parent_of(key));
  auto file = make(S_IFREG | (mode & 07777));
  file->bytes.assign(bytes);
  file->links = 1;
  // An existing name gets a new inode rather than new bytes, so a descriptor opened earlier still
  // reads the old content.
  names_[key] = file;
  touch_directory_of(key);
}

void MemoryHost::put_link(std::string_view path, std::string_view target) {
  const std::string key(path);
  if (key.find('/') != std::string::npos) make_directory(parent_of(key));
  auto link = make(S_IFLNK | 0777);
  link->bytes.assign(target);
  link->links = 1;
  names_[key] = link;
  touch_directory_of(key);
}

void MemoryHost::remove(std::string_view path) {
  const std::string key(path);
  // Takes a directory's whole subtree along, without regard to rights.
  for (auto it = names_.begin(); it != names_.end();)
    it = it->first == key || inside(it->first, key) ? names_.erase(it) : std::next(it);
  touch_directory_of(key);
}

bool MemoryHost::exists(std::string_view path) const { return find(std::string(path)) != nullptr; }

std::string MemoryHost::bytes_of(std::string_view path) const {
  const Inode* file = find(std::string(path));
  return file != nullptr && S_ISREG(file->mode) ? file->bytes : std::string();
}

std::vector<std::string> MemoryHost::names_in(std::string_view directory) const {
  const std::string key(directory);
  std::vector<std::string> names;
  for (const auto& [name, inode] : names_)
    if (inside(name, key) && parent_of(name) == (key.empty() ? "" : key)) names.emplace_back(last_of(name));
  return names;
}

// Folds the kind into the key, so that one map comparison covers the tree: directories end in "/",
// links read "name -> target", and only files carry bytes. The two starting directories are left
// out.
std::map<std::string, std::string> MemoryHost::everything() const {
  std::map<std::string, std::string> all;
  for (const auto& [name, inode] : names_) {
    if (name.empty() || name == "/") continue;
    if (is_directory(inode->mode))
      all[name + "/"] = "";
    else if (S_ISLNK(inode->mode))
      all[name + " -> " + inode->bytes] = "";
    else
      all[name] = inode->bytes;
  }
  return all;
}

void MemoryHost::hold_open(std::string_view path, int count) {
  // Sets the number rather than adding to it. Only set_lease looks at it, to refuse a lease.
  if (Inode* file = find(std::string(path))) file->others = count;
}

std::size_t MemoryHost::open_descriptors() const { return open_.size() + streams_.size(); }

// ---- The seam ------------------------------------------------------------------

MemoryHost::Open* MemoryHost::descriptor(int fd) {
  auto it = open_.find(fd);
  if (it != open_.end()) return &it->second;
  errno = EBADF;
  return nullptr;
}

int MemoryHost::open(const char* path, int flags, mode_t mode) {
  std::string key;
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if (resolve(path, follow, key) != 0) return -1;
  const int access = flags & O_ACCMODE;
  const bool writes = access != O_RDONLY;
  std::shared_ptr<Inode> inode;
  if (auto it = names_.find(key); it != names_.end()) {
    inode = it->second;
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return failed(EEXIST);
    // Reached only with O_NOFOLLOW, as resolve otherwise goes through a last link.
    if (S_ISLNK(inode->mode)) return failed(ELOOP);
    if ((flags & O_DIRECTORY) != 0 && !is_directory(inode->mode)) return failed(ENOTDIR);
    if (is_directory(inode->mode) && writes) return failed(EISDIR);
    // Only the owner's bits count. Reading is needed for every access but O_WRONLY, so O_RDWR
    // needs both.
    if ((writes && (inode->mode & S_IWUSR) == 0) || (access != O_WRONLY && (inode->mode & S_IRUSR) == 0))
      return failed(EACCES);
    // Truncating a file that is already empty changes nothing and leaves its times alone.
    if ((flags & O_TRUNC) != 0 && writes && S_ISREG(inode->mode) && !inode->bytes.empty()) {
      inode->bytes.clear();
      inode->modified = inode->changed = change();
    }
  } else {
    if ((flags & O_CREAT) == 0) return failed(ENOENT);
    if ((flags & O_DIRECTORY) != 0) return failed(EINVAL);
    if (key.empty() || key == "/" || key.back() == '/') return failed(EISDIR);
    // The parent is there: resolve has checked it as a directory, and the two starting directories
    // were turned away just above.
    if ((find(parent_of(key))->mode & S_IWUSR) == 0) return failed(EACCES);
    // Applies a fixed umask of 022, so a requested 0666 becomes 0644. The new file's mode is not
    // checked against the access asked for, so a file created read-only can still be written
    // through this descriptor.
    inode = make(S_IFREG | (mode & ~mode_t{022} & 07777));
    inode->links = 1;
    names_[key] = inode;
    touch_directory_of(key);
  }
  // Numbers count up instead of reusing the lowest free one as POSIX does.
  const int fd = next_fd_++;
  open_[fd] = Open{inode, flags, 0};
  return fd;
}

ssize_t MemoryHost::read_at(int fd, void* buf, std::size_t n, off_t offset) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  if ((file->flags & O_ACCMODE) == O_WRONLY) return failed(EBADF);
  if (is_directory(file->inode->mode)) return failed(EISDIR);
  // An offset of -1 stands for the descriptor's own position, which then moves on; with an offset
  // of 0 or more the position stays.
  if (offset < -1) return failed(EINVAL);
  const off_t at = offset >= 0 ? offset : file->at;
  const std::string& bytes = file->inode->bytes;
  // Clamped so that a read past the end gives 0 bytes: at 10 in a file of 6, `from` is 6 and
  // nothing is left.
  const std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(at));
  const std::size_t got = std::min(n, bytes.size() - from);
  std::memcpy(buf, bytes.data() + from, got);
  if (offset < 0) file->at = at + static_cast<off_t>(got);
  return static_cast<ssize_t>(got);
}

ssize_t MemoryHost::write(int fd, const void* buf, std::size_t n) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  if ((file->flags & O_ACCMODE) == O_RDONLY) return failed(EBADF);
  std::string& bytes = file->inode->bytes;
  if ((file->flags & O_APPEND) != 0) file->at = static_cast<off_t>(bytes.size());
  const auto at = static_cast<std::size_t>(file->at);
  // A gap left by a seek is filled with zeros: 2 bytes written at 5 into a file of 3 make it 7
  // long, with zeros at 3 and 4.
  if (bytes.size() < at + n) bytes.resize(at + n, '\0');
  std::memcpy(bytes.data() + at, buf, n);
  file->at += static_cast<off_t>(n);
  file->inode->modified = file->inode->changed = change();
  return static_cast<ssize_t>(n);
}

off_t MemoryHost::seek(int fd, off_t offset, int whence) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  off_t base = 0;
  if (whence == SEEK_CUR) base = file->at;
  if (whence == SEEK_END) base = static_cast<off_t>(file->inode->bytes.size());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return failed(EINVAL);
  if (base + offset < 0) return failed(EINVAL);
  // May lie past the end; the file grows only when something is written there. A failed seek
  // leaves the old position.
  file->at = base + offset;
  return file->at;
}

int MemoryHost::truncate(int fd, off_t length) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  if ((file->flags & O_ACCMODE) == O_RDONLY || !S_ISREG(file->inode->mode) || length < 0) return failed(EINVAL);
  // Grows a file with zeros as well as cutting it. The position stays, even if it now lies past
  // the end.
  file->inode->bytes.resize(static_cast<std::size_t>(length), '\0');
  file->inode->modified = file->inode->changed = change();
  return 0;
}

// There is nothing to flush, so only the descriptor is checked.
int MemoryHost::sync(int fd) { return descriptor(fd) == nullptr ? -1 : 0; }

int MemoryHost::close(int fd) {
  auto it = open_.find(fd);
  if (it == open_.end()) return failed(EBADF);
  Inode& inode = *it->second.inode;
  // The lock and lease are given up before the erase, which may destroy the inode if this was its
  // last owner.
  if (inode.lock_holder == fd) inode.lock_holder = -1;
  if (inode.lease_holder == fd) inode.lease_holder = -1;
  open_.erase(it);
  return 0;
}

namespace {

void describe(const MemoryHost::Inode& inode, struct stat* st);

}  // namespace

int MemoryHost::fstat(int fd, struct stat* st) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  describe(*file->inode, st);
  return 0;
}

int MemoryHost::stat(const char* path, struct stat* st, bool follow) {
  std::string key;
  if (resolve(path, follow, key) != 0) return -1;
  const Inode* inode = find(key);
  if (inode == nullptr) return failed(ENOENT);
  describe(*inode, st);
  return 0;
}

ssize_t MemoryHost::read_link(const char* path, char* buf, std::size_t n) {
  std::string key;
  if (resolve(path, false, key) != 0) return -1;
  const Inode* inode = find(key);
  if (inode == nullptr) return failed(ENOENT);
  if (!S_ISLNK(inode->mode)) return failed(EINVAL);
  // As with readlink, no terminating null is written and a long target is cut to `n`; the caller
  // must use the returned length.
  const std::size_t got = std::min(n, inode->bytes.size());
  std::memcpy(buf, inode->bytes.data(), got);
  return static_cast<ssize_t>(got);
}

int MemoryHost::set_mode(int fd, mode_t mode) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  if (file->inode->owner != sys::account()) return failed(EPERM);
  // The type bits stay. Descriptors already open keep their access, since reads and writes check
  // their open flags, not the mode.
  file->inode->mode = (file->inode->mode & S_IFMT) | (mode & 07777);
  file->inode->changed = change();
  return 0;
}

// One account that is not root: a file keeps its owner, and goes only to
// the account's own group.
int MemoryHost::set_owner(int fd, uid_t owner, gid_t group) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  // An id of -1 means leave it alone. Both ids are checked before anything is set, so a refused
  // call changes nothing.
  if (owner != static_cast<uid_t>(-1) && owner != file->inode->owner) return failed(EPERM);
  if (group != static_cast<gid_t>(-1) && group != file->inode->group && group != ::getegid()) return failed(EPERM);
  if (group != static_cast<gid_t>(-1)) file->inode->group = group;
  file->inode->changed = change();
  return 0;
}

int MemoryHost::unlink(const char* path) {
  std::string key;
  if (resolve(path, false, key) != 0) return -1;
  auto it = names_.find(key);
  if (it == names_.end()) return failed(ENOENT);
  if (is_directory(it->second->mode)) return failed(EISDIR);
  // Removing a name needs write rights on its directory, not on the file.
  if ((find(parent_of(key))->mode & S_IWUSR) == 0) return failed(EACCES);
  --it->second->links;
  it->second->changed = change();
  names_.erase(it);
  touch_directory_of(key);
  return 0;
}

int MemoryHost::rename(const char* from, const char* to, bool replace) {
  std::string old_key, new_key;
  if (resolve(from, false, old_key) != 0 || resolve(to, false, new_key) != 0) return -1;
  auto old_it = names_.find(old_key);
  if (old_it == names_.end()) return failed(ENOENT);
  if (new_key.empty() || new_key == "/" || old_key.empty() || old_key == "/") return failed(EBUSY);
  if ((find(parent_of(old_key))->mode & S_IWUSR) == 0 || (find(parent_of(new_key))->mode & S_IWUSR) == 0)
    return failed(EACCES);
  // Keeps the inode alive while its old name is erased and the new one is entered.
  const std::shared_ptr<Inode> moved = old_it->second;
  const bool directory = is_directory(moved->mode);
  if (directory && inside(new_key, old_key)) return failed(EINVAL);
  if (auto new_it = names_.find(new_key); new_it != names_.end()) {
    if (!replace) return failed(EEXIST);
    // Two names of one inode: the rename succeeds and both names stay.
    if (new_it->second == moved) return 0;
    const bool over_directory = is_directory(new_it->second->mode);
    if (directory && !over_directory) return failed(ENOTDIR);
    if (!directory && over_directory) return failed(EISDIR);
    if (over_directory && !names_in(new_key).empty()) return failed(ENOTEMPTY);
    --new_it->second->links;
    names_.erase(new_it);
  }
  // Everything below a moved directory is taken out first and entered afterwards, so the loop
  // never meets a key it has just added. Moving "/a" to "/b" turns "/a/x/y" into "/b" plus "/x/y".
  std::vector<std::pair<std::string, std::shared_ptr<Inode>>> below;
  for (auto it = names_.begin(); it != names_.end();) {
    if (inside(it->first, old_key)) {
      below.emplace_back(new_key + it->first.substr(old_key.size()), it->second);
      it = names_.erase(it);
    } else {
      ++it;
    }
  }
  names_.erase(old_key);
  names_[new_key] = moved;
  for (auto& [key, inode] : below) names_[key] = inode;
  moved->changed = change();
  touch_directory_of(old_key);
  touch_directory_of(new_key);
  return 0;
}

int MemoryHost::lock(int fd) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  // The lock belongs to a descriptor, so a second open of the same file is refused too, at once
  // and without waiting; the holder may lock again.
  if (file->inode->lock_holder != -1 && file->inode->lock_holder != fd) return failed(EWOULDBLOCK);
  file->inode->lock_holder = fd;
  return 0;
}

DIR* MemoryHost::open_directory(const char* path) {
  std::string key;
  if (resolve(path, true, key) != 0) return nullptr;
  const Inode* dir = find(key);
  if (dir == nullptr) return errno = ENOENT, nullptr;
  if (!is_directory(dir->mode)) return errno = ENOTDIR, nullptr;
  if ((dir->mode & S_IRUSR) == 0) return errno = EACCES, nullptr;
  auto stream = std::make_unique<Stream>();
  const Inode* up = find(parent_of(key));
  stream->names.push_back({".", dir->number, DT_DIR});
  // The two starting directories are their own parents, so their ".." carries their own number.
  stream->names.push_back({"..", up != nullptr ? up->number : dir->number, DT_DIR});
  for (const std::string& name : names_in(key)) {
    const Inode* inode = find(joined(key, name));
    const unsigned char type = is_directory(inode->mode) ? DT_DIR : S_ISLNK(inode->mode) ? DT_LNK : DT_REG;
    stream->names.push_back({name, inode->number, type});
  }
  // The stream's own address stands for the host's DIR, which is opaque.
  DIR* handle = reinterpret_cast<DIR*>(stream.get());
  // Moving the pointer into the table does not move the Stream, so the handle taken before stays
  // valid until close_directory.
  streams_[handle] = std::move(stream);
  return handle;
}

const dirent* MemoryHost::read_directory(DIR* dir) {
  auto it = streams_.find(dir);
  if (it == streams_.end()) {
    errno = EBADF;
    return nullptr;
  }
  Stream& stream = *it->second;
  if (stream.next == stream.names.size()) {
    // Marks the plain end, as opposed to EBADF above; callers such as list_directory tell the two
    // apart by errno.
    errno = 0;
    return nullptr;
  }
  const Stream::Name& name = stream.names[stream.next++];
  // Clearing the entry also supplies the null behind the name, which is cut to leave room for it.
  // The result holds until the next read or the close.
  stream.entry = dirent{};
  stream.entry.d_ino = name.inode;
  stream.entry.d_type = name.type;
  const std::size_t n = std::min(name.name.size(), sizeof stream.entry.d_name - 1);
  std::memcpy(stream.entry.d_name, name.name.data(), n);
  return &stream.entry;
}

int MemoryHost::close_directory(DIR* dir) { return streams_.erase(dir) == 1 ? 0 : failed(EBADF); }

int MemoryHost::set_status_flags(int fd, int) { return descriptor(fd) == nullptr ? -1 : 0; }

// A write lease only while nobody else has the file open: no other
// descriptor of the run's, no other process.
int MemoryHost::set_lease(int fd, int type) {
  Open* file = descriptor(fd);
  if (file == nullptr) return -1;
  Inode& inode = *file->inode;
  if (type == F_UNLCK) {
    if (inode.lease_holder != fd) return failed(EAGAIN);
    inode.lease_holder = -1;
    return 0;
  }
  // The count includes `fd` itself, so one is allowed and a second descriptor on the inode refuses
  // the lease.
  const std::size_t descriptors = static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [&](const auto& o) { return o.second.inode.get() == &inode; }));
  if (inode.others > 0 || descriptors > 1 || (inode.lease_holder != -1 && inode.lease_holder != fd))
    return failed(EAGAIN);
  inode.lease_holder = fd;
  return 0;
}

namespace {

void describe(const MemoryHost::Inode& inode, struct stat* st) {
  *st = {};
  st->st_dev = file_system;
  st->st_ino = inode.number;
  st->st_mode = inode.mode;
  st->st_nlink = inode.links;
  st->st_uid = inode.owner;
  st->st_gid = inode.group;
  st->st_size = static_cast<off_t>(is_directory(inode.mode) ? 4096 : inode.bytes.size());
  st->st_blksize = 4096;
  // Counts 512-byte blocks, rounded up: 0 bytes take 0, 1 byte takes 1, 513 bytes take 2.
  st->st_blocks = static_cast<blkcnt_t>((inode.bytes.size() + 511) / 512);
  // Reads are not recorded, so the access time repeats the modification time.
  st->st_atim = inode.modified;
  st->st_mtim = inode.modified;
  st->st_ctim = inode.changed;
}

}  // namespace

}  // namespace dos
