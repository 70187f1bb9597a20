#include "mail/options.h"

#include "dos/chars.h"
#include "dos/words.h"

namespace {

// One line of the file, taken apart: its first two words, cut to a text
// field, with their whole lengths, and whether a third word follows.
struct Line {
  Text keyword, value;
  std::size_t keyword_length = 0, value_length = 0;
  bool more = false;
  bool ended_file = false;
};

// Reads up to and including the next line feed. The file is a few lines
// long, so it is read a character at a time through the stream's inline
// reader.
Line read_line(dos::TextFile& in) {
  Line line;
  int words = 0;
  bool in_word = false;
  for (;;) {
    int c = in.get();
    if (c == dos::end_of_file) {
      line.ended_file = true;
      return line;
    }
    if (c == '\n') return line;
    if (dos::is_whitespace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++words;
    }
    const char ch = static_cast<char>(c);
    if (words == 1) {
      line.keyword.append({&ch, 1});
      ++line.keyword_length;
    } else if (words == 2) {
      line.value.append({&ch, 1});
      ++line.value_length;
    } else {
      line.more = true;
    }
  }
}

bool is_comment(const Line& line) { return line.keyword[0] == ';' || line.keyword[0] == '#'; }

// A decimal number from `low` to `high`, or 0 when `zero_is_off`; digits only.
bool read_number(const Line& line, long long low, long long high, bool zero_is_off, long long& out) {
  if (line.value_length == 0 || line.value_length > Text::capacity) return false;
  long long n = 0;
  for (char c : line.value.view()) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > high) return false;
  }
  if (n == 0 && zero_is_off) {
    out = 0;
    return true;
  }
  if (n < low) return false;
  out = n;
  return true;
}

// A DOS name, whole: one cut to the field would name another file.
bool read_name(const Line& line, Text& out) {
  if (line.value_length == 0 || line.value_length > Text::capacity) return false;
  out = line.value;
  return true;
}

bool read_switch(const Line& line, bool& out) {
  if (dos::same_ignoring_case(line.value.view(), "ON") && line.value_length == 2) {
    out = true;
    return true;
  }
  if (dos::same_ignoring_case(line.value.view(), "OFF") && line.value_length == 3) {
    out = false;
    return true;
  }
  return false;
}

// OFF, 7PLUS or UUENCODE, in any case, whole.
bool read_binary(const Line& line, Binary& out) {
  constexpr struct {
    std::string_view word;
    Binary value;
  } values[] = {{"OFF", Binary::off}, {"7PLUS", Binary::seven_plus}, {"UUENCODE", Binary::uuencode}};
  for (const auto& v : values)
    if (line.value_length == v.word.size() && dos::same_ignoring_case(line.value.view(), v.word)) {
      out = v.value;
      return true;
    }
  return false;
}

// The options by keyword. `seen` keeps a repeated keyword from silently
// overriding the first: the operator meant one of them.
enum Keyword {
  listings,
  listmax,
  partsize,
  maxsize,
  maxrequests,
  import,
  maxparts,
  maxfiles,
  help,
  helpfile,
  descriptions,
  find,
  footer,
  binary,
  keyword_count
};
constexpr std::string_view keywords[keyword_count] = {"LISTINGS",     "LISTMAX",  "PARTSIZE", "MAXSIZE", "MAXREQUESTS",
                                                      "IMPORT",       "MAXPARTS", "MAXFILES", "HELP",    "HELPFILE",
                                                      "DESCRIPTIONS", "FIND",     "FOOTER",   "BINARY"};

int keyword_of(const Line& line) {
  if (line.keyword_length > Text::capacity) return -1;
  for (int k = 0; k < keyword_count; ++k)
    if (dos::same_ignoring_case(line.keyword.view(), keywords[k])) return k;
  return -1;
}

bool set_option(int keyword, const Line& line, Options& options) {
  switch (keyword) {
    case listings: return read_switch(line, options.listings);
    case listmax: return read_number(line, 1, 100000, false, options.listing_entries);
    case partsize: return read_number(line, min_part_size, max_number, true, options.part_size);
    case maxsize: return read_number(line, 1, max_number, true, options.max_size);
    case maxrequests: return read_number(line, 1, max_number, true, options.requests_per_sender);
    case import: return read_name(line, options.import_name);
    case maxparts: return read_number(line, 1, max_parts_limit, false, options.max_parts);
    case maxfiles: return read_number(line, 1, max_files_limit, true, options.max_files);
    case help: return read_switch(line, options.help);
    case helpfile: return read_name(line, options.help_name);
    case descriptions: return read_switch(line, options.descriptions);
    case find: return read_switch(line, options.find);
    case footer: return read_name(line, options.footer_name);
    case binary: return read_binary(line, options.binary);
  }
  return false;
}

}  // namespace

bool parse_options(dos::TextFile& in, Options& options, OptionsError& error) {
  bool seen[keyword_count] = {};
  for (long number = 1;; ++number) {
    Line line = read_line(in);
    if (in.error()) {
      error.fault = OptionsFault::unreadable;
      error.line = number;
      return false;
    }
    if (line.keyword_length > 0 && !is_comment(line)) {
      int keyword = keyword_of(line);
      OptionsFault fault = OptionsFault::none;
      if (keyword < 0)
        fault = OptionsFault::unknown_keyword;
      else if (seen[keyword])
        fault = OptionsFault::given_twice;
      else if (line.more || !set_option(keyword, line, options))
        fault = OptionsFault::bad_value;
      if (fault != OptionsFault::none) {
        error.fault = fault;
        error.line = number;
        error.keyword = line.keyword;
        error.value = line.value;
        return false;
      }
      seen[keyword] = true;
    }
    if (line.ended_file) return true;
  }
}
