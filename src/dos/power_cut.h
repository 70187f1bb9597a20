// The power-cut model of the fault-injection build (vorken_faulty).
//
// A process that is killed loses nothing the host has accepted; a machine
// that loses its power loses whatever was not yet on the disk. The seam sees
// every host call, so in the fault build it also keeps what a power cut would
// leave: per file, its bytes as of its last sync; per directory, its names as
// of its last sync (a create, rename or unlink that no sync of its directory
// followed can be undone). Everything on the disk when the process starts
// counts as synced: the test lays its directory out, or rebuilds it after an
// earlier cut, before each run.
//
// A power cut at operation k ends the process there and first rewrites the
// directories and files the run changed to a state a cut could leave. In the
// worst case (seed 0) every file is back to its synced bytes and every
// directory to its synced names; any other seed picks, with that seed, a
// state that keeps part of what was not synced (a prefix of the unsynced name
// changes, and per file its old or new bytes, block by block), as SQLite's
// crash tests do.
//
// The rewrite is the dying process's own last act, not the test's: the
// model's state is what the seam saw in this process (which file each
// descriptor writes, what each sync covered), so keeping it here needs no
// journal of every write for another process to replay. Nothing of the
// program runs after it, and it uses the host's calls directly, so it counts
// no operation.
//
// Only the seam (sys.cpp) calls these; outside the fault build they are
// empty, and the program keeps nothing of the model.
#pragma once

#include <unistd.h>

namespace dos::power_cut {

#ifdef VORKEN_FAULT_INJECTION

// Hooks around the seam's host calls: `before_*` runs before the call, the
// `after_*` with its result.
bool before_open(const char* path, int flags);  // true when the path existed
void after_open(const char* path, int flags, bool existed, int fd);
void before_change(int fd);  // a write or truncate through fd
void after_sync(int fd, int rc);
void before_unlink(const char* path);
void after_unlink(const char* path, int rc);
void before_rename(const char* from, const char* to);
void after_rename(const char* from, const char* to, int rc);
void after_lease(int fd, int type, int rc);
void after_close(int fd);

// Rewrites what the run changed to a state a power cut could leave, chosen
// by `seed` (0: everything back to what was synced), and ends the process
// with `status`.
[[noreturn]] void cut(unsigned long seed, int status);

#else
inline bool before_open(const char*, int) { return true; }
inline void after_open(const char*, int, bool, int) {}
inline void before_change(int) {}
inline void after_sync(int, int) {}
inline void before_unlink(const char*) {}
inline void after_unlink(const char*, int) {}
inline void before_rename(const char*, const char*) {}
inline void after_rename(const char*, const char*, int) {}
inline void after_lease(int, int, int) {}
inline void after_close(int) {}
[[noreturn]] inline void cut(unsigned long, int status) { ::_exit(status); }
#endif

}  // namespace dos::power_cut
