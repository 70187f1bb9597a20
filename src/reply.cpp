#include "reply.h"

#include <cstring>

#include "dos/chars.h"

namespace reply {
namespace {

constexpr std::string_view send = "SP  ";          // + sender " " route " < " callsign " \n"
constexpr std::string_view title_line = "File: ";  // + title " \n"
constexpr std::string_view producer = "Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version ";
constexpr std::string_view from_the = " from the ";  // "File: " title + this + callsign + " BBS\n"
constexpr std::string_view end = "\n/EX\n";
constexpr std::string_view apology_top = "\n \n Sorry the server could not process your request \n for the file: ";
constexpr std::string_view apology_rest =
    " \n\n"
    " Please be sure to check the spelling and path of your \n"
    " request, as the server could not find this file. \n"
    " Thank you... \n \n";

void write_head(dos::TextFile& out, const Address& to) {
  for (std::string_view part :
       {send, to.sender, std::string_view(" "), to.route, std::string_view(" < "), to.callsign, std::string_view(" \n"),
        title_line, to.title, std::string_view(" \n"), producer, version, std::string_view("\n"), title_line, to.title,
        from_the, to.callsign, std::string_view(" BBS\n")})
    out.write(part);
}

// The position of the next slash in block[from, len), or len.
std::size_t next_slash(const char* block, std::size_t from, std::size_t len) {
  const void* p = std::memchr(block + from, '/', len - from);
  return p != nullptr ? static_cast<std::size_t>(static_cast<const char*>(p) - block) : len;
}

}  // namespace

Text title_of(const Text& requested_name) {
  Text title = requested_name;
  for (std::size_t i = 0; title[i] != '\0'; ++i) title[i] = dos::to_upper(title[i]);
  return title;
}

// A line that begins with /EX or /AB, in any case, would end or throw away the
// reply in the BBS's import, and whatever follows it would be imported as
// messages of their own. Such a line is sent with a blank in front.
bool ends_reply(const char* line) {
  char a = dos::to_upper(line[1]), b = dos::to_upper(line[2]);
  return line[0] == '/' && ((a == 'E' && b == 'X') || (a == 'A' && b == 'B'));
}

// Only a slash can begin a line that needs the blank, so the scan goes from
// slash to slash, not line to line. A slash that begins a line within the
// last two characters of a block is carried into the next block, so the test
// always sees a line's first three characters.
void copy_served_text(dos::TextFile& from, dos::TextFile& to, std::span<char> block) {
  const std::size_t block_size = block.size() - 2;
  char* const buf = block.data();
  std::size_t carried = 0;
  bool line_start = true;  // the block's first character begins a line
  for (;;) {
    std::size_t len = carried + from.read(buf + carried, block_size);
    bool at_end = from.eof() || from.error();
    std::size_t done = 0, keep = len;
    for (std::size_t at = next_slash(buf, 0, len); at < len; at = next_slash(buf, at + 1, len)) {
      if (at == 0 ? !line_start : buf[at - 1] != '\n') continue;
      if (len - at < 3) {
        if (!at_end) keep = at;
        break;
      }
      if (ends_reply(buf + at)) {
        to.write(std::string_view(buf + done, at - done));
        to.write(' ');
        done = at;
      }
    }
    to.write(std::string_view(buf + done, keep - done));
    if (keep > 0) line_start = buf[keep - 1] == '\n';
    carried = len - keep;
    if (carried > 0) std::memmove(buf, buf + keep, carried);
    if (at_end) break;
  }
}

void write_file_reply(dos::TextFile& out, const Address& to, dos::TextFile& served) {
  static char block[dos::TextFile::buffer_size + 2];
  write_head(out, to);
  out.write("\n");
  copy_served_text(served, out, block);
  out.write(end);
}

void write_apology(dos::TextFile& out, const Address& to) {
  write_head(out, to);
  for (std::string_view part : {apology_top, to.title, apology_rest, end}) out.write(part);
}

}  // namespace reply
