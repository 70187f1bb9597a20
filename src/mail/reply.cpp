#include "mail/reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "dos/chars.h"
#include "dos/sys.h"
#include "mail/message.h"

namespace reply {
namespace {

constexpr std::string_view send = "SP  ";          // + sender " " route " < " callsign " \n"
constexpr std::string_view title_line = "File: ";  // + title " \n"
constexpr std::string_view producer = "Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version ";
constexpr std::string_view from_the = " from the ";  // "File: " title + this + callsign + " BBS\n"
constexpr std::string_view end = "\n/EX\n";
constexpr std::string_view apology_top = "\n \n Sorry the server could not process your request \n for the file: ";
constexpr std::string_view apology_check =
    " \n\n"
    " Please be sure to check the spelling and path of your \n"
    " request, as the server could not find this file. \n";
constexpr std::string_view thanks = " Thank you... \n \n";

// The reply to a file over the size cap: "... It is SIZE bytes long, and the
// server sends files of at most LIMIT bytes."
constexpr std::string_view too_large_top = "\n \n Sorry the server could not send you the file: ";
constexpr std::string_view too_large_size = " \n\n It is ";                                             // + size
constexpr std::string_view too_large_limit = " bytes long, and the server sends files of \n at most ";  // + limit
constexpr std::string_view too_large_tail = " bytes. \n";

// The reply to a file that changed while its parts were sent: the size
// reply's first sentence, then "It changed while the server was sending it."
constexpr std::string_view changed_tail =
    " \n\n It changed while the server was sending it. \n"
    " Please ask for this file again later. \n";

// The reply to a file whose reply did not fit on the disk.
constexpr std::string_view no_room_tail =
    " \n\n It is too large to send now. \n"
    " Please ask for this file again later. \n";

// The reply to a returned 7PLUS error report that gets no correction:
// "Sorry the server could not answer your 7PLUS error report for the
// file: TITLE", then why and what to do.
constexpr std::string_view report_top =
    "\n \n Sorry the server could not answer your 7PLUS error report \n for the file: ";
constexpr std::string_view report_malformed =
    " \n\n The report is damaged: its CRC line does not check. \n"
    " Please send the .ERR file your decoder wrote again, unchanged. \n";
constexpr std::string_view report_other_file =
    " \n\n The report is not for this file: its name or size differs. \n"
    " Please send it under the title of the file it is for. \n";
constexpr std::string_view report_changed =
    " \n\n The file has changed since its parts were sent, so a correction \n"
    " would not fit them. Please ask for the whole file again. \n";

// The reply to a request past the limit per sender: the apology's first
// sentence, then "The server answers at most N requests from one user ...".
constexpr std::string_view flood_limit = " \n\n The server answers at most ";  // + limit
constexpr std::string_view flood_tail =
    " requests from one user \n"
    " at a time. Please ask for this file again later. \n";

// The reply to a message of more requests than MAXFILES: "The server
// answers at most N requests in one message. These were not answered:",
// one line each, and "and K more." for those it does not name.
constexpr std::string_view per_message_limit = "\n \n Sorry the server answers at most ";  // + limit
constexpr std::string_view per_message_tail = " requests in one message. \n These were not answered: \n";
constexpr std::string_view not_answered_indent = "   ";    // + name + " \n"
constexpr std::string_view not_answered_more = "   and ";  // + count
constexpr std::string_view not_answered_more_tail = " more \n";
constexpr std::string_view not_answered_ask = " Please ask for them in another message. \n";

// A listing: one line an entry, "NAME  SIZE  DATE", a directory's name
// ending in a backslash and "<DIR>" for its size, and a closing line
// "Entries left out: N. ..." when the listing was capped.
constexpr std::string_view directory_mark = "<DIR>";
// Behind the date of a file that goes out encoded (BINARY on).
constexpr std::string_view binary_mark = "  binary";
constexpr std::string_view left_out_head = " Entries left out: ";  // + count
constexpr std::string_view left_out_tail = ". Please ask with a narrower mask. \n";
// A search's closing line: "Files left out: N. Please ask with more words."
constexpr std::string_view hits_left_out_head = " Files left out: ";  // + count
constexpr std::string_view hits_left_out_tail = ". Please ask with more words. \n";

// A part's title: "TITLE part N/M".
constexpr std::string_view part_mark = " part ";  // + number "/" count

// A listing's names are padded to this column, so sizes and dates line up.
constexpr std::size_t name_column = 32;
constexpr std::string_view blanks = "                                ";
static_assert(blanks.size() == name_column);
// A described listing's names are padded to this narrower column.
constexpr std::size_t described_name_column = 16;

// "NAME<blanks> SIZE  YYYY-MM-DD HH:MM", the date in local time as the run log's.
void write_listing_line(GuardedText& out, const ListingLine& line) {
  const std::string_view name = line.name.view();
  out.write(name);
  if (name.size() < name_column) out.write(blanks.substr(name.size()));
  const Decimal size = decimal(line.size);
  const std::string_view size_text = line.directory ? directory_mark : size.view();
  // The reentrant form reads the zone once a run; the shared one would look
  // at /etc/localtime again for every line of every listing.
  std::tm local{};
  localtime_r(&line.modified, &local);
  char rest[64];
  const std::string_view mark = line.binary ? binary_mark : std::string_view();
  int n = std::snprintf(rest, sizeof rest, " %10.*s  %04d-%02d-%02d %02d:%02d%.*s\n",
                        static_cast<int>(size_text.size()), size_text.data(), local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, static_cast<int>(mark.size()), mark.data());
  out.write(std::string_view(rest, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof rest) - 1))));
}

