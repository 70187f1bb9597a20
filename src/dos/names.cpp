#include "dos/names.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dos/chars.h"
#include "dos/sys.h"

namespace dos {
namespace {

// What looking for a name on the host found. A host failure (an I/O error, a
// loop of links, a name too long) is not a missing name: the DOS name then
// cannot be reached at all, rather than being taken as one to create.
enum class Probe { found, missing, failed };

// What the host's failure to find or list something, just met, says.
Probe missing_or_failed() { return (errno == ENOENT || errno == ENOTDIR) ? Probe::missing : Probe::failed; }

// --- The case-blind index of a directory -------------------------------------
//
// A run may look up thousands of names the BBS spelled in another case in one
// directory of thousands of files, so a directory's listing is read once,
// sorted without regard to case, and kept for as long as the directory shows
// the same inode and modification time. The change time is compared too: a
// copy tool that puts a directory back with its old modification time, in an
// inode the file system handed out again, still gives it a new change time.

struct Entry {
  std::size_t offset = 0;  // into Listing::names
  std::size_t length = 0;
};

struct Listing {
  bool used = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec mtime{};    // st_mtim
  timespec changed{};  // st_ctim
  // Read so soon after the directory last changed that a later change could
  // carry the same time stamp; such a listing is read again at its next use.
  bool racy = true;
  unsigned long long last_use = 0;
  std::string names;           // every entry's name, back to back
  std::vector<Entry> entries;  // by name without regard to case, then by bytes
};

constexpr std::size_t cached_directories = 8;
Listing cache[cached_directories];
unsigned long long use_clock = 0;

std::string_view name_of(const Listing& l, const Entry& e) {
  return std::string_view(l.names).substr(e.offset, e.length);
}

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Time stamps come from the kernel's tick clock, and some file systems keep
// whole (or even) seconds only, so a change made within that span after a
// listing was read may leave the modification time as it was. A listing is
// trusted only once the directory has been quiet for longer than that span.
bool read_too_soon(const timespec& mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long margin = mtime.tv_nsec == 0 ? 3'000'000'000LL : 50'000'000LL;
  return nanoseconds(mtime) + margin >= nanoseconds(now);
}

// Reads the listing of the directory `st` describes. A directory that cannot
// be listed tells nothing of the names in it, and a listing that a failed read
// cut short would pass for the whole directory and hide the names it lost, so
// a listing counts only when every step of reading it succeeded. The
// directory gone since its stat (ENOENT) holds no name at all.
Probe read_listing(Listing& l, const char* dir, const struct stat& st) {
  l.used = false;
  l.names.clear();
  l.entries.clear();
  DIR* d = sys::open_directory(dir);
  if (d == nullptr) return missing_or_failed();
  const dirent* e;
  while ((e = sys::read_directory(d)) != nullptr) {
    std::string_view name(e->d_name);
    // The directory itself and its parent are never what a search finds.
    if (name == "." || name == "..") continue;
    l.entries.push_back({l.names.size(), name.size()});
    l.names.append(name);
  }
  bool whole = errno == 0;
  if (sys::close_directory(d) != 0) whole = false;
  if (!whole) {
    l.names.clear();
    l.entries.clear();
    return Probe::failed;
  }
  std::sort(l.entries.begin(), l.entries.end(), [&l](const Entry& a, const Entry& b) {
    std::string_view x = name_of(l, a), y = name_of(l, b);
    int c = compare_ignoring_case(x, y);
    return c != 0 ? c < 0 : x < y;
  });
  l.used = true;
  l.device = st.st_dev;
  l.inode = st.st_ino;
  l.mtime = st.st_mtim;
  l.changed = st.st_ctim;
  l.racy = read_too_soon(st.st_mtim);
  return Probe::found;
}

// The cached listing of the directory `st` describes, read afresh when the
// directory changed; `found` is set only when the probe found it.
Probe listing_for(const char* dir, const struct stat& st, const Listing*& found) {
  Listing* slot = &cache[0];
  for (Listing& l : cache) {
    if (l.used && l.device == st.st_dev && l.inode == st.st_ino) {
      slot = &l;
      break;
    }
    if (!l.used || (slot->used && l.last_use < slot->last_use)) slot = &l;
  }
  bool fresh = slot->used && slot->device == st.st_dev && slot->inode == st.st_ino && !slot->racy &&
               same_time(slot->mtime, st.st_mtim) && same_time(slot->changed, st.st_ctim);
  if (!fresh) {
    Probe read = read_listing(*slot, dir, st);
    if (read != Probe::found) return read;
  }
  slot->last_use = ++use_clock;
  found = slot;
  return Probe::found;
}

// The entry of `l` equal to `name` without regard to case: the one spelled
// exactly so if there is one (a link whose target is gone does not show up
// to stat), else the first in byte order. Empty when none.
std::string_view find_in(const Listing& l, std::string_view name) {
  auto at = std::lower_bound(l.entries.begin(), l.entries.end(), name, [&l](const Entry& e, std::string_view n) {
    return compare_ignoring_case(name_of(l, e), n) < 0;
  });
  std::string_view first;
  for (auto it = at; it != l.entries.end() && compare_ignoring_case(name_of(l, *it), name) == 0; ++it) {
    if (name_of(l, *it) == name) return name;
    if (first.empty()) first = name_of(l, *it);
  }
  return first;
}

// Searches directory `dir` for `name` without regard to case. `known` is the
// stat that just found `dir` on the way, if any: a second one would tell the
// listing's freshness no better. On found, `match` holds the entry's own
// spelling until the next search.
Probe search(const char* dir, const struct stat* known, std::string_view name, std::string_view& match) {
  struct stat st;
  if (known != nullptr) {
    st = *known;
  } else if (sys::stat(dir, &st) != 0) {
    return missing_or_failed();
  }
  if (!S_ISDIR(st.st_mode)) return Probe::missing;
  const Listing* l = nullptr;
  Probe listed = listing_for(dir, st, l);
  if (listed != Probe::found) return listed;
  match = find_in(*l, name);
  return match.empty() ? Probe::missing : Probe::found;
}

// --- Putting a host path together ---------------------------------------------

void join(std::string& path, std::string_view component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(component);
}

// The next component of `rest`, separators before it skipped; empty at the end.
std::string_view next_component(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_separator(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  std::string_view component = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return component;
}

// A DOS name taken apart: where it starts and the components that follow.
struct Parsed {
  bool rooted = false;     // starts at the host's root
  std::string_view drive;  // "X:" as written, or empty
  std::string_view rest;   // the components, separators and all
};

Parsed parse(std::string_view name) {
  Parsed p;
  if (has_drive_prefix(name)) {
    // "C:\X" and "C:X" alike are under the drive's entry: there is no
    // current directory per drive here.
    p.drive = name.substr(0, 2);
    p.rest = name.substr(2);
  } else {
    p.rooted = is_separator(name[0]);
    p.rest = name;
  }
  return p;
}

// The name exactly as written, separators made the host's.
std::string literal_path(const Parsed& p) {
  std::string path = p.rooted ? "/" : "";
  if (!p.drive.empty()) path.append(p.drive);
  std::string_view rest = p.rest;
  for (std::string_view c = next_component(rest); !c.empty(); c = next_component(rest)) join(path, c);
  return path;
}

// A walk down a name that does not exist as written: the host path so far,
// and the host's record of it when a stat just found it.
struct Walk {
  std::string path;
  struct stat dir;
  bool have_dir = false;
  bool lost = false;       // a component matched nothing
  bool as_written = true;  // every component so far is spelled as written
};

// Looks for the walk's path exactly as it stands; when found, `w.dir` holds
// what the stat said (a failed stat may leave its record spoilt, and `w.dir`
// still describes the directory a search would list).
Probe stat_walk(Walk& w) {
  struct stat st;
  if (sys::stat(w.path.c_str(), &st) != 0) return missing_or_failed();
  w.dir = st;
  w.have_dir = true;
  return Probe::found;
}

// Adds one component to the walk's path, spelled as the host has it. Once a
// component is missing (`lost`), the rest are kept as written: nothing below a
// missing directory exists, and a file created there takes the name as given.
// `known_missing` says this very path was already looked for.
bool resolve(Walk& w, std::string_view component, bool known_missing) {
  std::size_t mark = w.path.size();
  join(w.path, component);
  if (w.lost) return true;
  // Below a directory a search just found, a stat of the component would be
  // one more than the directory's stat for its listing, and the listing tells
  // as well whether the component is there as written ("." and ".." aside:
  // no listing holds them).
  bool listing_tells = !known_missing && !w.have_dir && component != "." && component != "..";
  if (!known_missing && !listing_tells) {
    Probe exact = stat_walk(w);
    if (exact == Probe::found) return true;
    if (exact == Probe::failed) return false;
  }
  w.path.resize(mark);
  std::string_view match;
  Probe blind = search(w.path.empty() ? "." : w.path.c_str(), w.have_dir ? &w.dir : nullptr, component, match);
  w.have_dir = false;
  if (blind == Probe::failed) {
    if (!listing_tells) return false;
    // A directory that cannot be listed may still let a name spelled as the
    // host has it through.
    join(w.path, component);
    return stat_walk(w) == Probe::found;
  }
  if (blind == Probe::missing) {
    w.lost = true;
    match = component;
  }
  if (match != component) w.as_written = false;
  join(w.path, match);
  return true;
}

// How much of `literal`, a name just found missing as written, does exist as
// written: the longest directory part the host finds, looked for from the
// deepest up. A BBS's directories are mostly spelled right and only the last
// names in another case, so the walk starts where they end. `w.dir` gets the
// stat that found it.
bool existing_prefix(std::string& literal, std::size_t floor, Walk& w, std::size_t& length) {
  length = literal.size();
  while (true) {
    std::size_t cut = length == 0 ? std::string::npos : literal.rfind('/', length - 1);
    if (cut == std::string::npos || cut < floor) {
      length = floor;
      return true;
    }
    // The prefix is looked up in place, cut off where its separator stands.
    literal[cut] = '\0';
    int found = sys::stat(literal.c_str(), &w.dir);
    literal[cut] = '/';
    length = cut;
    if (found == 0) {
      w.have_dir = true;
      return true;
    }
    if (missing_or_failed() == Probe::failed) return false;
  }
}

// Walks the name one component at a time below the part that exists as
// written, for when the whole does not. Every longer path spelled as written
// was just found missing, so while the walk keeps to the written spelling a
// component needs no stat of its own.
bool resolve_all(const Parsed& p, std::string& out) {
  std::string literal;
  literal.swap(out);
  Walk w;
  std::size_t length = 0;
  if (!existing_prefix(literal, p.rooted ? 1 : 0, w, length)) return false;
  w.path.assign(literal, 0, length);
  std::string_view rest = std::string_view(literal).substr(length);
  std::string_view c = next_component(rest);
  // Without its entry in the current directory, the drive does not exist.
  if (!p.drive.empty() && length == 0) {
    if (!resolve(w, c, true) || w.lost) return false;
    c = next_component(rest);
  }
  for (; !c.empty(); c = next_component(rest))
    if (!resolve(w, c, w.as_written)) return false;
  out.swap(w.path);
  return true;
}

// host_path, and the host's record of what the path reaches when it was
// found as written (`st` is then filled by the very stat that found it, so
// asking after a file's identity costs one stat, not two).
bool locate(std::string_view dos_name, std::string& out, struct stat& st, bool& have_stat) {
  have_stat = false;
  // A host path ends at its first zero byte, so such a name would reach another file.
  if (dos_name.empty() || dos_name.find('\0') != std::string_view::npos) return false;
  Parsed p = parse(dos_name);
  out = literal_path(p);
  // Most names are spelled as the host has them: one stat settles those.
  if (sys::stat(out.c_str(), &st) == 0) {
    have_stat = true;
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR) return false;
  return resolve_all(p, out);
}

}  // namespace

bool stays_below(std::string_view dos_name) {
  if (dos_name.empty()) return false;
  Parsed p = parse(dos_name);
  if (p.rooted || !p.drive.empty()) return false;
  std::string_view rest = p.rest;
  for (std::string_view c = next_component(rest); !c.empty(); c = next_component(rest))
    if (c == "..") return false;
  return true;
}

bool host_path(std::string_view dos_name, std::string& out) {
  struct stat st;
  bool have_stat;
  return locate(dos_name, out, st, have_stat);
}

FileId file_id(std::string_view dos_name) {
  FileId id;
  std::string path;
  struct stat st;
  bool have_stat;
  if (!locate(dos_name, path, st, have_stat)) return id;
  if (!have_stat && sys::stat(path.c_str(), &st) != 0) return id;
  id.device = static_cast<unsigned long long>(st.st_dev);
  id.inode = static_cast<unsigned long long>(st.st_ino);
  id.valid = true;
  return id;
}

bool remove(std::string_view dos_name) {
  std::string path;
  struct stat st;
  if (!host_path(dos_name, path) || sys::stat(path.c_str(), &st) != 0) return false;
  if (is_read_only(st)) return false;
  return sys::unlink(path.c_str()) == 0;
}

bool rename(std::string_view from_dos_name, std::string_view to_dos_name) {
  std::string from, to;
  if (!host_path(from_dos_name, from) || !host_path(to_dos_name, to)) return false;
  return sys::rename(from.c_str(), to.c_str()) == 0;
}

bool names_in_small_letters(const std::string& host_dir, std::string_view except) {
  const char* dir = host_dir.empty() ? "." : host_dir.c_str();
  struct stat st;
  if (sys::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const Listing* l = nullptr;
  if (listing_for(dir, st, l) != Probe::found) return false;
  bool any = false;
  for (const Entry& e : l->entries) {
    std::string_view name = name_of(*l, e);
    if (name == except) continue;
    if (has_capital(name)) return false;
    any = true;
  }
  return any;
}

bool stands_out_in_case(const std::string& host_path) {
  std::size_t slash = host_path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(host_path).substr(base);
  return has_capital(name) && names_in_small_letters(host_path.substr(0, base), name);
}

bool take_mailbox_case(std::string& host_path) {
  struct stat st;
  if (sys::lstat(host_path.c_str(), &st) == 0 || errno != ENOENT) return false;
  std::size_t slash = host_path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (!names_in_small_letters(host_path.substr(0, base))) return false;
  for (std::size_t i = base; i < host_path.size(); ++i) host_path[i] = to_lower(host_path[i]);
  return true;
}

}  // namespace dos
