// Where the lines worth a look begin in a file a text stream writes
// (TextFile::remember_line_starts): the take-over writes the work copy and
// marks, as its copy stores each LF, the body lines the request reader will
// stop at, so that reading it back seeks from mark to mark over the lines
// between, unread.
//
// The rule, in one place: a line start is marked when the first byte behind
// its CRs is one of `first`; the marks are file offsets, so they are kept
// only for a file written from its start by copies alone, and stand only for
// bytes that reached the file; any other write, a truncate, an open or a
// close forgets them. Once the copies are done they end where the copies
// stopped (at a line start, or inside a line), and past the last of the
// `kept` marks reading scans again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace dos {

class LineMarks {
 public:
  static constexpr std::size_t kept = 64 * 1024;

  // Marks a file that holds nothing yet, from its start.
  void start(const bool (&first)[256]) {
    if (!marks_) marks_ = std::make_unique<long long[]>(kept);
    state_ = State::marking;
    first_ = &first;
    count_ = 0;
    written_ = line_ = 0;
    line_open_ = true;
  }
  void forget() { state_ = State::none; }

  // ---- While the copies write -------------------------------------------------

  bool marking() const { return state_ == State::marking; }
  // Marking, and nothing written yet.
  bool fresh() const { return marking() && written_ == 0; }
  const bool (&first() const)[256] { return *first_; }
  // Where the next byte stored goes in the file: what reached it so far.
  long long written() const { return written_; }
  // A line start whose first characters are still to be read.
  bool line_open() const { return marking() && line_open_; }
  long long open_line() const { return line_; }

  // The buffer of `stored` bytes was written out, all of it or not.
  void reached_file(std::size_t stored, bool all) {
    if (!marking()) return;
    if (all)
      written_ += static_cast<long long>(stored);
    else
      forget();
  }

  // The line start at file offset `at`, whose text is read from `from` on
  // up to `end` (the end of what was read, or the Ctrl-Z where the copy
  // stops): marked when the first byte behind its CRs is one of `first`;
  // when nothing but CRs stands before `end`, the line waits for the next
  // bytes read, and the marks end at it if the copies end first.
  void line_start_at(const unsigned char* from, const unsigned char* end, long long at) {
    if (!marking()) return;
    while (from < end && *from == '\r') ++from;
    line_ = at;
    line_open_ = from == end;
    if (!line_open_ && (*first_)[*from]) add(at);
  }
  // The same for a line start whose first byte `c` is known to be no CR.
  void line_begins_with(unsigned char c, long long at) {
    if ((*first_)[c] && marking()) add(at);
  }

  // The copies are done: the marks hold up to where they wrote, or to the
  // line start whose first character is not written yet.
  void finish() {
    if (marking()) end_at(line_open_ ? line_ : written_, line_open_);
  }

  // ---- Once the copies are done ---------------------------------------------

  // Where reading at file offset `at`, inside a line, with this same table
  // goes on: the next mark, or where the marks end, and whether that is a
  // line start. False when there are no marks for `first`, or `at` lies
  // past them.
  bool next_from(const bool (&first)[256], long long at, long long& to, bool& line_start) const {
    if (state_ != State::done || first_ != &first || at > end_) return false;
    const long long* const marks = marks_.get();
    const long long* const marks_end = marks + count_;
    const long long* next = std::lower_bound(marks, marks_end, at);
    const bool to_mark = next != marks_end && *next < end_;
    to = to_mark ? *next : end_;
    line_start = to_mark || ends_at_line_start_;
    return true;
  }

 private:
  // Past the last mark kept, reading scans again from the line start that
  // would have been the next.
  void add(long long at) {
    if (count_ == kept)
      end_at(at, true);
    else
      marks_[count_++] = at;
  }
  void end_at(long long at, bool line_start) {
    state_ = State::done;
    end_ = at;
    ends_at_line_start_ = line_start;
  }

  enum class State { none, marking, done } state_ = State::none;
  const bool (*first_)[256] = nullptr;
  std::unique_ptr<long long[]> marks_;
  std::size_t count_ = 0;
  long long written_ = 0;  // bytes of the copies that reached the file
  long long line_ = 0;     // the last line start looked at
  bool line_open_ = true;  // only CRs of it read yet
  long long end_ = 0;      // once done: every line start worth a look before it is marked
  bool ends_at_line_start_ = true;
};

}  // namespace dos
