// Text streams with DOS behaviour on a Linux host.
//
// Files are read and written as bytes underneath; the text-file rule is applied
// here: on input every carriage return is dropped wherever it stands and the
// first Ctrl-Z ends the file; on output every line feed becomes CR LF. The
// end-of-file and error indications are sticky until rewind or close. Reads and
// writes go through one buffer each, so a copy moves blocks, not bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dos/line_marks.h"
#include "dos/names.h"

namespace dos {

// The three ways the run opens a file.
enum class Mode {
  read,        // "r":  must exist and be a regular file
  read_write,  // "w+": created, or cut to nothing; fails on a read-only file
  append,      // "a+": created or kept; every write lands at the end
};

inline constexpr int end_of_file = -1;
inline constexpr unsigned char ctrl_z = 0x1A;

class TextFile {
 public:
  // Each stream reads and writes the file this many bytes at a time; a copy
  // between streams moves blocks of this size too. Every write is a call and
  // a change of the file's time, which cost more than copying the megabyte.
  static constexpr std::size_t buffer_size = 1024 * 1024;

  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Opens a DOS name. A file opened for reading must be a regular file (links
  // followed); a directory, device, FIFO or socket counts as one that cannot be
  // opened. A file opened for writing that is the same file as one of
  // `distinct_from` is refused before anything in it is cut or appended to.
  // Opening an existing file in append mode first removes the Ctrl-Z bytes
  // that end it, a DOS program's end mark, so that what is appended is not
  // hidden behind it, and the zero bytes among them that a power cut can
  // leave in their place.
  bool open(std::string_view dos_name, Mode mode, std::initializer_list<const TextFile*> distinct_from = {});
  // The same for a host path a DOS name was resolved to before (as start-up
  // resolves the run's files), looked up nowhere. False for an empty path.
  bool open_path(const std::string& host_path, Mode mode, std::initializer_list<const TextFile*> distinct_from = {});
  bool is_open() const { return fd_ >= 0; }

  // Writes out what is buffered and closes. False when any write of the
  // stream's life failed or the close did.
  bool close();

  // Reading under the text-file rule. get() gives the next character (0-255)
  // or end_of_file; read() fills up to n characters and gives fewer only at
  // the end of the file or on a read error.
  int get();
  int peek();
  std::size_t read(char* out, std::size_t n);

  // Consumes characters up to and including the next line feed, or to the
  // end of the file, a buffer at a time.
  void skip_line();

  // Consumes one line, up to and including its line feed, or to the end of
  // the file; stores its first `keep` characters (carriage returns dropped,
  // the line feed not stored) in `out` and returns the line's full length.
  // Read a buffer at a time, for readers that take a file line by line.
  std::size_t read_line(char* out, std::size_t keep);
  // Consumes at most `limit` characters for which `member[c]` holds, stopping
  // before the first other one or at the end of the file; the first `keep` of
  // them are stored in `out`. Returns how many were consumed. Sets
  // *passed_line_feed when a line feed was among them. The word primitives'
  // inner loop, run over the buffer without a call per character.
  std::size_t take_run(const bool (&member)[256], char* out, std::size_t keep, std::size_t limit,
                       bool* passed_line_feed);

  // Consumes whole lines, a buffer at a time, until the reading position is
  // at the start of a line whose first character (carriage returns dropped)
  // is one for which `first[c]` holds. The stream must stand at the start of
  // a line, which is the first one looked at. Returns that character, left
  // unread, or end_of_file. What a message body is read for stands only at
  // the start of a few of its lines; the rest are passed over unread.
  int skip_lines_to(const bool (&first)[256]);

  // Where a reader that takes a long line as several pieces begins each of
  // them: at every multiple of `length` (one at least) characters of a line
  // as it stands in the output, its first character included. `into_piece`
  // is how many characters of the current piece the output holds so far;
  // the copy keeps it up to date, and whoever writes between two copies (no
  // line feed) adds what it wrote.
  struct Pieces {
    std::size_t length = static_cast<std::size_t>(-1);
    std::size_t into_piece = 0;
  };
  // Copies what follows into `to` under both rules (carriage returns
  // dropped, the first Ctrl-Z ends, each line feed written as CR LF), from
  // this stream's buffer straight into `to`'s, until the start of a line, or
  // of a later piece of one, whose first character is one for which
  // `first[c]` holds (the reading position itself is never taken for one),
  // the end of the file, or `left` characters, which are counted off it.
  // Returns that character, left unread, or end_of_file (also when `left`
  // ran out). A stream that cannot be written takes nothing. Pieces{} takes
  // lines whole.
  int copy_lines_to(TextFile& to, const bool (&first)[256], std::size_t& left, Pieces& pieces);

  // Copies the rest of the stream into `to` under both rules. Text whose
  // lines end in CR LF comes out as it went in, so such runs are copied as
  // they stand, at the speed of a memory copy; only a lone CR or LF is
  // rewritten.
  void copy_to(TextFile& to);

  // Asked of a stream just opened "w+", before copy_to writes it: while the
  // copies write it, the stream remembers where the lines begin whose first
  // character (carriage returns dropped) is one for which `first[c]` holds,
  // up to `line_marks_kept` of them. Read back, skip_lines_to with this same
  // table then seeks over the lines between, unread, and stops where the
  // scan would. Any other write, a truncate, an open or a close forgets them.
  static constexpr std::size_t line_marks_kept = LineMarks::kept;
  void remember_line_starts(const bool (&first)[256]);

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // True when the end of file came from a Ctrl-Z rather than the file's end.
  bool ended_at_ctrl_z() const { return ctrl_z_end_; }

  // Steps over the Ctrl-Z that ended reading and clears the end of file, so
  // the text behind it can be looked at. False when reading did not end at one.
  bool step_past_ctrl_z();

  // Writes out what is buffered, goes back to the start and clears both
  // indications. A stream that cannot go back to its start shows both set.
  void rewind() { seek_to(0); }
  // The same for any byte offset of the file.
  void seek_to(long long offset);

  // The byte offset in the file of the next character reading would deliver
  // (carriage returns before it counted, as the file holds them); -1 when
  // the host cannot tell. For a stream that is only read.
  long long tell();

  // Lets reading go on after an end of file that was only the file's end at
  // the time (the file may have grown since). An end made by a Ctrl-Z stays.
  void resume_after_eof();

  // Writing: each line feed is stored as CR LF, every other byte as it is.
  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }

