#include "dos/text_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/chars.h"
#include "dos/copy_loops.h"
#include "dos/sys.h"

namespace dos {
namespace {

// A DOS program ends a text file with a Ctrl-Z; appending behind it would
// hide everything appended from any reader that honours the mark. Cut the
// Ctrl-Z bytes at the end of the file off first; those inside it stay. Zero
// bytes at the end go with them: a power cut before that cut reached the
// disk can leave the file at its old length with zeros where the Ctrl-Z
// stood, and a reply appended behind a zero byte is no message to the BBS.
bool strip_trailing_ctrl_z(int fd, off_t size) {
  unsigned char tail[512];
  off_t end = size;
  while (end > 0) {
    off_t from = end > static_cast<off_t>(sizeof tail) ? end - static_cast<off_t>(sizeof tail) : 0;
    std::size_t want = static_cast<std::size_t>(end - from);
    if (sys::seek(fd, from, SEEK_SET) < 0) return false;
    ssize_t got = sys::read(fd, tail, want);
    if (got != static_cast<ssize_t>(want)) return false;
    std::size_t keep = want;
    while (keep > 0 && (tail[keep - 1] == ctrl_z || tail[keep - 1] == '\0')) --keep;
    end = from + static_cast<off_t>(keep);
    if (keep > 0) break;
  }
  return end == size || sys::truncate(fd, end) == 0;
}

int open_flags(Mode mode) {
  switch (mode) {
    case Mode::read: return O_RDONLY | O_NONBLOCK;
    case Mode::read_write: return O_RDWR | O_CREAT;
    case Mode::append: return O_RDWR | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

TextFile::~TextFile() {
  close();
  delete[] rbuf_;
  delete[] wbuf_;
}

bool TextFile::open(std::string_view dos_name, Mode mode, std::initializer_list<const TextFile*> distinct_from) {
  close();
  std::string path;
  int fd = -1;
  if (mode == Mode::read) {
    // A file to read is opened as written first: most names are spelled as
    // the host has them, and the open itself tells whether the name is there,
    // so no look of its own goes before it, and a name spelled exactly as
    // asked for always wins. Only a name the host says is missing is opened
    // under the spelling memo's guess (names.h), where the search just found
    // the host's spelling of a name beside this one, and searched for without
    // regard to case when the guess opens nothing. Any other failure of the
    // open is the answer.
    if (!path_as_written(dos_name, path)) return false;
    fd = sys::open(path.c_str(), open_flags(mode), 0666);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      const std::string written = path;
      if (remembered_spelling(written, path)) fd = sys::open(path.c_str(), open_flags(mode), 0666);
      if (fd < 0) {
        path = written;
        if (host_path_missing_as_written(dos_name, path) && path != written)
          fd = sys::open(path.c_str(), open_flags(mode), 0666);
      }
    }
  } else if (host_path(dos_name, path)) {
    fd = sys::open(path.c_str(), open_flags(mode), 0666);
  }
  return take(fd, mode, distinct_from);
}

bool TextFile::open_path(const std::string& host_path, Mode mode,
                         std::initializer_list<const TextFile*> distinct_from) {
  close();
  if (host_path.empty()) return false;
  // A file to write is looked at first, as the name's resolution looks at
  // it: where its directory is missing, the look is the failure a stop's
  // reason names, as it always has.
  struct stat st;
  if (mode != Mode::read) sys::stat(host_path.c_str(), &st);
  return take(sys::open(host_path.c_str(), open_flags(mode), 0666), mode, distinct_from);
}

bool TextFile::take(int fd, Mode mode, std::initializer_list<const TextFile*> distinct_from) {
  if (fd < 0) return false;
  struct stat st;
  bool ok = sys::fstat(fd, &st) == 0;
  if (ok && mode == Mode::read) {
    // Only a regular file has text to serve; a FIFO, device or directory would
    // block the run or make no sense as a reply.
    ok = S_ISREG(st.st_mode);
    if (ok) ok = sys::set_status_flags(fd, O_RDONLY) == 0;
  } else if (ok) {
    ok = !dos::is_read_only(st);
    for (const TextFile* other : distinct_from)
      if (ok && other != nullptr && other->is_open() && other->id() == id_of(st)) ok = false;
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (mode == Mode::append)
        ok = strip_trailing_ctrl_z(fd, st.st_size);
      else
        ok = sys::truncate(fd, 0) == 0;
    }
  }
  if (!ok) {
    sys::close(fd);
    return false;
  }
  fd_ = fd;
  fd_offset_ = mode == Mode::append ? -1 : 0;
  id_ = id_of(st);
  eof_ = ctrl_z_end_ = error_ = write_failed_ = last_was_write_ = after_line_mark_ = position_elsewhere_ = false;
  rpos_ = rlen_ = wlen_ = 0;
  return true;
}

bool TextFile::close() {
  if (fd_ < 0) return true;
  bool ok = drain();
  if (sys::close(fd_) != 0) ok = false;
  fd_ = -1;
  id_ = FileId{};
  rpos_ = rlen_ = wlen_ = 0;
  line_marks_.forget();
  // The buffers stay with the stream: the run opens one requested file after
  // another through the same stream and allocates nothing per request.
  return ok && !write_failed_;
}

bool TextFile::refill() {
  if (fd_ < 0) {
    eof_ = true;
    return false;
  }
  if (last_was_write_) {
    // Reading straight after writing, with no rewind between, is a stream
    // error, as it is in the C runtime the BBS tools were built with.
    error_ = eof_ = true;
    return false;
  }
  // A stream gets the buffer of the direction it is used in, once for its life.
  if (rbuf_ == nullptr) rbuf_ = new unsigned char[buffer_size];
  const std::size_t want = after_line_mark_ ? line_mark_read : buffer_size;
  ssize_t got = position_elsewhere_ ? sys::read_at(fd_, rbuf_, want, static_cast<off_t>(fd_offset_))
                                    : sys::read(fd_, rbuf_, want);
  after_line_mark_ = false;
  if (got <= 0) {
    if (got < 0) error_ = true;
    eof_ = true;
    rpos_ = rlen_ = 0;
    return false;
  }
  rpos_ = 0;
  rlen_ = static_cast<std::size_t>(got);
  ctrl_z_at_ = static_cast<std::size_t>(-1);  // not looked for in these bytes yet
  if (fd_offset_ >= 0) fd_offset_ += got;
  return true;
}

// A Ctrl-Z in a BBS file is rare; it is looked for once per buffer, so that
// passing a line costs only the search for its line feed.
std::size_t TextFile::ctrl_z_ahead() {
  if (ctrl_z_at_ < rpos_ || ctrl_z_at_ > rlen_) {
    const void* z = std::memchr(rbuf_ + rpos_, ctrl_z, rlen_ - rpos_);
    ctrl_z_at_ = z != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - rbuf_) : rlen_;
  }
  return ctrl_z_at_;
}

int TextFile::hit_ctrl_z() {
  eof_ = true;
  ctrl_z_end_ = true;
  return end_of_file;
}

std::size_t TextFile::read(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    copy_loops::Delivered got = copy_loops::apply_input_rule(rbuf_ + rpos_, rlen_ - rpos_, out + done, n - done);
    rpos_ += got.taken;
    done += got.given;
    if (got.ctrl_z) {
      hit_ctrl_z();
      break;
    }
  }
  return done;
}

