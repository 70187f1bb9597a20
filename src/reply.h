// The reply messages the BBS imports: a file reply that carries a served
// file's whole text, and the apology for a file that cannot be served.
//
// Both layouts share their head:
//
//   SP  SENDER @ HOME.BBS < CALLSIGN
//   File: TITLE
//   Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00
//   File: TITLE from the CALLSIGN BBS
//
// and end with a line "/EX". The BBS imports them as they stand.
#pragma once

#include <span>
#include <string_view>

#include "dos/text_file.h"
#include "field.h"

namespace reply {

inline constexpr std::string_view version = "1.00";

// Who a reply goes to, what it answers and who answers it.
struct Address {
  std::string_view sender;
  std::string_view route;     // "@ HOME.BBS", or empty
  std::string_view title;     // the requested name as the reply names it
  std::string_view callsign;  // the server's own
};

// The reply's title: the requested name as the requester wrote it, upper-cased.
Text title_of(const Text& requested_name);

// Appends a file reply carrying the text of `served`, read to its end.
void write_file_reply(dos::TextFile& out, const Address& to, dos::TextFile& served);

// Appends the apology for a file that cannot be served.
void write_apology(dos::TextFile& out, const Address& to);

// True when a line beginning at `line` (three characters at least) would end
// or throw away a reply in the BBS's import: "/EX" or "/AB", in any case.
bool ends_reply(const char* line);

// Copies a served file's text into a reply, a line that ends_reply() with a
// blank put in front. `block` is the copy's buffer: the file is read
// block.size() - 2 characters at a time, the other two holding a line start
// carried over from the block before. It must hold three characters at least.
void copy_served_text(dos::TextFile& from, dos::TextFile& to, std::span<char> block);

}  // namespace reply