// Only a piece that begins with a slash can need the blank.
struct SlashLines {
  bool first[256] = {};
  constexpr SlashLines() { first[static_cast<unsigned char>('/')] = true; }
};
constexpr SlashLines slash_lines;

// The served text stands at a slash that begins a piece: sends the piece's
// first characters, with the blank in front when they are an end or abort
// marker. Only characters within the `left` of this part count: a marker
// that the part's end cuts is none. What follows them is copied as usual;
// `written` grows by what is sent here.
void send_slash_piece(dos::TextFile& from, dos::TextFile& to, std::size_t& left, std::size_t& written) {
  char piece[3] = {static_cast<char>(from.get()), 0, 0};
  --left;
  int next = left > 0 ? from.peek() : dos::end_of_file;
  char second = dos::to_upper(static_cast<char>(next));
  if (next == dos::end_of_file || (second != message::end_marker[1] && second != message::abort_marker[1])) {
    to.write(piece[0]);
    ++written;
    return;
  }
  piece[1] = static_cast<char>(from.get());
  --left;
  next = left > 0 ? from.peek() : dos::end_of_file;
  if (next != dos::end_of_file) piece[2] = static_cast<char>(next);
  if (next != dos::end_of_file && ends_reply(piece)) {
    to.write(' ');
    ++written;
  }
  to.write(std::string_view(piece, 2));
  written += 2;
}

// A reply's text after its head, then its end marker: the text goes through
// the guard, the end marker as it is.
void write_text_and_end(dos::TextFile& out, const Address& to, std::initializer_list<std::string_view> parts) {
  GuardedText text(out);
  for (std::string_view part : parts) text.write(part);
  text.finish();
  write_end(out, to);
}

