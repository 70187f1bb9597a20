// The reply messages the BBS imports: a file reply that carries a served
// file's whole text (or one part of it), the apology for a file that cannot
// be served, and, where the options ask for them, a listing, the reply to a
// file over the size cap and the reply to a request past the limit per
// sender.
//
// Every layout shares its head:
//
//   SP  SENDER @ HOME.BBS < CALLSIGN
//   File: TITLE
//   Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00
//   File: TITLE from the CALLSIGN BBS
//
// and end with a line "/EX". The BBS imports them as they stand.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "dos/text_file.h"
#include "mail/field.h"
#include "mail/seven_plus.h"

namespace reply {

inline constexpr std::string_view version = "1.00";

// Who a reply goes to, what it answers and who answers it.
struct Address {
  std::string_view sender;
  std::string_view route;           // "@ HOME.BBS", or empty
  std::string_view title;           // the requested name as the reply names it
  std::string_view callsign;        // the server's own
  dos::TextFile* footer = nullptr;  // the sysop's text under every reply's own (FOOTER), read from its start each time
};

// Appends the head every reply begins with.
void write_head(dos::TextFile& out, const Address& to);

// Appends what every reply ends with: a line end, the footer's text where
// there is one (guarded as a served text is, its own line end before it),
// then the end line.
void write_end(dos::TextFile& out, const Address& to);

// The reply's title: the requested name as the requester wrote it, upper-cased.
Text title_of(const Text& requested_name);

// The title line "File: TITLE " the mailbox keeps whole: 60 characters.
inline constexpr std::size_t title_line_limit = 60;

// Appends a file reply carrying the text of `served`, read to its end, or
// `limit` characters of it when that is not negative (one part of a file).
void write_file_reply(dos::TextFile& out, const Address& to, dos::TextFile& served, long long limit = -1);

// A reply that carries an encoded file (a 7PLUS part, uuencode lines) is
// written in three steps: its head and the blank line under it, its lines
// as the encoder hands them out (each ending in a line feed, every one
// shorter than a mailbox piece), and its end. A line that begins "/EX" or
// "/AB" (any case) gets a blank in front, as a served text's would; the
// encoders' own lines never begin so but where their alphabet makes it
// (7PLUS's name and code lines).
void begin_encoded_reply(dos::TextFile& out, const Address& to);
void write_encoded_lines(dos::TextFile& out, std::string_view lines);
void end_encoded_reply(dos::TextFile& out, const Address& to);

// Appends the apology for a file that cannot be served.
void write_apology(dos::TextFile& out, const Address& to);

// Appends the reply to a file of `size` bytes that the size cap `limit`
// keeps from being sent.
void write_too_large(dos::TextFile& out, const Address& to, long long size, long long limit);

// Appends the reply to a file whose reply did not fit on the disk.
void write_no_room(dos::TextFile& out, const Address& to);

// Appends the reply to a file that changed while its parts were sent, or
// could not be read to their end.
void write_changed(dos::TextFile& out, const Address& to);

// Appends the reply to a 7PLUS error report that cannot be answered with a
// correction, saying why (`fault` is not none).
void write_report_fault(dos::TextFile& out, const Address& to, seven_plus::ReportFault fault);

// Appends the reply to a request past the `limit` of requests one sender
// may make in one batch.
void write_over_limit(dos::TextFile& out, const Address& to, long long limit);

// Appends the reply to a message of more requests than the `limit` one
// message may make: the `names` of those not answered, then how many more
// (`unnamed`) there were.
void write_not_answered(dos::TextFile& out, const Address& to, long long limit, std::span<const Text> names,
                        long long unnamed);
// The requests such a reply names at most; the rest it only counts.
inline constexpr std::size_t not_answered_named = 10;

// The title of part `number` of `count`: the title marked "part N/M", its
// name cut where the title line would grow past what the mailbox keeps.
using PartTitle = Field<title_line_limit>;
PartTitle part_title(const Text& title, long long number, long long count);

// The title with `mark` behind it ("TITLE correction test.c01"), the name
// cut likewise so that the mark stays whole.
PartTitle marked_title(const Text& title, std::string_view mark);

// One entry of a listing.
// A listing may hold LISTMAX (up to 100,000) of these at once: the two flags
// stand in the room the name leaves before the counts, not each in a word of
// its own.
struct ListingLine {
  Text name;  // as the requester would ask for it, a directory's with its backslash
  bool directory = false;
  bool binary = false;           // a file the binary rule takes for one, where the options send such files encoded
  long long size = 0;            // bytes, for a file
  std::time_t modified = 0;      // last change
  std::string_view description;  // from the directory's FILES.BBS, where listings show descriptions
};

// Appends a listing: one line an entry, then a line saying how many entries
// were `left_out` when there were any. A `described` listing has each
// entry's description on its line, in narrower columns, the line cut to one
// of the mailbox's pieces.
// A `searched` listing holds a search's hits.
void write_listing(dos::TextFile& out, const Address& to, std::span<const ListingLine> lines, long long left_out,
                   bool described = false, bool searched = false);

// The mailbox reads an imported message in pieces: a line of more than
// `mailbox_piece` characters is read as several, each of them judged as if
// it began a line, so a marker can end a reply at the start of any of them.
// A line's first piece begins at its first character, the next one
// `mailbox_piece` characters further, and so on; every byte counts.
inline constexpr std::size_t mailbox_piece = 79;

// True when a piece beginning at `piece` (three characters at least) would
// end or throw away a reply in the BBS's import: "/EX" or "/AB", in any case.
bool ends_reply(const char* piece);

// Copies a served file's text into a reply, keeping every line whole: a
// blank goes in front of each "/EX" or "/AB" that would begin a piece, the
// blanks put in before it counted (each moves the pieces after it). With a
// `limit` that is not negative, at most that many characters are copied, and
// the copy's first character begins a line of the reply.
void copy_served_text(dos::TextFile& from, dos::TextFile& to, long long limit = -1);

// Writes a reply's own text (a listing, an apology) under the same rule as
// copy_served_text, from a line start on. A marker may be split over two
// writes: the first characters of a piece are held back until it is known
// whether they begin one, and finish() sends whatever is still held.
class GuardedText {
 public:
  explicit GuardedText(dos::TextFile& out) : out_(out) {}
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  ~GuardedText() { finish(); }

  void write(std::string_view text);
  void finish();

 private:
  void send(std::string_view text);
  void release();

  dos::TextFile& out_;
  std::size_t column_ = 0;  // characters in the reply's current line
  char held_[3] = {};       // a piece's first characters, not yet sent
  std::size_t held_count_ = 0;
};

}  // namespace reply
