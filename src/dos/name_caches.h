// The name resolver's caches (names.cpp), in one place, each with its one
// rule: what it keeps, what it is used for, and what drops it. Nothing kept
// may hide a change: each is checked against, or dropped by, its directory's
// identity and time stamps, and what was read within a tick of a change
// (read_too_soon) is not kept.
//
// - The listings (listing_for): a directory's entries sorted without regard
//   to case, for the case-blind search and the listings. Used while a stat
//   of the directory shows the same device, inode, modification time and
//   change time; read again otherwise, and at its next use when it was read
//   within a tick of the directory's last change.
// - The asks (may_ask_again): how many names a large directory without a
//   listing kept was asked for in capitals. Past a quarter of its entries it
//   is listed instead; it counts no change, only the cost.
// - The walks (recall_walk, remember_walk): for the directory part of a name
//   missing as written, how much of it exists as written. Used while one
//   stat of that longest part shows the same directory (identity and both
//   times); dropped at the first that does not; kept only of a directory that
//   had been quiet a while.
// - The spellings (remember_spelling, remembered_spelling in names.h): the
//   host's spelling of a directory part as written, where the search just
//   found a name to read. Used without a look, for a second only
//   (spelling_trust_ms), only once the name as written was found missing, and
//   with the last component as a listing kept (read of a quiet directory)
//   spells it: a guess the open checks.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace dos::name_caches {

// What looking for a name on the host found. A host failure (an I/O error, a
// loop of links, a name too long) is not a missing name: the DOS name then
// cannot be reached at all, rather than being taken as one to create.
enum class Probe { found, missing, failed };

// What the host's failure to find or list something, just met, says.
inline Probe missing_or_failed() { return (errno == ENOENT || errno == ENOTDIR) ? Probe::missing : Probe::failed; }

// ---- The listings ----------------------------------------------------------------

struct Entry {
  std::uint32_t offset = 0;  // into Listing::names
  std::uint32_t length = 0;
  // The name's first eight characters upper-cased, the first the most
  // significant: comparing these settles most comparisons of a large
  // directory's sort without a walk along two names.
  std::uint64_t head = 0;
};

std::uint64_t head_of(std::string_view name);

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

inline std::string_view name_of(const Listing& l, const Entry& e) {
  return std::string_view(l.names).substr(e.offset, e.length);
}

inline long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Whether a directory last changed at `mtime` changed too recently for what
// was read of it to be kept.
bool read_too_soon(const timespec& mtime);

// The listing of the directory `st` describes, read afresh when the directory
// changed; `found` is set only when the probe found it.
Probe listing_for(const char* dir, const struct stat& st, const Listing*& found);

// The entry of `l` equal to `name` without regard to case: the one spelled
// exactly so if there is one, else the first in byte order. Empty when none.
std::string_view find_in(const Listing& l, std::string_view name);

// Whether the listing kept of the directory `st` describes is still good.
bool listing_kept(const struct stat& st);

// ---- The asks --------------------------------------------------------------------

bool may_ask_again(const struct stat& st);

// The name in capitals, kept until the next call.
std::string_view in_capitals(std::string_view name);

// True when directory `path` has no entry spelled `name`, not even a link
// whose target is gone.
bool missing_as_written(std::string path, std::string_view name);

// ---- The walks -------------------------------------------------------------------

bool recall_walk(const std::string& literal, struct stat& dir, std::size_t& length, bool& failed);
void remember_walk(const std::string& literal, std::size_t length, const struct stat& st);

// ---- The spellings ---------------------------------------------------------------

void remember_spelling(std::string_view written, std::string_view resolved, const struct stat& st);

// ---- Host paths, as the resolver and the memos put them together -----------------

// The directory part of a host path: up to its last separator; empty when it has none.
inline std::string_view directory_part(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

inline void join(std::string& path, std::string_view component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(component);
}

}  // namespace dos::name_caches
