/*
 * Copies, replaces, cuts and removes files through raw descriptors, and reports failure by return
 * value. Durability rests on order: a file's bytes are synced first, and the directory that names
 * it is synced last. append_once builds on append_bytes, which writes through write_all into a
 * descriptor its caller opened and closes. The functions share no state, so a caller carries what
 * it must remember between calls in a FileMark.
 */
#include "queue/raw_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/chars.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "dos/words.h"

namespace queue {

// A slash at index 0 is kept, so "/mail" gives "/" and not an empty path; "/q/mail" gives "/q".
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const char* bytes, std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    ssize_t put = dos::sys::write(fd, bytes + at, n - at);
    // A write of 0 bytes counts as failure too, since at would stand still and the loop would
    // never end.
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return dos::sys::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sync_directory_of(const std::string& path) {
  int fd = dos::sys::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = dos::sys::sync(fd) == 0;
  if (dos::sys::close(fd) != 0) ok = false;
  return ok;
}

bool append_bytes(const std::string& from, long long start, long long end, int out, bool drop_ctrl_z,
                  bool* anything_but_blank) {
  // Only a regular file the run left is read: never through a link, never a FIFO that would hold the run.
  int in = dos::sys::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  bool ok = dos::sys::fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
            dos::sys::seek(in, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start);
  char buf[64 * 1024];
  long long at = start;
  while (ok && (end < 0 || at < end)) {
    std::size_t want = sizeof buf;
    // The last read is capped so that nothing behind end is copied: a range of 70000 bytes is read
    // as at most 65536, then the 4464 left.
    if (end >= 0 && end - at < static_cast<long long>(want)) want = static_cast<std::size_t>(end - at);
    ssize_t got = dos::sys::read(in, buf, want);
    if (got <= 0) {
      // A range that ends before its recorded end was cut by someone else.
      ok = got == 0 && end < 0;
      break;
    }
    // Counts bytes read, before Ctrl-Z is dropped, because end is a position in the source.
    at += got;
    std::size_t n = static_cast<std::size_t>(got);
    if (drop_ctrl_z) {
      std::size_t kept = 0;
      // Packs the buffer in place; kept never passes i, so no byte is overwritten before it is
      // looked at.
      for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(buf[i]) != dos::ctrl_z) buf[kept++] = buf[i];
      n = kept;
    }
    // The flag is only ever raised, so the caller must set it to false beforehand.
    if (anything_but_blank != nullptr)
      for (std::size_t i = 0; i < n && !*anything_but_blank; ++i)
        if (!dos::is_whitespace(static_cast<unsigned char>(buf[i]))) *anything_but_blank = true;
    ok = write_all(out, buf, n);
  }
  dos::sys::close(in);
  return ok;
}

long long unended_from(const std::string& path, long long start, long long end, std::string_view end_line) {
  int in = dos::sys::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (in < 0) return -1;
  struct stat st;
  bool ok = dos::sys::fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
            dos::sys::seek(in, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start);
  char buf[64 * 1024];
  // With end_line "END", the seven bytes "END\nhi\n" from 0 leave behind_end_line at 4 and
  // last_text at 5, so the answer is 4. For "END\n \n" last_text stays 2, and the answer is end.
  long long at = start, behind_end_line = start, last_text = -1;
  // How much of `end_line` the current line has begun with; -1 once it cannot.
  long long matched = 0;
  const auto whole = static_cast<long long>(end_line.size());
  while (ok && at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(end - at, sizeof buf));
    const ssize_t got = dos::sys::read(in, buf, want);
    if (got <= 0) {
      ok = false;
      break;
    }
    for (ssize_t i = 0; i < got; ++i, ++at) {
      const char c = buf[i];
      if (c == '\n') {
        if (matched == whole) behind_end_line = at + 1;
        matched = 0;
        continue;
      }
      if (!dos::is_whitespace(static_cast<unsigned char>(c))) last_text = at;
      // A full match holds until the line ends, whatever follows on it; stopping here also keeps
      // the index below inside end_line.
      if (c == '\r' || matched < 0 || matched == whole) continue;
      // Only the file's byte is raised to a capital, so end_line must be given in capitals.
      // matched outlives the buffer, so a line split between two reads still matches.
      matched = dos::to_upper(c) == end_line[static_cast<std::size_t>(matched)] ? matched + 1 : -1;
    }
  }
  dos::sys::close(in);
  if (!ok) return -1;
  // The first test covers an end line whose newline is not in the range.
  return matched == whole || last_text < behind_end_line ? end : behind_end_line;
}

bool write_whole(const std::string& path, const std::string& temp, std::string_view bytes) {
  int out = dos::sys::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return false;
  bool ok = write_all(out, bytes.data(), bytes.size());
  // The bytes must be on disk before the rename, or a power cut could leave the new name on
  // incomplete contents.
  if (ok && dos::sys::sync(out) != 0) ok = false;
  if (dos::sys::close(out) != 0) ok = false;
  if (ok) ok = dos::sys::rename(temp.c_str(), path.c_str()) == 0 && sync_directory_of(path);
  if (!ok) dos::sys::unlink(temp.c_str());
  return ok;
}

bool remove_durably(const std::string& path) {
  // A name already gone still gets the directory sync, as an earlier removal may not have reached
  // the disk.
  if (dos::sys::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return sync_directory_of(path);
}

bool regular_or_absent(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  // stat follows links, so a link to a regular file passes and a dangling one counts as absent.
  if (dos::sys::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

FileMark mark_of(const std::string& path) {
  struct stat st;
  if (dos::sys::stat(path.c_str(), &st) != 0) return FileMark{dos::FileId{}, 0};
  return FileMark{dos::id_of(st), static_cast<long long>(st.st_size)};
}

bool append_once(const std::string& path, const FileMark& before, const std::string& from, long long start,
                 long long end, FileMark& after) {
  int out = dos::sys::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
  if (out < 0) return false;
  struct stat st;
  bool ok = dos::sys::fstat(out, &st) == 0 && S_ISREG(st.st_mode) && !dos::is_read_only(st);
  bool same = before.id.valid ? before.id == dos::id_of(st) : true;
  long long keep = before.id.valid ? before.length : 0;
  // If before.length is 100 and a stopped run had added 40 bytes, the file is cut from 140 to 100
  // and the append brings it to 140 again. A file with another identity is not cut, only appended
  // to.
  if (ok && same && st.st_size > keep) ok = dos::sys::truncate(out, static_cast<off_t>(keep)) == 0;
  if (ok) ok = append_bytes(from, start, end, out);
  // The last byte appended says whether the kept text ends its line.
  char last = '\n';
  if (ok && end > start) {
    int in = dos::sys::open(from.c_str(), O_RDONLY);
    ok = in >= 0 && dos::sys::seek(in, static_cast<off_t>(end - 1), SEEK_SET) >= 0 && dos::sys::read(in, &last, 1) == 1;
    if (in >= 0) dos::sys::close(in);
  }
  if (ok && last != '\n') ok = write_all(out, "\r\n", 2);
  // The second fstat takes in the appended bytes and an added line end, so the next call's cut
  // keeps them.
  if (ok) ok = dos::sys::sync(out) == 0 && dos::sys::fstat(out, &st) == 0;
  if (dos::sys::close(out) != 0) ok = false;
  if (ok) after = FileMark{dos::id_of(st), static_cast<long long>(st.st_size)};
  return ok && sync_directory_of(path);
}

}  // namespace queue
