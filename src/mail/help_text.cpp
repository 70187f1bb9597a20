/*
 * Builds the built-in help reply out of fixed fragments of English, with the callsign and the
 * numbers in force set between them. The fragments carry their own blanks and line ends, so they
 * join into sentences only in the order write_help gives them. write_help puts the head and the
 * end straight into the reply and sends the text between them through one GuardedText, choosing
 * each optional passage by a value in InForce.
 */
#include "mail/help_text.h"

#include <initializer_list>
#include <string_view>

namespace help {
namespace {

// Every line stays within the 79 characters of one of the mailbox's pieces.
constexpr std::string_view how_head = "\n \n How to ask the ";  // + callsign + how_tail
constexpr std::string_view how_tail = " file server for files \n\n";
constexpr std::string_view send_head = " Send a private message to ";  // + callsign + send_tail
constexpr std::string_view send_tail =
    " whose title names the file, \n"
    " such as DOCS\\README.TXT or docs/readme.txt, letters in any case. \n";
constexpr std::string_view listings_head =
    " A title that names a directory (DOCS\\) or holds a mask (DOCS\\*.TXT, or *\n"
    " for the top) gets a listing of at most ";  // + entries + listings_tail
constexpr std::string_view listings_tail =
    " entries: in a mask * stands for \n"
    " any run of characters and ? for any one. \n";
constexpr std::string_view no_listings = " Listings of directories are not sent here. \n";
constexpr std::string_view described = " A listing shows each file's description. \n";
constexpr std::string_view find_head =
    " A title FIND WORDS lists the files whose name or description holds \n"
    " every word, at most ";  // + entries + find_tail
constexpr std::string_view find_tail = " of them. \n";
constexpr std::string_view body_head = " One message may ask for ";  // + max_files + body_tail
constexpr std::string_view body_tail =
    " things: its title, and lines of its \n"
    " text that begin with a command word: \n"
    "   GET name      a file \n";
constexpr std::string_view body_list = "   LIST mask     a listing (DIR mask the same) \n";
constexpr std::string_view body_find = "   FIND words    a search \n";
constexpr std::string_view body_end =
    "   HELP          this text \n"
    "   END           the last command: a signature may follow \n";
constexpr std::string_view help_line = " A title HELP or ? gets this text. \n";
constexpr std::string_view parts_head = " Files longer than ";  // + size + parts_middle
// The first line has 19 fixed characters before the size and 42 after it, so a size of up to 18
// digits keeps it within 79.
constexpr std::string_view parts_middle =
    " characters come in parts of at most that \n many, one message each, at most ";
constexpr std::string_view parts_tail = " parts. \n";  // behind max_parts
constexpr std::string_view whole = " Files come whole, one message each. \n";
constexpr std::string_view size_head = " Files of more than ";  // + size + size_tail
constexpr std::string_view size_tail = " bytes are not sent. \n";
constexpr std::string_view limit_head = " At most ";  // + requests + limit_tail
constexpr std::string_view limit_tail = " requests from one user are answered at a time. \n";
constexpr std::string_view text_only = " Files are sent as text. \n";
// With BINARY on: " Binary files (archives, programs, pictures) are sent as 7PLUS. ".
constexpr std::string_view binary_head = " Binary files (archives, programs, pictures) are sent as ";  // + how
// With 57 characters in front and the comma and blank here, the word for how binary files go out
// may take 20 before its line passes 79.
constexpr std::string_view binary_tail = ", \n text files as text. \n";
constexpr std::string_view thanks = " Thank you... \n \n";

// The views may point into Decimal temporaries made in the caller's argument list: those live
// until this call returns, so they are still whole while the loop writes them.
void write_all(reply::GuardedText& text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) text.write(part);
}

}  // namespace

void write_help(dos::TextFile& out, const reply::Address& to, const InForce& in_force) {
  reply::write_head(out, to);
  reply::GuardedText text(out);
  write_all(text, {how_head, to.callsign, how_tail, send_head, to.callsign, send_tail});
  // Kept in a variable because two separate statements below take a view of it. The find line
  // tells the same cap, so the number is needed even with listings off.
  const Decimal entries = decimal(in_force.listing_entries);
  if (in_force.listings)
    write_all(text, {listings_head, entries.view(), listings_tail});
  else
    text.write(no_listings);
  if (in_force.listings && in_force.descriptions) text.write(described);
  if (in_force.find) write_all(text, {find_head, entries.view(), find_tail});
  // At 0 the command table is left out with its GET, HELP and END lines; the title HELP is still
  // explained below.
  if (in_force.max_files > 0) {
    write_all(text, {body_head, decimal(in_force.max_files).view(), body_tail});
    if (in_force.listings) text.write(body_list);
    if (in_force.find) text.write(body_find);
    text.write(body_end);
  }
  text.write(help_line);
  // max_parts is told only when files are split: 5000 and 20 give "Files longer than 5000
  // characters", then "at most 20 parts".
  if (in_force.part_size > 0)
    write_all(text, {parts_head, decimal(in_force.part_size).view(), parts_middle, decimal(in_force.max_parts).view(),
                     parts_tail});
  else
    text.write(whole);
  if (in_force.max_size > 0) write_all(text, {size_head, decimal(in_force.max_size).view(), size_tail});
  if (in_force.requests_per_sender > 0)
    write_all(text, {limit_head, decimal(in_force.requests_per_sender).view(), limit_tail});
  if (in_force.binary.empty())
    text.write(text_only);
  else
    write_all(text, {binary_head, in_force.binary, binary_tail});
  text.write(thanks);
  // The guarded text is finished before write_end, which writes to the same file behind it.
  text.finish();
  reply::write_end(out, to);
}

}  // namespace help
