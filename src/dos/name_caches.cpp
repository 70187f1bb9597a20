#include "dos/name_caches.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace dos::name_caches {

// --- The case-blind index of a directory -------------------------------------
//
// A run may look up thousands of names the BBS spelled in another case in one
// directory of thousands of files, so a directory's listing is read once,
// sorted without regard to case, and kept for as long as the directory shows
// the same inode and modification time. The change time is compared too: a
// copy tool that puts a directory back with its old modification time, in an
// inode the file system handed out again, still gives it a new change time.

std::uint64_t head_of(std::string_view name) {
  std::uint64_t head = 0;
  if (name.size() >= sizeof head) {
    std::memcpy(&head, name.data(), sizeof head);
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
  } else {
    for (std::size_t i = 0; i < sizeof head; ++i)
      head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  // All eight upper-cased at once: a byte from 'a' to 'z' (its top bit
  // clear, its low seven bits 0x61 at least and under 0x7B) loses 0x20.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, tops = 0x80 * ones;
  const std::uint64_t low = head & ~tops;
  const std::uint64_t small = ((low + (0x80 - 'a') * ones) & ~(low + (0x80 - 'z' - 1) * ones)) & ~head & tops;
  return head - (small >> 2);
}

constexpr std::size_t cached_directories = 8;
Listing cache[cached_directories];
unsigned long long use_clock = 0;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Time stamps come from the kernel's tick clock, and some file systems keep
// whole (or even) seconds only, so a change made within that span after a
// listing was read may leave the modification time as it was. A listing is
// trusted only once the directory has been quiet for longer than that span.
bool read_too_soon(const timespec& mtime) {
  const timespec now = sys::wall_clock();
  long long margin = sys::quiet_span(mtime.tv_nsec == 0 ? 3'000'000'000LL : 50'000'000LL);
  return nanoseconds(mtime) + margin >= nanoseconds(now);
}

// The order of a listing: by head, then by name without regard to case, then
// by bytes (the heads agree with the names' order without regard to case).
bool before(const Listing& l, const Entry& a, const Entry& b) {
  if (a.head != b.head) return a.head < b.head;
  std::string_view x = name_of(l, a), y = name_of(l, b);
  int c = compare_ignoring_case(x, y);
  return c != 0 ? c < 0 : x < y;
}

// Puts a listing's entries in its order. The heads settle almost every pair,
// so the entries are first put in the order of their heads by a radix sort:
// eleven bits at a time from the last, each pass keeping the order of the one
// before, and none for the bits that are the same in every head (`varying`
// has those that are not). Only the runs of equal heads are then sorted by
// their whole names. A large directory thus costs a few passes over its
// entries, not a comparison sort of them.
void sort_entries(Listing& l, std::uint64_t varying) {
  std::vector<Entry>& entries = l.entries;
  const std::size_t n = entries.size();
  auto by_name = [&l](const Entry& a, const Entry& b) { return before(l, a, b); };
  if (n < 256) {
    std::sort(entries.begin(), entries.end(), by_name);
    return;
  }
  constexpr unsigned width = 11;
  constexpr std::size_t values = std::size_t{1} << width;
  std::vector<unsigned> shifts;
  for (unsigned shift = 0; shift < 64; shift += width)
    if (((varying >> shift) & (values - 1)) != 0) shifts.push_back(shift);
  if (!shifts.empty()) {
    std::vector<Entry> spare(n);
    Entry* from = entries.data();
    Entry* to = spare.data();
    std::vector<std::size_t> at(values);
    for (unsigned shift : shifts) {
      std::fill(at.begin(), at.end(), 0);
      for (std::size_t i = 0; i < n; ++i) ++at[(from[i].head >> shift) & (values - 1)];
      std::size_t sum = 0;
      for (std::size_t& a : at) sum += std::exchange(a, sum);
      for (std::size_t i = 0; i < n; ++i) to[at[(from[i].head >> shift) & (values - 1)]++] = from[i];
      std::swap(from, to);
    }
    if (from != entries.data()) entries.swap(spare);
  }
  for (auto run = entries.begin(); run != entries.end();) {
    auto end = run + 1;
    while (end != entries.end() && end->head == run->head) ++end;
    if (end - run > 1) std::sort(run, end, by_name);
    run = end;
  }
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
  // Room for as many entries as the directory's record could hold (some
  // file systems give a dozen bytes to the shortest entry), so that a large
  // directory is not copied again and again as its listing grows; what is
  // never filled is never touched, and takes no memory. A record that says
  // more than a few megabytes (a directory that once held far more) only
  // gets that much.
  if (st.st_size > 0) {
    const auto bytes = static_cast<std::size_t>(std::min<off_t>(st.st_size, off_t{8} << 20));
    l.entries.reserve(bytes / 12);
    l.names.reserve(bytes);
  }
  std::uint64_t all = 0, common = ~std::uint64_t{0};
  const dirent* e;
  while ((e = sys::read_directory(d)) != nullptr) {
    std::string_view name(e->d_name);
    // The directory itself and its parent are never what a search finds.
    if (name == "." || name == "..") continue;
    const std::uint64_t head = head_of(name);
    all |= head;
    common &= head;
    l.entries.push_back({static_cast<std::uint32_t>(l.names.size()), static_cast<std::uint32_t>(name.size()), head});
    l.names.append(name);
  }
  bool whole = errno == 0;
  if (sys::close_directory(d) != 0) whole = false;
  if (!whole) {
    l.names.clear();
    l.entries.clear();
    return Probe::failed;
  }
  sort_entries(l, all ^ common);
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
  // The entries are in the order of their heads first, so the heads settle
  // nearly every step of the search.
  const std::uint64_t head = head_of(name);
  auto at = std::lower_bound(l.entries.begin(), l.entries.end(), name, [&l, head](const Entry& e, std::string_view n) {
    if (e.head != head) return e.head < head;
    return compare_ignoring_case(name_of(l, e), n) < 0;
  });
  std::string_view first;
  for (auto it = at; it != l.entries.end() && it->head == head && compare_ignoring_case(name_of(l, *it), name) == 0;
       ++it) {
    if (name_of(l, *it) == name) return name;
    if (first.empty()) first = name_of(l, *it);
  }
  return first;
}

// The listing kept of the directory `st` describes, if it is still good.
bool listing_kept(const struct stat& st) {
  for (const Listing& l : cache)
    if (l.used && l.device == st.st_dev && l.inode == st.st_ino)
      return !l.racy && same_time(l.mtime, st.st_mtim) && same_time(l.changed, st.st_ctim);
  return false;
}

// Asking costs two looks a name, listing about one look for every few dozen
// entries, once: a directory asked for more names than a quarter of its
// entries (its record holds some thirty bytes an entry) is listed instead.
struct Asked {
  dev_t device = 0;
  ino_t inode = 0;
  off_t times = 0;
};
Asked asked_of[cached_directories];
std::size_t next_asked = 0;

bool may_ask_again(const struct stat& st) {
  Asked* slot = nullptr;
  for (Asked& a : asked_of)
    if (a.times > 0 && a.device == st.st_dev && a.inode == st.st_ino) slot = &a;
  if (slot == nullptr) {
    slot = &asked_of[next_asked++ % cached_directories];
    *slot = Asked{st.st_dev, st.st_ino, 0};
  }
  return ++slot->times <= st.st_size / 128;
}

std::string capitals;

std::string_view in_capitals(std::string_view name) {
  capitals.assign(name);
  for (char& c : capitals) c = to_upper(c);
  return capitals;
}

bool missing_as_written(std::string path, std::string_view name) {
  path += '/';
  path.append(name);
  struct stat st;
  return sys::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// --- The memo of directories found missing as written -----------------------
//
// A BBS asks for many names below the same directory spelled in another case
// (all\f1.txt, all\f2.txt, ... where the host has FILES/ALL). Finding the part
// of such a name that exists as written goes up from its deepest directory one
// stat at a time, the same stats for every name. The memo keeps, for the
// directory part of a name just walked, how much of it exists as written and
// the record of that directory then. One stat of that directory at the next
// look tells whether the memo still holds: a name created, removed or renamed
// in it changes its modification time, another directory put in its place has
// another inode or change time, so a directory that appears below it as
// written is never hidden. A record made too soon after the directory last
// changed is not kept at all, for the same reason as a listing (above).

// The entry of a memo kept under `key` (its `name` member), else an unused
// one, else the one used longest ago: the entry a new memo goes into.
template <class Memo, std::size_t n>
Memo& slot_for(Memo (&memos)[n], std::string Memo::*name, std::string_view key) {
  Memo* slot = &memos[0];
  for (Memo& m : memos) {
    if (m.*name == key) return m;
    if ((m.*name).empty() || (!(slot->*name).empty() && m.last_use < slot->last_use)) slot = &m;
  }
  return *slot;
}

struct Walked {
  std::string directory;     // the directory part of a name as written, host separators
  std::size_t existing = 0;  // how much of it exists as written
  dev_t device = 0;
  ino_t inode = 0;
  timespec mtime{};
  timespec changed{};
  unsigned long long last_use = 0;
};

constexpr std::size_t remembered_walks = 16;
Walked walked[remembered_walks];

bool same_directory(const Walked& m, const struct stat& st) {
  return m.device == st.st_dev && m.inode == st.st_ino && same_time(m.mtime, st.st_mtim) &&
         same_time(m.changed, st.st_ctim);
}

// The memo's word on `literal`, a name just found missing as written: true
// when it knows how much of the name's directory part exists as written and
// one stat of that part shows it unchanged (`dir` then holds that stat).
// `failed` is set when the host could not tell.
bool recall_walk(const std::string& literal, struct stat& dir, std::size_t& length, bool& failed) {
  failed = false;
  std::string_view directory = directory_part(literal);
  for (Walked& m : walked) {
    if (m.directory.empty() || m.directory != directory) continue;
    struct stat st;
    const std::string existing = literal.substr(0, m.existing);
    if (sys::stat(existing.c_str(), &st) != 0) {
      failed = missing_or_failed() == Probe::failed;
      m.directory.clear();
      return false;
    }
    if (!S_ISDIR(st.st_mode) || !same_directory(m, st)) {
      m.directory.clear();
      return false;
    }
    m.last_use = ++use_clock;
    dir = st;
    length = m.existing;
    return true;
  }
  return false;
}

// Keeps what a walk up `literal` found: the first `length` characters exist
// as written, as `st` describes them, and nothing longer of its directory part
// does. Only a directory that has been quiet a while is kept.
void remember_walk(const std::string& literal, std::size_t length, const struct stat& st) {
  std::string_view directory = directory_part(literal);
  if (length == 0 || length >= directory.size() || read_too_soon(st.st_mtim)) return;
  Walked* slot = &slot_for(walked, &Walked::directory, directory);
  slot->directory.assign(directory);
  slot->existing = length;
  slot->device = st.st_dev;
  slot->inode = st.st_ino;
  slot->mtime = st.st_mtim;
  slot->changed = st.st_ctim;
  slot->last_use = ++use_clock;
}

// --- The memo of spellings, for names to read ---------------------------------
//
// A run reads thousands of files below the same few directories, spelled by
// the BBS in another case than the host's (all\f1.txt, lnk\f2.txt, ... where
// the host has FILES/ALL/F1.TXT). Once the search above has found a name with
// every look its rules ask for, the memo keeps the directory part as written,
// the host's spelling of it and which directory that was. The next name to
// read below the same directory part, once the open of the name as written
// found nothing, is opened at once under the memo's spelling, its last
// component as the listing kept of that directory spells it: a guess that
// the open itself checks. A name spelled exactly as asked for is thus never
// passed over for the memo's. A guess that opens nothing (the directory
// renamed or replaced, the file gone) is followed by the whole search, so the
// memo never makes a file missing, and a file the listing does not hold yet
// is not guessed at. What a guess can miss is a better spelling of a name not
// spelled exactly, made since it was read (one earlier in byte order beside
// the one found, or the last component as written below a directory spelled
// otherwise): a memo is used only for a short span after the looks that made
// it, and only a listing read of a directory that had been quiet for a while
// is guessed from.

struct Spelling {
  std::string written;   // a directory part as written, host separators
  std::string resolved;  // the host's spelling of it
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;  // of the directory's record: whether it is large (see search)
  sys::Deadline trusted_until;
  unsigned long long last_use = 0;
};

constexpr std::size_t remembered_spellings = 32;
Spelling spellings[remembered_spellings];

// How long a memo of a spelling is used without a look, in milliseconds. The
// fault build's sweeps lengthen it as they lengthen the quiet span, so that a
// run performs the same operations however slowly it goes.
int spelling_trust_ms() {
  return static_cast<int>(std::min(sys::quiet_span(1'000'000'000LL) / 1'000'000LL, 24LL * 3600 * 1000));
}

// Keeps the host's spelling `resolved` of the directory part `written`, whose
// names were just searched in the directory `st` describes.
void remember_spelling(std::string_view written, std::string_view resolved, const struct stat& st) {
  if (written.empty()) return;
  Spelling* slot = &slot_for(spellings, &Spelling::written, written);
  slot->written.assign(written);
  slot->resolved.assign(resolved);
  slot->device = st.st_dev;
  slot->inode = st.st_ino;
  slot->size = st.st_size;
  slot->trusted_until = sys::deadline_in(spelling_trust_ms());
  slot->last_use = ++use_clock;
}

// The listing kept of the directory (device, inode), if it was read of a
// directory that had been quiet a while; no look at the host.
const Listing* kept_listing(dev_t device, ino_t inode) {
  for (const Listing& l : cache)
    if (l.used && l.device == device && l.inode == inode) return l.racy ? nullptr : &l;
  return nullptr;
}

}  // namespace dos::name_caches

namespace dos {

using namespace name_caches;

bool remembered_spelling(const std::string& written, std::string& out) {
  std::string_view directory = directory_part(written);
  if (directory.empty()) return false;
  for (Spelling& m : spellings) {
    if (m.written != directory) continue;
    if (sys::passed(m.trusted_until)) {
      m.written.clear();
      return false;
    }
    const std::string_view name = std::string_view(written).substr(directory.size() + 1);
    std::string_view match;
    if (const Listing* l = kept_listing(m.device, m.inode)) {
      match = find_in(*l, name);
      if (match.empty()) return false;
    } else {
      // Without a listing kept the directory is asked, as the search asks a
      // large one: the name as written wins, else capitals come first.
      struct stat asked = {};
      asked.st_dev = m.device;
      asked.st_ino = m.inode;
      asked.st_size = m.size;
      match = in_capitals(name);
      if (match != name && (!may_ask_again(asked) || !missing_as_written(m.resolved, name))) return false;
    }
    m.last_use = ++use_clock;
    out.assign(m.resolved);
    join(out, match);
    return out != written;
  }
  return false;
}

void forget_spellings() {
  for (Spelling& m : spellings) m.written.clear();
}

void forget_kept_names() {
  for (Listing& l : cache) l = Listing{};
  for (Asked& a : asked_of) a = Asked{};
  next_asked = 0;
  for (Walked& m : walked) m = Walked{};
  for (Spelling& m : spellings) m = Spelling{};
  use_clock = 0;
}

}  // namespace dos
