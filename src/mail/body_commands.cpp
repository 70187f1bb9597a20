/*
 * Matches request words against fixed command words, ignoring case, and shapes the text that goes
 * with a listing or a search. FIND and HELP count only while their switch in the language is on;
 * otherwise they fall through to none, like ordinary text. The functions keep no state beyond
 * constant tables.
 */
#include "mail/body_commands.h"

#include "dos/chars.h"
#include "dos/words.h"

namespace body {
namespace {

constexpr std::string_view get_word = "GET";
constexpr std::string_view list_words[] = {"LIST", "DIR"};
constexpr std::string_view find_word = "FIND";
constexpr std::string_view help_words[] = {"HELP", "?"};
constexpr std::string_view end_words[] = {"END", "QUIT"};

bool same(std::string_view word, std::string_view command) { return dos::same_ignoring_case(word, command); }

template <std::size_t N>
bool any_of(std::string_view word, const std::string_view (&commands)[N]) {
  for (std::string_view command : commands)
    if (same(word, command)) return true;
  return false;
}

struct CommandLineStarts {
  bool first[256] = {};
  constexpr CommandLineStarts() {
    // Blanks and tabs pass because a command may be indented; a line feed is left out, since it
    // means an empty line.
    for (int c = 0; c < 256; ++c) first[c] = c == '/' || c == 'R' || (dos::is_whitespace(c) && c != '\n');
    // A new command word needs its first letter here in both cases, or its lines are passed over.
    for (char c : std::string_view("GLDFHEQgldfheq?")) first[static_cast<unsigned char>(c)] = true;
  }
};
constexpr CommandLineStarts command_line_starts_table;

}  // namespace

Command command_of(std::string_view word, const Language& language) {
  if (same(word, get_word)) return Command::get;
  if (any_of(word, list_words)) return Command::list;
  if (is_find(word, language)) return Command::find;
  if (language.help && any_of(word, help_words)) return Command::help;
  if (any_of(word, end_words)) return Command::end;
  return Command::none;
}

bool is_find(std::string_view word, const Language& language) { return language.find && same(word, find_word); }

bool is_help(std::string_view name, const Language& language) { return language.help && any_of(name, help_words); }

Text list_name(std::string_view mask) {
  // Returning here also keeps back() below from being called on an empty mask.
  if (mask.empty()) return Text("*");
  Text name(mask);
  const char last = mask.back();
  // "DOCS" becomes "DOCS\", while "*.TXT", "DOCS\" and "C:" stay as they are.
  if (mask.find_first_of("*?") == std::string_view::npos && !dos::is_separator(last) && last != ':') name.append("\\");
  return name;
}

// Cuts at the first blank, so the line must begin with FIND itself: "FIND band plan" gives "band
// plan", a lone "FIND" nothing. The result points into the caller's line.
std::string_view find_words(std::string_view line) {
  std::size_t blank = line.find(' ');
  return blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
}

// Index it with an unsigned char, since a negative char would fall outside the table.
const bool (&command_line_starts())[256] { return command_line_starts_table.first; }

}  // namespace body