void TextFile::skip_line() {
  while (!eof_) {
    if (rpos_ == rlen_ && !refill()) return;
    // Carriage returns are dropped anyway; only the line feed and a Ctrl-Z
    // before it matter here.
    const unsigned char* from = rbuf_ + rpos_;
    std::size_t avail = rlen_ - rpos_;
    const void* lf = std::memchr(from, '\n', avail);
    std::size_t span = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - from) : avail;
    const void* z = std::memchr(from, ctrl_z, span);
    if (z != nullptr) {
      rpos_ += static_cast<std::size_t>(static_cast<const unsigned char*>(z) - from);
      hit_ctrl_z();
      return;
    }
    rpos_ += span;
    if (lf != nullptr) {
      ++rpos_;
      return;
    }
  }
}

std::size_t TextFile::read_line(char* out, std::size_t keep) {
  std::size_t n = 0;
  while (!eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    const unsigned char* from = rbuf_ + rpos_;
    const std::size_t avail = rlen_ - rpos_;
    const void* lf = std::memchr(from, '\n', avail);
    const std::size_t span =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - from) : avail;
    const void* z = std::memchr(from, ctrl_z, span);
    const std::size_t take =
        z != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - from) : span;
    // The line's text between its carriage returns, a run at a time.
    for (std::size_t at = 0; at < take;) {
      const void* cr = std::memchr(from + at, '\r', take - at);
      const std::size_t end =
          cr != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - from) : take;
      if (n < keep) std::memcpy(out + n, from + at, std::min(end - at, keep - n));
      n += end - at;
      at = end + (cr != nullptr ? 1 : 0);
    }
    rpos_ += take;
    if (z != nullptr) {
      hit_ctrl_z();
      break;
    }
    if (lf != nullptr) {
      ++rpos_;
      break;
    }
  }
  return n;
}

