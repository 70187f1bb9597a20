// VORKEN.OPT: the operator's options, beside VORKEN.CFG.
//
// A DOS text file of "KEYWORD value" lines, keywords in any case. Blank
// lines and lines whose first word begins with ";" or "#" say nothing.
// Without the file every option is off and a run is what it always was.
#pragma once

#include <cstddef>
#include <string_view>

#include "dos/text_file.h"
#include "mail/field.h"

inline constexpr std::string_view options_name = "VORKEN.OPT";

// How a binary file is sent (BINARY): as today's text, or encoded.
enum class Binary { off, seven_plus, uuencode };

struct Options {
  bool listings = false;              // LISTINGS ON: masks and directories are answered with a listing
  long long listing_entries = 100;    // LISTMAX: entries one listing shows at most
  long long part_size = 0;            // PARTSIZE: characters of text per reply message; 0 sends files whole
  long long max_size = 0;             // MAXSIZE: bytes a served file may have; 0 for no cap
  long long requests_per_sender = 0;  // MAXREQUESTS: requests answered per sender and batch; 0 for no limit
  Text import_name;                   // IMPORT: the mailbox's import file, handed each run's replies; empty for none
  long long max_parts = 100;          // MAXPARTS: parts one file is sent in at most; a longer one is not sent
  long long max_files = 0;            // MAXFILES: requests one message may make, its title and body; 0 reads no body
  bool help = false;                  // HELP ON: a request HELP or ? gets the help
  bool descriptions = false;          // DESCRIPTIONS ON: listings show each file's description from FILES.BBS
  bool find = false;                  // FIND ON: "FIND words" searches the served files' names and descriptions
  Text help_name{};                   // HELPFILE: the sysop's help text under the base directory; empty: the built-in
  Text footer_name{};                 // FOOTER: text under every reply, a file under the base directory; empty: none
  Binary binary = Binary::off;        // BINARY: how a file the binary rule takes for one is sent
};

// Why a line of the options file cannot be used.
enum class OptionsFault {
  none,
  unknown_keyword,  // the first word names no option
  bad_value,        // the value is missing, out of range, or followed by more words
  given_twice,      // an option set on an earlier line already
  unreadable,       // the file could not be read to its end
};

// Where reading stopped, for the log line that names it.
struct OptionsError {
  OptionsFault fault = OptionsFault::none;
  long line = 0;  // counting from 1
  Text keyword;   // the line's first word, cut to a text field
  Text value;     // its second word, cut likewise
};

// Reads every line of `in` into `options`. False, with `error` saying where
// and why, at the first line that cannot be used; the options read before it
// are then no settings to run with.
bool parse_options(dos::TextFile& in, Options& options, OptionsError& error);

// The limits of the numeric options, for the manual and the tests.
inline constexpr long long min_part_size = 100;
inline constexpr long long max_number = 2147483647;
inline constexpr long long max_parts_limit = 100000;
inline constexpr long long max_files_limit = 100;
