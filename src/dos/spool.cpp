#include "dos/spool.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace dos {
namespace {

// The batch is held under the spool's own name with this behind it.
constexpr std::string_view aside_suffix = " (taken)";
// A newer spool met while putting a batch back is moved here first.
constexpr std::string_view newer_suffix = " (newer)";

// Appends the raw bytes of `from` to `to`, then makes them durable.
bool append_bytes(const std::string& from, const std::string& to) {
  int in = sys::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = sys::open(to.c_str(), O_WRONLY | O_APPEND);
  if (out < 0) {
    sys::close(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t got = sys::read(in, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      ok = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      ssize_t put = sys::write(out, buf + at, static_cast<std::size_t>(got - at));
      if (put <= 0) {
        ok = false;
        break;
      }
      at += put;
    }
    if (!ok) break;
  }
  if (ok && sys::sync(out) != 0) ok = false;
  if (sys::close(out) != 0) ok = false;
  sys::close(in);
  return ok;
}

}  // namespace

bool find_spool_place(std::string_view spool_name, SpoolPlace& place) {
  if (!host_path(spool_name, place.spool)) return false;
  place.aside = place.spool + std::string(aside_suffix);
  return true;
}

bool batch_held_aside(const SpoolPlace& place) {
  struct stat st;
  return sys::stat(place.aside.c_str(), &st) == 0;
}

bool set_aside(TextFile& spool, const SpoolPlace& place, int wait_ms) {
  if (sys::rename(place.spool.c_str(), place.aside.c_str()) != 0) return false;
  spool.wait_until_sole_opener(wait_ms);
  return true;
}

bool put_back(const SpoolPlace& place) {
  const std::string newer = place.aside + std::string(newer_suffix);
  // Each round either puts the batch back or folds one newer spool into it;
  // a BBS that keeps making new spools faster than that is not waited for.
  for (int round = 0; round < 100; ++round) {
    if (sys::rename_noreplace(place.aside.c_str(), place.spool.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    // The BBS has started a new spool since: take it aside too, let its
    // writers finish, and put its requests behind the older ones.
    // A newer spool left from a put-back that stopped half way is folded in
    // first, never replaced: its requests may be in no other file.
    struct stat st;
    bool leftover = sys::stat(newer.c_str(), &st) == 0;
    if (!leftover && sys::rename_noreplace(place.spool.c_str(), newer.c_str()) != 0) continue;
    TextFile held;
    if (held.open(newer, Mode::read)) held.wait_until_sole_opener(writer_wait_ms);
    held.close();
    if (!append_bytes(newer, place.aside)) return false;
    sys::unlink(newer.c_str());
  }
  return false;
}

bool recreate_spool(const SpoolPlace& place) {
  int fd = sys::open(place.spool.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return false;
  struct stat st;
  bool ok = sys::fstat(fd, &st) == 0 && !is_read_only(st);
  if (sys::close(fd) != 0) ok = false;
  return ok;
}

bool let_go(const SpoolPlace& place) { return sys::unlink(place.aside.c_str()) == 0; }

bool return_batch(const SpoolPlace& place, std::string_view work_copy_name) {
  std::string work;
  if (!host_path(work_copy_name, work)) return false;
  // The batch is set aside again first, so it goes back the way a batch held
  // by a stopped run does, ahead of the BBS's newer requests.
  int fd = sys::open(place.aside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  sys::close(fd);
  if (!append_bytes(work, place.aside)) {
    sys::unlink(place.aside.c_str());
    return false;
  }
  return put_back(place);
}

}  // namespace dos