  // Writes out the buffer; sync() also makes the host put it on the disk.
  // Both false when any write so far has failed, or the host could not
  // promise the disk has it.
  bool flush();
  bool sync();
  bool write_failed() const { return write_failed_; }

  // Cuts the file back to `length` bytes, dropping whatever is still
  // buffered, and clears a failed write's mark. Used to take back what a
  // failed run (or a reply that did not fit) appended.
  bool truncate_to(long long length);

  // The length the file system records for the open file, in bytes, every
  // carriage return and whatever follows a Ctrl-Z included; -1 on failure.
  long long length();

  FileId id() const { return id_; }

  // The open descriptor, for the byte reader beside this stream
  // (file_bytes.h), which reads what the text-file rule would change; -1
  // while closed.
  int descriptor() const { return fd_; }

  // True when the open file is read-only: it lacks its owner-write bit.
  bool is_read_only() const;
  // True when the open file is a regular file, not a device, FIFO or directory.
  bool is_regular() const;

  // Waits, at most `milliseconds`, until no other process has this file
  // open, so that nobody can still write to it through an earlier open.
  // False when that cannot be told or did not happen in time; *told says
  // which: true when the host answered (another process held it open).
  bool wait_until_sole_opener(int milliseconds, bool* told = nullptr);

 private:
  // The disk is set to work on what was written each time this much more has
  // been: often enough that the sync of a reply of a few megabytes (an
  // encoded binary) waits for little, seldom enough that a long copy is not
  // held up by the calls.
  static constexpr std::size_t writeback_every = 2 * 1024 * 1024;
  // skip_lines_to seeks to a line mark only past this many bytes beyond what
  // it holds, and reads this many behind it (see seek_over_unmarked_lines).
  static constexpr std::size_t line_mark_gap = 16 * 1024;
  static constexpr std::size_t line_mark_read = 4 * 1024;

  // Takes the descriptor an open made (closed again on failure).
  bool take(int fd, Mode mode, std::initializer_list<const TextFile*> distinct_from);
  bool refill();
  std::size_t ctrl_z_ahead();
  int hit_ctrl_z();
  int past_crs();
  void discard_read_ahead();
  bool drain();
  bool start_writing();
  bool seek_over_unmarked_lines(const bool (&first)[256], bool& line_start);

  int fd_ = -1;
  long long fd_offset_ = -1;  // where the descriptor stands, while only reading; -1: not known
  FileId id_;
  bool eof_ = false;
  bool ctrl_z_end_ = false;
  bool error_ = false;
  bool write_failed_ = false;
  bool last_was_write_ = false;
  bool after_line_mark_ = false;  // the next read is one behind a line mark
  // The descriptor's own position is not fd_offset_: reads say where they
  // read, and a write first puts the position where reading stopped.
  bool position_elsewhere_ = false;

  unsigned char* rbuf_ = nullptr;  // raw bytes read ahead, not yet delivered
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
  std::size_t ctrl_z_at_ = 0;  // the first Ctrl-Z at or after rpos_, or rlen_ (see ctrl_z_ahead)
  char* wbuf_ = nullptr;       // bytes translated, waiting to be written
  std::size_t wlen_ = 0;
  std::size_t unwritten_back_ = 0;  // written since write-back was last started

  LineMarks line_marks_;
};

// The fast paths of get() and peek() sit here so that word reading costs no
// call per character.
inline int TextFile::peek() {
  if (eof_) return end_of_file;
  for (;;) {
    while (rpos_ < rlen_) {
      unsigned char c = rbuf_[rpos_];
      if (c == '\r') {
        ++rpos_;
        continue;
      }
      if (c == ctrl_z) return hit_ctrl_z();
      return c;
    }
    if (!refill()) return end_of_file;
  }
}

inline int TextFile::get() {
  int c = peek();
  if (c != end_of_file) ++rpos_;
  return c;
}

}  // namespace dos