// At a line start: passes the carriage returns the buffer holds there and
// gives the line's first character, or -1 when the buffer ran out before it
// (refill and look again).
inline int TextFile::past_crs() {
  while (rpos_ < rlen_ && rbuf_[rpos_] == '\r') ++rpos_;
  return rpos_ < rlen_ ? rbuf_[rpos_] : -1;
}

int TextFile::skip_lines_to(const bool (&first)[256]) {
  bool line_start = true;
  while (!eof_) {
    if (rpos_ == rlen_) {
      if (!line_start) seek_over_unmarked_lines(first, line_start);
      if (!refill()) break;
    }
    if (line_start) {
      int c = past_crs();
      if (c < 0) continue;
      if (c == ctrl_z) return hit_ctrl_z();
      if (first[c]) return c;
      line_start = false;
      if (seek_over_unmarked_lines(first, line_start)) continue;
    }
    const std::size_t z = ctrl_z_ahead();
    rpos_ = copy_loops::next_line_to_look_at(rbuf_, rpos_, z, first, line_start);
    if (!line_start && z < rlen_) return hit_ctrl_z();
  }
  return end_of_file;
}

int TextFile::copy_lines_to(TextFile& to, const bool (&first)[256], std::size_t& left, Pieces& pieces) {
  to.line_marks_.forget();
  if (!to.start_writing()) return end_of_file;
  // The reading position is never taken for a piece's start.
  std::size_t until = pieces.length - pieces.into_piece % pieces.length;
  int found = end_of_file;
  while (!eof_ && left > 0) {
    if (rpos_ == rlen_ && !refill()) break;
    if (buffer_size - to.wlen_ < 18) to.drain();
    std::size_t z = ctrl_z_ahead();
    copy_loops::Passed p = copy_loops::apply_both_rules(rbuf_ + rpos_, z - rpos_, to.wbuf_ + to.wlen_,
                                                        buffer_size - to.wlen_, left, first, pieces.length, until);
    until = p.until;
    rpos_ += p.taken;
    to.wlen_ += p.given;
    left -= p.delivered;
    if (p.stop == copy_loops::Passed::at_wanted_piece) {
      found = rbuf_[rpos_];
      break;
    }
    if (left == 0) break;
    if (rpos_ == z && z < rlen_) {
      found = hit_ctrl_z();
      break;
    }
  }
  pieces.into_piece = (pieces.length - until) % pieces.length;
  return found;
}

// The marks are file offsets counted from the start, so only a stream that
// has written nothing and stands at its start can keep them.
void TextFile::remember_line_starts(const bool (&first)[256]) {
  line_marks_.forget();
  if (fd_ < 0 || last_was_write_ || fd_offset_ != 0 || rlen_ != 0) return;
  line_marks_.start(first);
}

// Called inside a line already looked at. Goes to the next line start worth
// a look (or to where the marks end) when that lies well beyond what the
// buffer holds; what is buffered, and a short way past it, is scanned as it
// stands: a seek and a read cost about what reading and scanning that much
// does. Behind a mark only a little is read, enough for the line there and
// the marks close behind it: the next one far away is sought again.
bool TextFile::seek_over_unmarked_lines(const bool (&first)[256], bool& line_start) {
  if (last_was_write_ || fd_offset_ < 0) return false;
  long long to = 0;
  bool to_line_start = false;
  if (!line_marks_.next_from(first, tell(), to, to_line_start)) return false;
  if (to - fd_offset_ < static_cast<long long>(line_mark_gap)) return false;
  // The next read says where it reads: a seek of its own would cost as much
  // as the read again.
  rpos_ = rlen_ = 0;
  fd_offset_ = to;
  position_elsewhere_ = true;
  after_line_mark_ = true;
  line_start = to_line_start;
  return true;
}

