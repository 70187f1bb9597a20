#include "mail/corrupted.h"

#include <cstddef>

#include "dos/chars.h"
#include "dos/words.h"
#include "mail/message.h"

namespace {

// A line's first characters: enough for the words a header begins with.
struct LineStart {
  char text[160];
  std::size_t size = 0;
};

// Reads one line, keeping its start. False at the end of the work copy.
bool read_line(dos::TextFile& in, LineStart& line) {
  line.size = 0;
  if (in.peek() == dos::end_of_file) return false;
  while (line.size < sizeof line.text) {
    int c = in.get();
    if (c == dos::end_of_file || c == '\n') return true;
    line.text[line.size++] = static_cast<char>(c);
  }
  in.skip_line();
  return true;
}

// The first characters of the line's n-th word (from 0), or empty.
std::string_view word(const LineStart& line, int n) {
  std::size_t at = 0;
  for (int i = 0;; ++i) {
    while (at < line.size && dos::is_whitespace(static_cast<unsigned char>(line.text[at]))) ++at;
    std::size_t end = at;
    while (end < line.size && !dos::is_whitespace(static_cast<unsigned char>(line.text[end]))) ++end;
    if (i == n || end == at) return {line.text + at, end - at};
    at = end;
  }
}

bool is_blank(const LineStart& line) { return word(line, 0).empty(); }

// A line the reader would take for a header.
bool can_begin_header(const LineStart& line) { return message::has_header_shape(word(line, 2), word(line, 4)); }

bool ends_message(const LineStart& line) { return message::begins_with({line.text, line.size}, message::end_marker); }

}  // namespace

MessageSpan corrupted_message(dos::TextFile& work_copy, long long from) {
  MessageSpan span;
  work_copy.seek_to(from);
  LineStart line;
  for (;;) {
    long long at = work_copy.tell();
    if (at < 0 || !read_line(work_copy, line)) return {};
    if (!is_blank(line)) {
      span.begin = at;
      break;
    }
  }
  for (;;) {
    long long at = work_copy.tell();
    if (at < 0) return {};
    if (!read_line(work_copy, line)) {
      if (work_copy.error()) return {};
      span.end = at;
      return span;
    }
    if (can_begin_header(line)) {
      span.end = at;
      return span;
    }
    if (ends_message(line)) {
      span.end = work_copy.tell();
      return span.end < 0 ? MessageSpan{} : span;
    }
  }
}

PathText corrupted_messages_name(std::string_view work_copy_name) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < work_copy_name.size(); ++i)
    if (dos::is_separator(work_copy_name[i]) || (i == 1 && dos::has_drive_prefix(work_copy_name))) cut = i + 1;
  PathText name(work_copy_name.substr(0, cut));
  name.append(corrupted_messages_file);
  return name;
}