// A described listing's line: "NAME<blanks> SIZE  YYYY-MM-DD  DESCRIPTION",
// the name padded to 16 columns, the binary mark behind the date as in a
// plain listing, cut where the mailbox's first piece ends.
void write_described_line(GuardedText& out, const ListingLine& line) {
  char text[256];
  const std::string_view name = line.name.view();
  std::size_t n = name.size();
  std::memcpy(text, name.data(), n);
  while (n < described_name_column) text[n++] = ' ';
  const Decimal size = decimal(line.size);
  const std::string_view size_text = line.directory ? directory_mark : size.view();
  std::tm local{};
  localtime_r(&line.modified, &local);
  const int w = std::snprintf(text + n, sizeof text - n, " %9.*s  %04d-%02d-%02d", static_cast<int>(size_text.size()),
                              size_text.data(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  n += static_cast<std::size_t>(std::clamp(w, 0, static_cast<int>(sizeof text - n - 1)));
  const std::string_view parts[] = {line.binary ? binary_mark : "", line.description.empty() ? "" : "  ",
                                    line.description};
  for (std::string_view part : parts) {
    const std::size_t take = std::min(part.size(), sizeof text - n);
    if (take > 0) std::memcpy(text + n, part.data(), take);
    n += take;
  }
  // One piece a line: no marker can begin anywhere but at its name.
  out.write(std::string_view(text, std::min(n, mailbox_piece)));
  out.write("\n");
}

}  // namespace

void write_head(dos::TextFile& out, const Address& to) {
  for (std::string_view part :
       {send, to.sender, std::string_view(" "), to.route, std::string_view(" < "), to.callsign, std::string_view(" \n"),
        title_line, to.title, std::string_view(" \n"), producer, version, std::string_view("\n"), title_line, to.title,
        from_the, to.callsign, std::string_view(" BBS\n")})
    out.write(part);
}

void write_end(dos::TextFile& out, const Address& to) {
  if (to.footer != nullptr) {
    to.footer->rewind();
    out.write("\n");
    copy_served_text(*to.footer, out);
  }
  out.write(end);
}

Text title_of(const Text& requested_name) {
  Text title = requested_name;
  for (std::size_t i = 0; title[i] != '\0'; ++i) title[i] = dos::to_upper(title[i]);
  return title;
}

// A piece that begins with /EX or /AB, in any case, would end or throw away
// the reply in the BBS's import, and whatever follows it would be imported as
// messages of their own. Such a piece is sent with a blank in front.
bool ends_reply(const char* piece) {
  const std::string_view start(piece, 3);
  return message::begins_with(start, message::end_marker) || message::begins_with(start, message::abort_marker);
}

// The text goes from the served file's buffer straight into the reply's,
// stopping only where a piece of a line begins with a slash. A run asked to
// stop takes its replies back anyway: a long file is not read to its end
// first.
void copy_served_text(dos::TextFile& from, dos::TextFile& to, long long limit) {
  std::size_t left = limit < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit);
  dos::TextFile::Pieces pieces{mailbox_piece, 0};
  for (int c = left > 0 ? from.peek() : dos::end_of_file; c != dos::end_of_file && !dos::sys::stop_requested();
       c = from.copy_lines_to(to, slash_lines.first, left, pieces))
    if (c == '/') send_slash_piece(from, to, left, pieces.into_piece);
}

void write_file_reply(dos::TextFile& out, const Address& to, dos::TextFile& served, long long limit) {
  write_head(out, to);
  out.write("\n");
  copy_served_text(served, out, limit);
  write_end(out, to);
}

void begin_encoded_reply(dos::TextFile& out, const Address& to) {
  write_head(out, to);
  out.write("\n");
}

void write_encoded_lines(dos::TextFile& out, std::string_view lines) {
  std::size_t from = 0;
  for (std::size_t at = 0; at < lines.size();) {
    if (lines[at] == '/' && lines.size() - at >= 3 && ends_reply(lines.data() + at)) {
      out.write(lines.substr(from, at - from));
      out.write(' ');
      from = at;
    }
    const void* lf = std::memchr(lines.data() + at, '\n', lines.size() - at);
    at = lf == nullptr ? lines.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - lines.data()) + 1;
  }
  out.write(lines.substr(from));
}

void end_encoded_reply(dos::TextFile& out, const Address& to) { write_end(out, to); }

void write_apology(dos::TextFile& out, const Address& to) {
  write_head(out, to);
  write_text_and_end(out, to, {apology_top, to.title, apology_check, thanks});
}

void write_too_large(dos::TextFile& out, const Address& to, long long size, long long limit) {
  const Decimal size_text = decimal(size), limit_text = decimal(limit);
  write_head(out, to);
  write_text_and_end(out, to,
                     {too_large_top, to.title, too_large_size, size_text.view(), too_large_limit, limit_text.view(),
                      too_large_tail, thanks});
}

void write_no_room(dos::TextFile& out, const Address& to) {
  write_head(out, to);
  for (std::string_view part : {too_large_top, to.title, no_room_tail, thanks}) out.write(part);
  write_end(out, to);
}

void write_changed(dos::TextFile& out, const Address& to) {
  write_head(out, to);
  for (std::string_view part : {too_large_top, to.title, changed_tail, thanks}) out.write(part);
  write_end(out, to);
}

