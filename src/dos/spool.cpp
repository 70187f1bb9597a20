#include "dos/spool.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/names.h"
#include "dos/sys.h"

namespace dos {
namespace {

// A newer spool met while putting one back is moved here first.
constexpr std::string_view newer_suffix = ".NEWER";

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

bool exists(std::string_view dos_name) { return file_id(dos_name).valid; }

bool set_aside(TextFile& spool, std::string_view spool_name, std::string_view aside_name, int wait_ms) {
  std::string from, to;
  if (!host_path(spool_name, from) || !host_path(aside_name, to)) return false;
  if (sys::rename(from.c_str(), to.c_str()) != 0) return false;
  spool.wait_until_sole_opener(wait_ms);
  return true;
}

bool put_back(std::string_view aside_name, std::string_view spool_name) {
  std::string aside, spool;
  if (!host_path(aside_name, aside) || !host_path(spool_name, spool)) return false;
  const std::string newer = aside + std::string(newer_suffix);
  // Each round either puts the batch back or folds one newer spool into it;
  // a BBS that keeps making new spools faster than that is not waited for.
  for (int round = 0; round < 100; ++round) {
    if (sys::rename_noreplace(aside.c_str(), spool.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    // The BBS has started a new spool since: take it aside too, let its
    // writers finish, and put its requests behind the older ones.
    if (sys::rename(spool.c_str(), newer.c_str()) != 0) continue;
    TextFile held;
    if (held.open(newer, Mode::read)) held.wait_until_sole_opener(5000);
    held.close();
    if (!append_bytes(newer, aside)) return false;
    sys::unlink(newer.c_str());
  }
  return false;
}

bool create_if_missing(std::string_view dos_name) {
  std::string path;
  if (!host_path(dos_name, path)) return false;
  int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return false;
  struct stat st;
  bool ok = sys::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) != 0;
  if (sys::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace dos
