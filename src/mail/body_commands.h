// Requests written in a message's body: with MAXFILES on, a body line whose
// first word is a command word asks for something the title could have
// asked for, so that one message can ask for several files, and for names
// too long for a title.
//
//   GET name       a file, as a title names it
//   LIST mask      a listing (DIR mask the same): a directory, a mask, or
//                  the base directory when no mask follows
//   FIND words     a search (where FIND ON)
//   HELP, ?        the help (where HELP ON)
//   END, QUIT      the commands end here; a signature may follow
//
// Command words go in any case. Every other line is the user's text and is
// passed over: greetings, signatures, the forwarding lines.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "mail/field.h"

namespace body {

// What a request asks for.
enum class Command {
  none,  // no command word: the line is text
  get,   // a file, or whatever the name gets as a title
  list,  // a listing
  find,  // a search
  help,  // the help
  end,   // END or QUIT: no command follows
};

// Which words are commands here, from the options.
struct Language {
  bool body = false;  // the body is read for commands (MAXFILES)
  bool help = false;  // HELP and ? ask for the help (HELP ON)
  bool find = false;  // FIND asks for a search (FIND ON)
};

// One request. `name` is what the run log shows and the reply's title
// names: a file's or listing's name as the title would give it (slashes
// turned into backslashes), the help word as written, or the whole FIND line.
struct Request {
  Command command = Command::none;
  Text name;
};

// The requests of one message beyond its title's first word, as the reader
// found them: FIND's words when the title is a search, and the body's
// requests in the order written, the first `keep` of them kept and every one
// counted.
struct Requests {
  Language language;
  std::size_t keep = 0;
  Text title_find;  // the title line "FIND words" as written, when the title is a search
  std::vector<Request> kept;
  long long count = 0;

  void clear() {
    title_find.clear();
    kept.clear();
    count = 0;
  }
};

// The command a line's first word is, in `language`.
Command command_of(std::string_view word, const Language& language);

// True when `word` is FIND and a search may be asked for in `language`.
bool is_find(std::string_view word, const Language& language);

// True when `name` (a title's first word) asks for the help in `language`.
bool is_help(std::string_view name, const Language& language);

// The name a listing request for `mask` asks for as a title would: a mask
// or a name that ends with a separator as it stands, another name as a
// directory (a separator put behind it), and no mask at all as "*".
Text list_name(std::string_view mask);

// The words of a FIND line, behind the FIND word itself.
std::string_view find_words(std::string_view line);

// The body lines the reader looks at, by their first character, where the
// body is read for commands: those of the forwarding lines and the end
// marker, and each command word's first letter in either case.
const bool (&command_line_starts())[256];

}  // namespace body