void write_report_fault(dos::TextFile& out, const Address& to, seven_plus::ReportFault fault) {
  const std::string_view why = fault == seven_plus::ReportFault::changed      ? report_changed
                               : fault == seven_plus::ReportFault::other_file ? report_other_file
                                                                              : report_malformed;
  write_head(out, to);
  write_text_and_end(out, to, {report_top, to.title, why, thanks});
}

void write_over_limit(dos::TextFile& out, const Address& to, long long limit) {
  const Decimal limit_text = decimal(limit);
  write_head(out, to);
  write_text_and_end(out, to, {apology_top, to.title, flood_limit, limit_text.view(), flood_tail, thanks});
}

void write_not_answered(dos::TextFile& out, const Address& to, long long limit, std::span<const Text> names,
                        long long unnamed) {
  const Decimal limit_text = decimal(limit), unnamed_text = decimal(unnamed);
  write_head(out, to);
  GuardedText text(out);
  for (std::string_view part : {per_message_limit, limit_text.view(), per_message_tail}) text.write(part);
  for (const Text& name : names)
    for (std::string_view part : {not_answered_indent, name.view(), std::string_view(" \n")}) text.write(part);
  if (unnamed > 0)
    for (std::string_view part : {not_answered_more, unnamed_text.view(), not_answered_more_tail}) text.write(part);
  for (std::string_view part : {not_answered_ask, thanks}) text.write(part);
  text.finish();
  write_end(out, to);
}

PartTitle part_title(const Text& title, long long number, long long count) {
  const Decimal n = decimal(number), m = decimal(count);
  Text mark{part_mark};
  mark.append(n.view());
  mark.append("/");
  mark.append(m.view());
  return marked_title(title, mark.view());
}

PartTitle marked_title(const Text& title, std::string_view mark) {
  // "File: " TITLE " " must fit the title line the mailbox keeps; the name
  // gives way, never the mark that tells the parts apart.
  const std::size_t room = title_line_limit - title_line.size() - 1;
  PartTitle marked{title.view().substr(0, room > mark.size() ? room - mark.size() : 0)};
  marked.append(mark);
  return marked;
}

void write_listing(dos::TextFile& out, const Address& to, std::span<const ListingLine> lines, long long left_out,
                   bool described, bool searched) {
  write_head(out, to);
  GuardedText text(out);
  text.write("\n");
  for (const ListingLine& line : lines)
    if (described)
      write_described_line(text, line);
    else
      write_listing_line(text, line);
  if (left_out > 0) {
    const Decimal count = decimal(left_out);
    for (std::string_view part :
         {searched ? hits_left_out_head : left_out_head, count.view(), searched ? hits_left_out_tail : left_out_tail})
      text.write(part);
  }
  text.finish();
  write_end(out, to);
}

// Whatever the text, the pieces of its lines are found where the mailbox
// will find them; only a piece's first three characters are held back.
void GuardedText::write(std::string_view text) {
  for (;;) {
    if (held_count_ > 0) {
      while (held_count_ < 3 && !text.empty()) {
        held_[held_count_++] = text.front();
        text.remove_prefix(1);
      }
      if (held_count_ < 3) return;
      release();
      continue;
    }
    if (text.empty()) return;
    if (column_ % mailbox_piece == 0) {
      held_[held_count_++] = text.front();
      text.remove_prefix(1);
      continue;
    }
    // On to where the next piece begins, or through the next line feed.
    std::size_t n = std::min(mailbox_piece - column_ % mailbox_piece, text.size());
    if (std::size_t lf = text.substr(0, n).find('\n'); lf != std::string_view::npos) n = lf + 1;
    send(text.substr(0, n));
    text.remove_prefix(n);
  }
}

void GuardedText::finish() {
  while (held_count_ > 0) release();
}

// `text` holds at most one line feed, at its end.
void GuardedText::send(std::string_view text) {
  out_.write(text);
  column_ = text.back() == '\n' ? 0 : column_ + text.size();
}

// The held characters begin a piece: the first goes out, behind a blank when
// all three are a marker. The others are written again, since a line feed
// among them makes the next one begin a piece too.
void GuardedText::release() {
  if (held_count_ == 3 && ends_reply(held_)) send(" ");
  send(std::string_view(held_, 1));
  const char rest[2] = {held_[1], held_[2]};
  const std::size_t others = held_count_ - 1;
  held_count_ = 0;
  write(std::string_view(rest, others));
}

}  // namespace reply
