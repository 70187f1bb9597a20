#include "queue/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "queue/raw_files.h"
#include "queue/spool_file.h"
#include "queue/states.h"

namespace queue {
namespace {

// Removes a name the run left. One that is no regular file was planted and
// is left alone; one that cannot be looked at is removed all the same (or
// its removal fails): it is never taken to be gone.
bool drop_own(const std::string& path) {
  struct stat st;
  if (dos::sys::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  return dos::sys::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A file that goes back into the spool, and the names its put-back uses: a
// newer spool met on the way is moved to `newer` first; the two are written
// joined under `joining`, renamed `joined` once whole, then renamed over the
// first.
struct Held {
  const SpoolPlace& place;
  std::string file, newer, joining, joined;
};

Held held(const SpoolPlace& place, const std::string& file) {
  return {place, file, file + std::string(suffix::newer), file + std::string(suffix::joining),
          file + std::string(suffix::joined)};
}

bool keep_newer_open(const Held& h);

// A joined file that is whole replaces the older part, and the newer part
// goes; one still being written is dropped, its parts are still there. The
// newer part was the BBS's spool: where a writer may still hold it, its
// inode is kept (as the take-over keeps a set-aside spool) rather than
// unlinked under the writer, and a later run folds in what it gains.
bool finish_join(const Held& h) {
  if (exists(h.joined)) {
    if (exists(h.newer) && !keep_newer_open(h)) return false;
    if (dos::sys::rename(h.joined.c_str(), h.file.c_str()) != 0) return false;
    return sync_directory_of(h.file);
  }
  if (exists(h.joining)) dos::sys::unlink(h.joining.c_str());
  return true;
}

// Writes the older part and then the newer one as one file, on the disk
// before it takes the joined name. It becomes the spool: it gets the rights
// of the newer spool it replaces, or is not made at all.
bool join(const Held& h) {
  struct stat was;
  if (dos::sys::stat(h.newer.c_str(), &was) != 0) return false;
  int out = dos::sys::open(h.joining.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (out < 0) return false;
  if (!give_rights(out, was)) {
    const int refused = errno;
    dos::sys::close(out);
    dos::sys::unlink(h.joining.c_str());
    errno = refused;
    return false;
  }
  bool ok = append_bytes(h.file, 0, -1, out) && append_bytes(h.newer, 0, -1, out) && dos::sys::sync(out) == 0;
  if (dos::sys::close(out) != 0) ok = false;
  return ok && dos::sys::rename(h.joining.c_str(), h.joined.c_str()) == 0 && sync_directory_of(h.joined);
}

bool keep_open_aside_as(const SpoolPlace& place, const std::string& file, long long taken);

// `aside` is set when the file is the set-aside spool itself, which a BBS
// that opened the spool before the move may still write to: then that inode
// is never replaced by a joined copy while anyone may hold it; it is kept
// instead, and the fold puts back what it holds and gains later.
bool put_back_file(const Held& h, const std::string& spool, const SpoolPlace* aside = nullptr) {
  if (!finish_join(h)) return false;
  // Each round either puts the file back or joins one newer spool to it; a
  // BBS that keeps making new spools faster than that is not waited for.
  for (int round = 0; round < 100; ++round) {
    // A newer spool already aside (a put-back stopped half way) is joined
    // first, never replaced: its requests may be in no other file.
    if (!exists(h.newer)) {
      // Renamed back, the set-aside inode is the spool again: a late append
      // still lands where the next run reads it.
      if (dos::sys::rename_noreplace(h.file.c_str(), spool.c_str()) == 0) return sync_directory_of(spool);
      if (errno != EEXIST) return false;
      // Behind a newer spool the set-aside inode is kept, never joined and
      // unlinked: a lease asked now cannot tell of an open that completes
      // later, and the fold puts its bytes back all the same.
      if (aside != nullptr) return keep_open_aside_as(*aside, h.file, 0);
      // The BBS has started a new spool since: take it aside too and let
      // its writers finish.
      if (dos::sys::rename_noreplace(spool.c_str(), h.newer.c_str()) != 0) continue;
    } else if (aside != nullptr) {
      // The newer spool goes back where it was, and the set-aside one is kept.
      if (dos::sys::rename_noreplace(h.newer.c_str(), spool.c_str()) == 0)
        return sync_directory_of(spool) && keep_open_aside_as(*aside, h.file, 0);
      if (errno != EEXIST) return false;
    }
    dos::TextFile newer;
    if (newer.open(h.newer, dos::Mode::read)) newer.wait_until_sole_opener(dos::sys::writer_wait(writer_wait_ms));
    newer.close();
    if (!join(h)) {
      // The old file is kept rather than replaced by one the BBS could not
      // append to: the newer spool goes back, the held file waits.
      const int why = errno;
      if (why == EPERM && dos::sys::rename_noreplace(h.newer.c_str(), spool.c_str()) == 0) sync_directory_of(spool);
      errno = why;
      return false;
    }
    if (!finish_join(h)) return false;
  }
  return false;
}

// ---- Set-aside spools that may still be written to ---------------------------
//
// "SPOOL (open I N)" is a kept set-aside spool: inode I, of which the first N
// bytes were taken over. Its bytes [N, S) go back into the spool as
// "SPOOL (open I N) (to S)", written whole under that name with " (new)"
// behind it first; only once that file is on the disk is the kept file
// renamed "SPOOL (open I S)". A run that finds the "(to S)" file finishes
// that rename and the put-back, so a stop at any moment neither loses nor
// repeats a byte.
// A kept spool that the host cannot tell is still open, and that has not
// changed for this long, gains nothing more: no BBS writes one message
// through an open that long.
constexpr std::time_t open_aside_idle_seconds = 60 * 60;

std::string open_name(const SpoolPlace& place, unsigned long long inode, long long taken) {
  return place.spool + std::string(suffix::open_head) + std::to_string(inode) + " " + std::to_string(taken) + ")";
}

std::string late_name(const std::string& open, long long to) {
  return open + std::string(suffix::to_head) + std::to_string(to) + ")";
}

// Reads a decimal number at the start of `text`, up to `end`; false when
// there is none or `end` does not follow it.
bool take_number(std::string_view& text, char end, unsigned long long& n) {
  std::size_t i = 0;
  n = 0;
  while (i < text.size() && i < 19 && text[i] >= '0' && text[i] <= '9')
    n = n * 10 + static_cast<unsigned>(text[i++] - '0');
  if (i == 0 || i >= text.size() || text[i] != end) return false;
  text.remove_prefix(i + 1);
  return true;
}

struct Kept {
  unsigned long long inode = 0, taken = 0;
  bool late = false;  // a "(to S)" file
  unsigned long long to = 0;
};

// What the directory entry `name` is among the kept spools' names: the
// kept file, a "(to S)" file (under any of the names its put-back uses),
// or a "(new)" draft (`draft`). False for any other name.
bool parse_kept(std::string_view name, std::string_view spool_base, Kept& kept, bool& draft) {
  if (name.substr(0, spool_base.size()) != spool_base) return false;
  name.remove_prefix(spool_base.size());
  if (name.substr(0, suffix::open_head.size()) != suffix::open_head) return false;
  name.remove_prefix(suffix::open_head.size());
  if (!take_number(name, ' ', kept.inode) || !take_number(name, ')', kept.taken)) return false;
  if (name.substr(0, suffix::to_head.size()) == suffix::to_head) {
    name.remove_prefix(suffix::to_head.size());
    if (!take_number(name, ')', kept.to)) return false;
    kept.late = true;
  }
  draft = name == suffix::draft;
  return draft || name.empty() ||
         (kept.late && (name == suffix::newer || name == suffix::joining || name == suffix::joined));
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string directory_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether the entry `path`, named as `kept`, is the file its name claims: a
// regular file, and for a kept spool the inode I with at least its N bytes.
// Anything else under such a name was planted, and is never taken in.
bool is_as_named(const std::string& path, const Kept& kept, bool draft) {
  struct stat st;
  if (dos::sys::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (draft || kept.late) return true;
  return st.st_ino == kept.inode && static_cast<unsigned long long>(st.st_size) >= kept.taken;
}

// Whether the directory entry `e`, one of the names beside the spool that
// look like the run's own, is a regular file (asked only where the listing
// does not tell).
bool is_regular(const std::string& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_REG;
  struct stat st;
  return dos::sys::lstat((dir + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every kept spool and "(to S)" file beside the spool that is as its name
// claims; drafts are removed. With `foreign`, the names beside the spool that
// look like the run's own ("SPOOL (...)") but are not what the run leaves.
bool find_kept(const SpoolPlace& place, std::vector<Kept>& found, std::vector<std::string>* foreign = nullptr) {
  const std::string dir = directory_part(place.spool), base = base_name(place.spool);
  DIR* d = dos::sys::open_directory(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> drafts;
  errno = 0;
  while (const dirent* e = dos::sys::read_directory(d)) {
    Kept kept;
    bool draft = false;
    const std::string_view name = e->d_name;
    const bool like_own =
        name.size() > base.size() + 2 && name.substr(0, base.size()) == base && name.substr(base.size(), 2) == " (";
    if (!like_own) continue;
    const bool named_kept = parse_kept(name, base, kept, draft);
    if (!is_regular(dir, e) || (named_kept && !is_as_named(dir + e->d_name, kept, draft))) {
      if (foreign != nullptr) foreign->push_back(dir + e->d_name);
      continue;
    }
    if (!named_kept) continue;
    if (draft) {
      drafts.push_back(dir + e->d_name);
      continue;
    }
    bool seen = false;
    for (const Kept& k : found)
      seen = seen || (k.inode == kept.inode && k.taken == kept.taken && k.late == kept.late && k.to == kept.to);
    if (!seen) found.push_back(kept);
  }
  bool ok = errno == 0;
  dos::sys::close_directory(d);
  for (const std::string& draft : drafts) dos::sys::unlink(draft.c_str());
  return ok;
}

// Moves the kept file's name on past the bytes of a "(to S)" file that is
// on the disk, then puts that file back into the spool.
bool finish_late(const SpoolPlace& place, const Kept& late) {
  const std::string from = open_name(place, late.inode, static_cast<long long>(late.taken));
  const std::string file = late_name(from, static_cast<long long>(late.to));
  if (exists(from) &&
      (dos::sys::rename(from.c_str(), open_name(place, late.inode, static_cast<long long>(late.to)).c_str()) != 0 ||
       !sync_directory_of(from)))
    return false;
  const Held h = held(place, file);
  if (!exists(h.file) && !exists(h.joined)) return true;
  return put_back_file(h, place.spool);
}

// Writes the kept file's bytes [taken, to) whole as its "(to S)" file, with
// the rights of the spool it was, since it becomes the spool.
bool write_late(const std::string& open, long long taken, long long to, const struct stat& was) {
  const std::string file = late_name(open, to), draft = file + std::string(suffix::draft);
  int out = dos::sys::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return false;
  give_rights(out, was);
  bool ok = append_bytes(open, taken, to, out) && dos::sys::sync(out) == 0;
  if (dos::sys::close(out) != 0) ok = false;
  ok = ok && dos::sys::rename(draft.c_str(), file.c_str()) == 0 && sync_directory_of(file);
  if (!ok) dos::sys::unlink(draft.c_str());
  return ok;
}

// Folds in what one kept spool gained since it was last looked at, and
// removes it once nothing can write to it any more.
bool fold_kept(const SpoolPlace& place, const Kept& kept) {
  const long long taken = static_cast<long long>(kept.taken);
  const std::string open = open_name(place, kept.inode, taken);
  dos::TextFile file;
  if (!file.open(open, dos::Mode::read)) return !exists(open);
  // Asked first: once nobody holds it open, the length read after is final.
  bool told = false;
  const bool sole = file.wait_until_sole_opener(0, &told);
  file.close();
  struct stat st;
  if (dos::sys::stat(open.c_str(), &st) != 0) return false;
  const bool idle = !told && dos::sys::wall_clock().tv_sec - st.st_mtim.tv_sec > open_aside_idle_seconds;
  // A message its writer may still be writing stays behind N until it ends.
  long long length = static_cast<long long>(st.st_size);
  if (!sole && !idle && length > taken && !place.end_line.empty())
    length = unended_from(open, taken, length, place.end_line);
  if (length < 0) return false;
  if (length > taken) {
    if (!write_late(open, taken, length, st)) return false;
    if (!finish_late(place, {kept.inode, kept.taken, true, static_cast<unsigned long long>(length)})) return false;
  }
  if (!sole && !idle) return true;
  const std::string now = open_name(place, kept.inode, std::max(length, taken));
  return (dos::sys::unlink(now.c_str()) == 0 || errno == ENOENT) && sync_directory_of(now);
}

// The newer part of a whole joined file, whose first L bytes (the joined
// file's length less the older part's) are in the joined file: unlinked
// where nobody holds it and it holds no more, else kept as "SPOOL (open I L)".
bool keep_newer_open(const Held& h) {
  struct stat joined, older, newer;
  if (dos::sys::stat(h.joined.c_str(), &joined) != 0 || dos::sys::stat(h.file.c_str(), &older) != 0 ||
      dos::sys::stat(h.newer.c_str(), &newer) != 0)
    return false;
  const long long in_joined = static_cast<long long>(joined.st_size) - static_cast<long long>(older.st_size);
  dos::TextFile file;
  bool sole = false;
  if (file.open(h.newer, dos::Mode::read)) sole = file.wait_until_sole_opener(0);
  file.close();
  if (sole && static_cast<long long>(newer.st_size) == in_joined)
    return dos::sys::unlink(h.newer.c_str()) == 0 || errno == ENOENT;
  return in_joined >= 0 && keep_open_aside_as(h.place, h.newer, in_joined);
}

bool keep_open_aside_as(const SpoolPlace& place, const std::string& file, long long taken) {
  struct stat st;
  if (dos::sys::stat(file.c_str(), &st) != 0) return false;
  const std::string open = open_name(place, static_cast<unsigned long long>(st.st_ino), taken);
  return dos::sys::rename(file.c_str(), open.c_str()) == 0 && sync_directory_of(open);
}

}  // namespace

bool keep_open_aside(const SpoolPlace& place, long long taken) { return keep_open_aside_as(place, place.aside, taken); }

bool fold_open_asides(const SpoolPlace& place, std::vector<std::string>* foreign) {
  std::vector<Kept> found;
  if (!find_kept(place, found, foreign)) return false;
  // A "(to S)" file first: its kept file's name may still be the earlier one.
  for (const Kept& late : found)
    if (late.late && !finish_late(place, late)) return false;
  found.clear();
  if (!find_kept(place, found)) return false;
  for (const Kept& kept : found)
    if (!kept.late && !fold_kept(place, kept)) return false;
  return true;
}

bool find_spool_place(const std::string& spool_path, SpoolPlace& place) {
  if (spool_path.empty() || !link_target(spool_path, place.spool)) return false;
  place.aside = place.spool + std::string(suffix::taken);
  place.rest = place.spool + std::string(suffix::rest);
  return true;
}

bool finish_stopped_put_backs(const SpoolPlace& place) {
  return finish_join(held(place, place.aside)) && finish_join(held(place, place.rest));
}

bool batch_held_aside(const SpoolPlace& place) { return exists(place.aside); }

SetAside set_aside(dos::TextFile& spool, const SpoolPlace& place, int wait_ms, bool* sole_opener) {
  if (dos::holds_another(place.spool, spool.id())) return SetAside::replaced;
  if (dos::sys::rename(place.spool.c_str(), place.aside.c_str()) != 0) return SetAside::failed;
  bool sole = spool.wait_until_sole_opener(wait_ms);
  if (sole_opener != nullptr) *sole_opener = sole;
  return SetAside::moved;
}

bool put_back(const SpoolPlace& place) { return put_back_file(held(place, place.aside), place.spool, &place); }

SpoolMade recreate_spool(const SpoolPlace& place) {
  struct stat was;
  const bool known = dos::sys::stat(place.aside.c_str(), &was) == 0;
  const std::string draft = place.spool + std::string(suffix::draft);
  int fd = dos::sys::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) return SpoolMade::failed;
  const bool rights = !known || give_rights(fd, was);
  const bool closed = dos::sys::close(fd) == 0;
  if (!rights || !closed) {
    const int why = errno;
    dos::sys::unlink(draft.c_str());
    errno = why;
    return rights ? SpoolMade::failed : SpoolMade::rights_refused;
  }
  // The BBS may have made a new spool already: it is kept as it is.
  if (dos::sys::rename_noreplace(draft.c_str(), place.spool.c_str()) != 0) {
    const bool theirs = errno == EEXIST;
    dos::sys::unlink(draft.c_str());
    if (!theirs) return SpoolMade::failed;
  }
  struct stat st;
  return dos::sys::stat(place.spool.c_str(), &st) == 0 && !dos::is_read_only(st) ? SpoolMade::ready : SpoolMade::failed;
}

void drop_spool_draft(const SpoolPlace& place) { dos::sys::unlink((place.spool + std::string(suffix::draft)).c_str()); }

bool drop_set_aside(const SpoolPlace& place) { return drop_own(place.aside); }

bool drop_or_keep_set_aside(const SpoolPlace& place, long long taken) {
  dos::TextFile aside;
  if (taken >= 0 && aside.open(place.aside, dos::Mode::read)) {
    const bool sole = aside.wait_until_sole_opener(0);
    aside.close();
    struct stat st;
    if (!sole || (dos::sys::stat(place.aside.c_str(), &st) == 0 && st.st_size > taken))
      return keep_open_aside(place, taken);
  }
  return drop_set_aside(place);
}

bool let_go_of_set_aside(const SpoolPlace& place, long long taken, bool written) {
  return written && taken >= 0 ? keep_open_aside(place, taken) : drop_or_keep_set_aside(place, taken);
}

RestKept keep_rest(const SpoolPlace& place, long long from, long long end) {
  int out = dos::sys::open(place.rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (out < 0) return RestKept::failed;
  // Put back where no spool stands, it is the spool: it has the spool's rights.
  struct stat was;
  if (dos::sys::stat(place.aside.c_str(), &was) == 0) give_rights(out, was);
  bool text = false;
  bool ok = append_bytes(place.aside, from, end, out, true, &text);
  if (ok && text && dos::sys::sync(out) != 0) ok = false;
  if (dos::sys::close(out) != 0) ok = false;
  if (ok && text) ok = sync_directory_of(place.rest);
  if (!ok || !text) dos::sys::unlink(place.rest.c_str());
  if (!ok) return RestKept::failed;
  return text ? RestKept::kept : RestKept::none;
}

bool rest_kept(const SpoolPlace& place) { return exists(place.rest); }

bool put_back_rest(const SpoolPlace& place) { return put_back_file(held(place, place.rest), place.spool); }

bool drop_rest(const SpoolPlace& place) { return drop_own(place.rest); }

}  // namespace queue
