// Whole files as the hand-off moves them: bytes exactly as they stand (no
// text-file rule), made durable, and directories synced so that a created,
// renamed or removed name survives a power cut in the order it was made.
#pragma once

#include <string>
#include <string_view>

#include "dos/names.h"

namespace queue {

// A file's identity and its length at a moment of the run.
struct FileMark {
  dos::FileId id;
  long long length = -1;
};

// True when a regular file stands under the host path itself. Every name
// asked about so is one the run leaves beside its files: a symbolic link, a
// directory or a FIFO there is no file of the run's (anyone who may write
// the directory can plant one), so it counts as absent and is never taken in.
bool exists(const std::string& path);

// Makes the directory entries of the directory that holds `path` durable.
bool sync_directory_of(const std::string& path);

// The directory a host path names a file in: "." for a bare name.
std::string directory_of(const std::string& path);

// Writes all `n` bytes to the descriptor, however the host splits the write.
bool write_all(int fd, const char* bytes, std::size_t n);

// Appends the bytes of `from` from `start` up to `end` (-1: its end) to the
// open descriptor `out`, leaving every Ctrl-Z out when `drop_ctrl_z`. False
// on any failure. Sets *anything_but_blank when a byte other than whitespace
// and Ctrl-Z was among those appended.
bool append_bytes(const std::string& from, long long start, long long end, int out, bool drop_ctrl_z = false,
                  bool* anything_but_blank = nullptr);

// Where the bytes of `path` in [start, end) that stand behind its last line
// beginning with `end_line` (in any case, carriage returns passed over, as a
// text reader sees it) begin: text there is a message whose end line is not
// written yet. `end` when only whitespace stands there, or the range's last
// line is such a line; -1 when the file cannot be read.
long long unended_from(const std::string& path, long long start, long long end, std::string_view end_line);

// Writes `bytes` as a new file under `temp`, syncs it and renames it to
// `path`, replacing what was there, and syncs the directory: `path` then
// holds either its old bytes or all the new ones, whenever the power fails.
bool write_whole(const std::string& path, const std::string& temp, std::string_view bytes);

// Removes `path` if it is there, and makes the removal durable. True when it
// is gone.
bool remove_durably(const std::string& path);

// True when the host path holds a regular file or nothing (yet), or is empty
// (a DOS name that cannot exist here: opening it fails in its turn); false
// for a directory, device, FIFO or socket.
bool regular_or_absent(const std::string& path);

// The mark of the file under the host path now: invalid, length 0, when
// there is none.
FileMark mark_of(const std::string& path);

// Appends `from`'s bytes [start, end) to the file `path` and syncs it. When
// `path` is still the file `before` names and at least as long, it is first
// cut back to that length: a run stopped after appending, but before it
// recorded the new mark, must not leave the bytes there twice; a file that
// did not exist then is cut back to nothing. A line end is added when the
// bytes do not end with one. Gives the file's new mark in `after`.
bool append_once(const std::string& path, const FileMark& before, const std::string& from, long long start,
                 long long end, FileMark& after);

}  // namespace queue
