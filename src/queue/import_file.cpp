#include "queue/import_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "dos/chars.h"
#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "queue/mailbox_case.h"
#include "queue/raw_files.h"
#include "queue/states.h"

namespace queue {
namespace {

bool holds_bytes(const std::string& path) {
  struct stat st;
  return dos::sys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Copies `from` into a new `to` with the same mode bits, block by block,
// and puts it on the disk.
bool copy_file(const std::string& from, const std::string& to) {
  int in = dos::sys::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  struct stat st;
  int out =
      dos::sys::fstat(in, &st) == 0 ? dos::sys::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600) : -1;
  if (out < 0) {
    dos::sys::close(in);
    return false;
  }
  // The mailbox's account reads the copy as it would have read the reply file.
  bool ok = dos::sys::set_mode(out, st.st_mode & 07777) == 0;
  char block[64 * 1024];
  while (ok) {
    ssize_t got = dos::sys::read(in, block, sizeof block);
    if (got == 0) break;
    ok = got > 0 && write_all(out, block, static_cast<std::size_t>(got));
  }
  if (ok && dos::sys::sync(out) != 0) ok = false;
  if (dos::sys::close(out) != 0) ok = false;
  dos::sys::close(in);
  return ok;
}

enum class Placed { placed, occupied, other_file_system, failed, foreign };

// A file under the reply file's name that the run did not resolve or make.
bool foreign_reply(const Handoff& h, const std::string& from) {
  return from == h.reply && dos::holds_another(h.reply, h.reply_id);
}

// Moves `from` into place as the import file, under its lock. The rename
// never replaces, so an import file the mailbox has not taken yet stays as
// it is.
Placed place(Handoff& h, const std::string& from, int wait_ms, LockNotes& notes, Handed& refused) {
  LockResult lock = take_lock(h.lock, wait_ms, notes);
  if (lock != LockResult::taken) {
    refused = lock == LockResult::busy ? Handed::busy : Handed::failed;
    return Placed::failed;
  }
  Placed placed = Placed::placed;
  // Looked at under the lock, right before the move.
  if (foreign_reply(h, from)) {
    placed = Placed::foreign;
  } else if (dos::sys::rename_noreplace(from.c_str(), h.import.c_str()) == 0) {
    // The import file is in place whatever these say; a power loss before
    // they finish leaves the replies where they were, as one whole file.
    sync_directory_of(h.import);
    if (directory_of(from) != directory_of(h.import)) sync_directory_of(from);
  } else if (errno == EEXIST) {
    placed = Placed::occupied;
  } else if (errno == EXDEV) {
    placed = Placed::other_file_system;
  } else {
    placed = Placed::failed;
    refused = Handed::failed;
  }
  release_lock(h.lock);
  return placed;
}

// Steps 2 and 3: the batch in REPLY (handing) becomes IMPORT (ready).
bool make_ready(const Handoff& h) {
  if (!copy_file(h.handing, h.copy)) return false;
  if (dos::sys::rename(h.copy.c_str(), h.ready.c_str()) != 0 || !sync_directory_of(h.ready)) return false;
  return dos::sys::unlink(h.handing.c_str()) == 0 && sync_directory_of(h.handing);
}

Handed outcome(Placed placed, Handed refused) {
  switch (placed) {
    case Placed::placed: return Handed::handed;
    case Placed::occupied: return Handed::waiting;
    case Placed::other_file_system: return Handed::failed;
    case Placed::foreign: return Handed::foreign;
    case Placed::failed: break;
  }
  return refused;
}

}  // namespace

bool find_handoff(const std::string& reply_path, const std::string& import_path, Handoff& h) {
  if (reply_path.empty() || import_path.empty()) return false;
  h.reply = reply_path;
  h.import = import_path;
  // The mailbox deletes its import file after each import and looks for it
  // under its own spelling only.
  take_mailbox_case(h.import);
  h.handing = h.reply + std::string(suffix::handing);
  h.copy = h.import + std::string(suffix::copy);
  h.ready = h.import + std::string(suffix::ready);
  return find_lock(import_path, h.lock);
}

std::string replies_wait_in(const Handoff& h) {
  if (exists(h.ready)) return h.ready;
  if (exists(h.handing)) return h.handing;
  return {};
}

ImportPlace check_import_place(const Handoff& h) {
  struct stat st;
  if (dos::sys::stat(h.import.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) ? ImportPlace::usable : ImportPlace::not_plain;
  if (errno != ENOENT) return ImportPlace::no_directory;
  const std::string dir = directory_of(h.import);
  return dos::sys::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ImportPlace::usable : ImportPlace::no_directory;
}

bool same_place(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (dos::sys::stat(a.c_str(), &sa) == 0 && dos::sys::stat(b.c_str(), &sb) == 0)
    return dos::id_of(sa) == dos::id_of(sb);
  const std::string da = directory_of(a), db = directory_of(b);
  if (dos::sys::stat(da.c_str(), &sa) != 0 || dos::sys::stat(db.c_str(), &sb) != 0) return false;
  if (!(dos::id_of(sa) == dos::id_of(sb))) return false;
  const std::string_view na = std::string_view(a).substr(a.rfind('/') + 1);
  const std::string_view nb = std::string_view(b).substr(b.rfind('/') + 1);
  return dos::same_ignoring_case(na, nb) && na.size() == nb.size();
}

bool replies_waiting(const Handoff& h) { return exists(h.ready) || exists(h.handing) || holds_bytes(h.reply); }

Handed hand_over(Handoff& h, int wait_ms, LockNotes& notes) {
  Handed refused = Handed::failed;
  if (exists(h.ready)) {
    // Stopped after step 3 made the copy whole: the batch is in IMPORT (ready) only.
    if (exists(h.handing) && (dos::sys::unlink(h.handing.c_str()) != 0 || !sync_directory_of(h.handing)))
      return Handed::failed;
    return outcome(place(h, h.ready, wait_ms, notes, refused), refused);
  }
  if (!exists(h.handing)) {
    if (!holds_bytes(h.reply)) return Handed::nothing;
    Placed placed = place(h, h.reply, wait_ms, notes, refused);
    if (placed != Placed::other_file_system) return outcome(placed, refused);
    // Step 1: the batch leaves the reply file's name in one rename.
    if (foreign_reply(h, h.reply)) return Handed::foreign;
    if (dos::sys::rename_noreplace(h.reply.c_str(), h.handing.c_str()) != 0 || !sync_directory_of(h.handing))
      return Handed::failed;
  }
  if (!make_ready(h)) return Handed::failed;
  return outcome(place(h, h.ready, wait_ms, notes, refused), refused);
}

}  // namespace queue