void TextFile::copy_to(TextFile& to) {
  if (!to.start_writing()) return;
  bool cr_last = false;
  LineMarks& marks = to.line_marks_;
  while (!eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    const std::size_t z = ctrl_z_ahead();
    const unsigned char* const end = rbuf_ + z;
    // Each LF read is written, and the line behind it in the copy begins with
    // the first byte read after it that is no CR: the copy drops every CR and
    // writes each LF as CR LF.
    if (marks.line_open()) marks.line_start_at(rbuf_ + rpos_, end, marks.open_line());
    while (rpos_ < z) {
      if (to.wlen_ == buffer_size) {
        // A CR whose LF is not in sight yet goes out only with what follows it.
        to.wlen_ -= cr_last ? 1 : 0;
        to.drain();
        if (cr_last) to.wbuf_[to.wlen_++] = '\r';
      }
      if (marks.marking()) {
        // Most lines begin right behind their LF with a byte that is no CR;
        // the look at the others is made apart.
        rpos_ += copy_loops::rewrite_line_ends(rbuf_ + rpos_, z - rpos_, to.wbuf_, to.wlen_, buffer_size, cr_last,
                                               [&](const unsigned char* lf, std::size_t line_start) {
                                                 const unsigned char* const next = lf + 1;
                                                 const long long at =
                                                     marks.written() + static_cast<long long>(line_start);
                                                 if (next == end || *next == '\r')
                                                   marks.line_start_at(next, end, at);
                                                 else
                                                   marks.line_begins_with(*next, at);
                                               });
      } else {
        rpos_ += copy_loops::rewrite_line_ends(rbuf_ + rpos_, z - rpos_, to.wbuf_, to.wlen_, buffer_size, cr_last,
                                               [](const unsigned char*, std::size_t) {});
      }
    }
    if (z < rlen_) {
      hit_ctrl_z();
      break;
    }
  }
  // A CR at the very end has no LF behind it.
  if (cr_last) --to.wlen_;
}

std::size_t TextFile::take_run(const bool (&member)[256], char* out, std::size_t keep, std::size_t limit,
                               bool* passed_line_feed) {
  std::size_t n = 0;
  while (n < limit && !eof_) {
    if (rpos_ == rlen_ && !refill()) break;
    std::size_t at = rpos_;
    while (at < rlen_ && n < limit) {
      unsigned char c = rbuf_[at];
      if (c == '\r') {
        ++at;
        continue;
      }
      if (c == ctrl_z || !member[c]) {
        rpos_ = at;
        if (c == ctrl_z) hit_ctrl_z();
        return n;
      }
      if (c == '\n' && passed_line_feed != nullptr) *passed_line_feed = true;
      if (n < keep) out[n] = static_cast<char>(c);
      ++n;
      ++at;
    }
    rpos_ = at;
  }
  return n;
}

void TextFile::discard_read_ahead() {
  // Bytes read ahead but not delivered are given back, so a write after a
  // read lands where reading stopped.
  // A write whose place cannot be found would land in the wrong spot.
  if (position_elsewhere_) {
    const off_t at = static_cast<off_t>(tell());
    if (sys::seek(fd_, at, SEEK_SET) != at) write_failed_ = error_ = true;
    position_elsewhere_ = false;
  } else if (rlen_ > rpos_ && sys::seek(fd_, -static_cast<off_t>(rlen_ - rpos_), SEEK_CUR) < 0) {
    write_failed_ = error_ = true;
  }
  rpos_ = rlen_ = 0;
}

void TextFile::seek_to(long long offset) {
  if (fd_ < 0) return;
  drain();
  // The copies are done.
  line_marks_.finish();
  bool there = offset >= 0 && sys::seek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  rpos_ = rlen_ = 0;
  eof_ = ctrl_z_end_ = error_ = last_was_write_ = after_line_mark_ = position_elsewhere_ = false;
  // A stream that could not go back to its start would read on from wherever
  // it stood: the rest of a spool would look like all of it, and an emptied
  // work copy like one without requests. It reads as failed instead.
  fd_offset_ = there ? offset : -1;
  if (!there) eof_ = error_ = true;
}

long long TextFile::tell() {
  if (fd_ < 0 || last_was_write_ || fd_offset_ < 0) return -1;
  return fd_offset_ - static_cast<long long>(rlen_ - rpos_);
}

bool TextFile::step_past_ctrl_z() {
  if (!ctrl_z_end_ || rpos_ >= rlen_ || rbuf_[rpos_] != ctrl_z) return false;
  ++rpos_;
  eof_ = ctrl_z_end_ = false;
  return true;
}

