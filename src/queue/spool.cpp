#include "queue/spool.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "queue/raw_files.h"
#include "queue/spool_file.h"

namespace queue {
namespace {

// The batch is held under the spool's own name with this behind it.
constexpr std::string_view aside_suffix = " (taken)";
// Text behind a Ctrl-Z waits here to go back into the spool.
constexpr std::string_view rest_suffix = " (rest)";
// A newer spool met while putting a file back is moved here first; the two
// are written joined under the second name, then renamed over the first.
constexpr std::string_view newer_suffix = " (newer)";
constexpr std::string_view joining_suffix = " (joining)";
constexpr std::string_view joined_suffix = " (joined)";

// A file that goes back into the spool, and the names its put-back uses.
struct Held {
  std::string file, newer, joining, joined;
};

Held held(const std::string& file) {
  return {file, file + std::string(newer_suffix), file + std::string(joining_suffix),
          file + std::string(joined_suffix)};
}

// A joined file that is whole replaces the older part, and the newer part
// goes; one still being written is dropped, its parts are still there.
bool finish_join(const Held& h) {
  if (exists(h.joined)) {
    if (dos::sys::unlink(h.newer.c_str()) != 0 && errno != ENOENT) return false;
    if (dos::sys::rename(h.joined.c_str(), h.file.c_str()) != 0) return false;
    return sync_directory_of(h.file);
  }
  if (exists(h.joining)) dos::sys::unlink(h.joining.c_str());
  return true;
}

// Writes the older part and then the newer one as one file, on the disk
// before it takes the joined name.
bool join(const Held& h) {
  int out = dos::sys::open(h.joining.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return false;
  bool ok = append_bytes(h.file, 0, -1, out) && append_bytes(h.newer, 0, -1, out) && dos::sys::sync(out) == 0;
  if (dos::sys::close(out) != 0) ok = false;
  return ok && dos::sys::rename(h.joining.c_str(), h.joined.c_str()) == 0 && sync_directory_of(h.joined);
}

bool put_back_file(const Held& h, const std::string& spool) {
  if (!finish_join(h)) return false;
  // Each round either puts the file back or joins one newer spool to it; a
  // BBS that keeps making new spools faster than that is not waited for.
  for (int round = 0; round < 100; ++round) {
    // A newer spool already aside (a put-back stopped half way) is joined
    // first, never replaced: its requests may be in no other file.
    if (!exists(h.newer)) {
      if (dos::sys::rename_noreplace(h.file.c_str(), spool.c_str()) == 0) return sync_directory_of(spool);
      if (errno != EEXIST) return false;
      // The BBS has started a new spool since: take it aside too and let
      // its writers finish.
      if (dos::sys::rename_noreplace(spool.c_str(), h.newer.c_str()) != 0) continue;
    }
    dos::TextFile newer;
    if (newer.open(h.newer, dos::Mode::read)) newer.wait_until_sole_opener(writer_wait_ms);
    newer.close();
    if (!join(h) || !finish_join(h)) return false;
  }
  return false;
}

}  // namespace

bool find_spool_place(std::string_view spool_name, SpoolPlace& place) {
  std::string named;
  if (!dos::host_path(spool_name, named) || !link_target(named, place.spool)) return false;
  place.aside = place.spool + std::string(aside_suffix);
  place.rest = place.spool + std::string(rest_suffix);
  return true;
}

bool finish_stopped_put_backs(const SpoolPlace& place) {
  return finish_join(held(place.aside)) && finish_join(held(place.rest));
}

bool batch_held_aside(const SpoolPlace& place) { return exists(place.aside); }

bool set_aside(dos::TextFile& spool, const SpoolPlace& place, int wait_ms, bool* sole_opener) {
  if (dos::sys::rename(place.spool.c_str(), place.aside.c_str()) != 0) return false;
  bool sole = spool.wait_until_sole_opener(wait_ms);
  if (sole_opener != nullptr) *sole_opener = sole;
  return true;
}

bool put_back(const SpoolPlace& place) { return put_back_file(held(place.aside), place.spool); }

bool recreate_spool(const SpoolPlace& place, bool* rights_kept) {
  struct stat was;
  bool known = dos::sys::stat(place.aside.c_str(), &was) == 0;
  int fd = dos::sys::open(place.spool.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  bool made = fd >= 0;
  // The BBS may have made a new spool already: it is kept as it is.
  if (!made && errno == EEXIST) fd = dos::sys::open(place.spool.c_str(), O_WRONLY);
  if (fd < 0) return false;
  if (made && known && !give_rights(fd, was) && rights_kept != nullptr) *rights_kept = false;
  struct stat st;
  bool ok = dos::sys::fstat(fd, &st) == 0 && !dos::is_read_only(st);
  if (dos::sys::close(fd) != 0) ok = false;
  return ok;
}

bool drop_set_aside(const SpoolPlace& place) { return dos::sys::unlink(place.aside.c_str()) == 0 || errno == ENOENT; }

int keep_rest(const SpoolPlace& place, long long from) {
  int out = dos::sys::open(place.rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return -1;
  bool text = false;
  bool ok = append_bytes(place.aside, from, -1, out, true, &text);
  if (ok && text && dos::sys::sync(out) != 0) ok = false;
  if (dos::sys::close(out) != 0) ok = false;
  if (ok && text) ok = sync_directory_of(place.rest);
  if (!ok || !text) dos::sys::unlink(place.rest.c_str());
  return ok ? (text ? 1 : 0) : -1;
}

bool rest_kept(const SpoolPlace& place) { return exists(place.rest); }

bool put_back_rest(const SpoolPlace& place) { return put_back_file(held(place.rest), place.spool); }

bool drop_rest(const SpoolPlace& place) { return dos::sys::unlink(place.rest.c_str()) == 0 || errno == ENOENT; }

}  // namespace queue
