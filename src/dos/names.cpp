#include "dos/names.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dos/chars.h"
#include "dos/name_caches.h"
#include "dos/sys.h"

namespace dos {
namespace {

using namespace name_caches;

// Capitals come before small letters in byte order, so where a name is not
// there as written, the entry spelled as it is in capitals is the one the
// search would pick, if there is one. Two looks tell it without listing the
// directory: none spelled as written (not even a link whose target is gone),
// and one in capitals. Anything else leaves the answer to the listing.
bool found_in_capitals(const char* dir, std::string_view name, std::string_view& match) {
  const std::string_view capitals = in_capitals(name);
  if (capitals == name || !missing_as_written(dir, name)) return false;
  std::string path = dir;
  path += '/';
  path.append(capitals);
  struct stat st;
  if (sys::stat(path.c_str(), &st) != 0) return false;
  match = capitals;
  return true;
}

// Searches directory `dir` for `name` without regard to case. `known` is the
// stat that just found `dir` on the way, if any: a second one would tell the
// listing's freshness no better; `st` gets the record the search went by. On
// found, `match` holds the entry's own spelling until the next search. A large directory that has no listing kept
// is not listed for a name that is there in capitals.
Probe search(const char* dir, const struct stat* known, std::string_view name, std::string_view& match,
             struct stat& st) {
  if (known != nullptr) {
    st = *known;
  } else if (sys::stat(dir, &st) != 0) {
    return missing_or_failed();
  }
  if (!S_ISDIR(st.st_mode)) return Probe::missing;
  if (st.st_size > large_directory_bytes && !listing_kept(st) && may_ask_again(st) &&
      found_in_capitals(dir, name, match))
    return Probe::found;
  const Listing* l = nullptr;
  Probe listed = listing_for(dir, st, l);
  if (listed != Probe::found) return listed;
  match = find_in(*l, name);
  return match.empty() ? Probe::missing : Probe::found;
}

// --- Putting a host path together ---------------------------------------------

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
  // The directory the last component was searched in, when it was.
  struct stat searched;
  bool last_searched = false;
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
  w.last_searched = false;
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
  Probe blind =
      search(w.path.empty() ? "." : w.path.c_str(), w.have_dir ? &w.dir : nullptr, component, match, w.searched);
  w.have_dir = false;
  w.last_searched = blind == Probe::found;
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
// stat that found it. `walked_up` says that the walk went up past a directory
// missing as written, which the memo may keep.
bool existing_prefix(std::string& literal, std::size_t floor, Walk& w, std::size_t& length, bool& walked_up) {
  walked_up = false;
  bool failed = false;
  if (recall_walk(literal, w.dir, length, failed)) {
    w.have_dir = true;
    return true;
  }
  if (failed) return false;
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
    walked_up = length != literal.size();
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
  bool walked_up = false;
  if (!existing_prefix(literal, p.rooted ? 1 : 0, w, length, walked_up)) return false;
  const struct stat found = w.dir;
  const bool found_dir = w.have_dir;
  w.path.assign(literal, 0, length);
  std::string_view rest = std::string_view(literal).substr(length);
  std::string_view c = next_component(rest);
  // Without its entry in the current directory, the drive does not exist.
  if (!p.drive.empty() && length == 0) {
    if (!resolve(w, c, true) || w.lost) return false;
    c = next_component(rest);
  }
  const std::size_t below = w.path.size();
  for (; !c.empty(); c = next_component(rest))
    if (!resolve(w, c, w.as_written)) return false;
  // The component below the part found was missing as written; where its
  // directory's listing holds no entry spelled so (a link whose target is
  // gone would be one), only a change to that directory can make it appear.
  std::string_view resolved = std::string_view(w.path).substr(below),
                   written = std::string_view(literal).substr(length);
  if (walked_up && found_dir && next_component(resolved) != next_component(written))
    remember_walk(literal, length, found);
  if (w.last_searched) remember_spelling(directory_part(literal), directory_part(w.path), w.searched);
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

// What the host records of the file a DOS name reaches, links followed: in
// the one stat that finds a name spelled as the host has it.
bool stat_of(std::string_view dos_name, struct stat& st) {
  std::string path;
  bool have_stat;
  if (!locate(dos_name, path, st, have_stat)) return false;
  return have_stat || sys::stat(path.c_str(), &st) == 0;
}

}  // namespace

FileId id_of(const struct stat& st) {
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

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

bool path_as_written(std::string_view dos_name, std::string& out) {
  if (dos_name.empty() || dos_name.find('\0') != std::string_view::npos) return false;
  out = literal_path(parse(dos_name));
  return true;
}

bool host_path_missing_as_written(std::string_view dos_name, std::string& out) {
  if (!path_as_written(dos_name, out)) return false;
  return resolve_all(parse(dos_name), out);
}

FileVersion file_version(std::string_view dos_name) {
  FileVersion v;
  struct stat st;
  if (!stat_of(dos_name, st)) return v;
  v.id = id_of(st);
  v.regular = S_ISREG(st.st_mode);
  v.directory = S_ISDIR(st.st_mode);
  v.size = static_cast<long long>(st.st_size);
  v.modified = nanoseconds(st.st_mtim);
  v.changed = nanoseconds(st.st_ctim);
  v.settled = !read_too_soon(st.st_mtim);
  return v;
}

FileId file_id(std::string_view dos_name) {
  struct stat st;
  return stat_of(dos_name, st) ? id_of(st) : FileId{};
}

bool for_each_name(std::string_view dos_name, std::string_view start,
                   const std::function<void(const std::string& dir, std::string_view name)>& visit) {
  std::string path;
  struct stat st;
  bool have_stat;
  if (!locate(dos_name, path, st, have_stat)) return false;
  if (!have_stat && sys::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  const Listing* l = nullptr;
  if (listing_for(path.c_str(), st, l) != Probe::found) return false;
  // Names that begin with `start` stand together in the listing's order,
  // which the heads settle but for names that share theirs with `start`.
  const std::uint64_t head = head_of(start);
  auto at =
      std::lower_bound(l->entries.begin(), l->entries.end(), start, [l, head](const Entry& e, std::string_view s) {
        return e.head != head ? e.head < head : compare_ignoring_case(name_of(*l, e), s) < 0;
      });
  for (; at != l->entries.end(); ++at) {
    std::string_view name = name_of(*l, *at);
    if (name.size() < start.size() || !same_ignoring_case(name.substr(0, start.size()), start)) break;
    visit(path, name);
  }
  return true;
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

}  // namespace dos