void TextFile::resume_after_eof() {
  if (fd_ < 0 || ctrl_z_end_ || error_) return;
  eof_ = false;
}

// False when the stream is not open; the write then counts as failed.
bool TextFile::start_writing() {
  if (fd_ < 0) {
    write_failed_ = true;
    return false;
  }
  if (!last_was_write_) {
    // Writing again after reading moves what the marks stand for.
    if (!line_marks_.fresh() || tell() != 0) line_marks_.forget();
    discard_read_ahead();
    last_was_write_ = true;
    fd_offset_ = -1;
  }
  if (wbuf_ == nullptr) wbuf_ = new char[buffer_size];
  return true;
}

void TextFile::write(std::string_view text) {
  line_marks_.forget();
  if (!start_writing()) return;
  while (!text.empty()) {
    if (buffer_size - wlen_ < 2) {
      drain();
      continue;
    }
    std::size_t taken =
        copy_loops::apply_output_rule(text.data(), text.size(), wbuf_ + wlen_, buffer_size - wlen_, wlen_);
    text.remove_prefix(taken);
  }
}

bool TextFile::drain() {
  std::size_t at = 0;
  while (at < wlen_) {
    ssize_t put = sys::write(fd_, wbuf_ + at, wlen_ - at);
    if (put <= 0) {
      // What cannot be written is dropped; the failure stays on record.
      write_failed_ = error_ = true;
      break;
    }
    at += static_cast<std::size_t>(put);
  }
  // Line marks stand only for bytes that reached the file.
  line_marks_.reached_file(at, at == wlen_);
  // The run syncs the work copy and the reply file before it lets a batch
  // go. Starting their write-back while they grow lets the disk work while
  // the run copies, so that sync waits for the last few megabytes only.
  unwritten_back_ += at;
  if (unwritten_back_ >= writeback_every) {
    sys::start_writeback(fd_);
    unwritten_back_ = 0;
  }
  wlen_ = 0;
  return !write_failed_;
}

bool TextFile::flush() {
  if (fd_ < 0) return false;
  return drain();
}

bool TextFile::sync() {
  if (!flush()) return false;
  // Whatever refuses the sync (a device too) has not put the text on a disk.
  if (sys::sync(fd_) != 0) write_failed_ = true;
  return !write_failed_;
}

bool TextFile::truncate_to(long long length) {
  if (fd_ < 0 || length < 0) return false;
  wlen_ = 0;
  line_marks_.forget();
  if (sys::truncate(fd_, static_cast<off_t>(length)) != 0) return false;
  // What failed to be written is gone with the rest: the file holds its
  // first `length` bytes, and writing may go on behind them.
  write_failed_ = error_ = false;
  return true;
}

long long TextFile::length() {
  if (fd_ < 0) return -1;
  if (last_was_write_) drain();
  struct stat st;
  if (sys::fstat(fd_, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool TextFile::is_read_only() const {
  struct stat st;
  return fd_ >= 0 && sys::fstat(fd_, &st) == 0 && dos::is_read_only(st);
}

bool TextFile::is_regular() const {
  struct stat st;
  return fd_ >= 0 && sys::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool TextFile::wait_until_sole_opener(int milliseconds, bool* told) {
  if (told != nullptr) *told = false;
  if (fd_ < 0) return false;
  // A write lease is granted only while no other process has the file open,
  // and is held for no longer than it takes to ask. Breaking a lease would
  // signal us; nobody can open this file by name any more, but be safe.
  std::signal(SIGIO, SIG_IGN);
  const sys::Deadline deadline = sys::deadline_in(milliseconds);
  for (;;) {
    if (sys::set_lease(fd_, F_WRLCK) == 0) {
      sys::set_lease(fd_, F_UNLCK);
      if (told != nullptr) *told = true;
      return true;
    }
    if (errno != EAGAIN && errno != EBUSY) {
      // No lease to be had here (a file system without leases, or a spool
      // the run does not own and no CAP_LEASE): give a BBS that opened the
      // file just before the move the moment an append takes.
      sys::pause(std::min(milliseconds, 100));
      return false;
    }
    if (told != nullptr) *told = true;
    if (sys::passed(deadline)) return false;
    sys::pause(1);
  }
}

}  // namespace dos
