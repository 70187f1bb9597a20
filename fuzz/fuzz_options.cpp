// Feeds arbitrary bytes as VORKEN.OPT to the run's own options reading and
// checks the outcome against a plain model of the rules: lines of
// "KEYWORD value", keywords in any case, blank and comment lines ignored,
// numbers within their ranges, a name whole, and the first line that cannot be used named
// with the reason. It links the run's own reading, so what is fuzzed is what
// runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

#include "dos/chars.h"
#include "dos/text_file.h"
#include "dos/words.h"
#include "mail/options.h"

namespace {

// The outcome the rules call for. line counts from 1 and stays 0 when no line is at fault; a
// setting the file does not give keeps the initial value Options has.
struct Model {
  bool ok = true;
  OptionsFault fault = OptionsFault::none;
  long line = 0;
  Options options;
};

// Cuts at each run of whitespace, so leading, trailing and doubled blanks make no empty words. The
// last word is pushed after the loop, since no blank need follow it.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (dos::is_whitespace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// -1: not a number within [low, high] (0 allowed when zero_is_off).
long long number(const std::string& s, long long low, long long high, bool zero_is_off) {
  // The length limit counts characters, not value: fifty zeros are refused even where 0 is
  // allowed.
  if (s.empty() || s.size() > 49) return -1;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    // Checked after each digit, so n is never above high when the next one is multiplied in. With
    // high 100000, "1000000" is refused at its seventh digit.
    if (n > high) return -1;
  }
  // Zero has to be let through before the lower bound is tested: MAXSIZE 0 gives 0 although its
  // low is 1, while LISTMAX 0 gives -1.
  if (n == 0 && zero_is_off) return 0;
  return n < low ? -1 : n;
}

// Drops carriage returns and everything from the first Ctrl-Z on, then takes the text line by line
// and returns at the first fault, so later lines are not judged.
Model model(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  Model m;
  const char* names[] = {"LISTINGS", "LISTMAX", "PARTSIZE", "MAXSIZE", "MAXREQUESTS", "IMPORT"};
  bool seen[6] = {};
  long number_of_line = 0;
  std::size_t at = 0;
  for (;;) {
    // Blank and comment lines are counted too, so the number is the line's place in the file.
    ++number_of_line;
    std::size_t end = text.find('\n', at);
    std::vector<std::string> w =
        words_of(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!w.empty() && w[0][0] != ';' && w[0][0] != '#') {
      int k = -1;
      for (int i = 0; i < 6; ++i)
        if (w[0].size() <= 49 && dos::same_ignoring_case(w[0], names[i])) k = i;
      OptionsFault fault = OptionsFault::none;
      if (k < 0) {
        fault = OptionsFault::unknown_keyword;
      } else if (seen[k]) {
        fault = OptionsFault::given_twice;
      } else {
        // A missing value becomes an empty one, which each keyword's branch refuses as a bad
        // value.
        const std::string value = w.size() > 1 ? w[1] : "";
        long long n = -1;
        if (w.size() > 2) {
          fault = OptionsFault::bad_value;
        } else if (k == 5) {
          // A name is taken whole or not at all.
          if (value.empty() || value.size() > 49)
            fault = OptionsFault::bad_value;
          else
            m.options.import_name.assign(value);
        } else if (k == 0) {
          if (dos::same_ignoring_case(value, "ON"))
            m.options.listings = true;
          else if (dos::same_ignoring_case(value, "OFF"))
            m.options.listings = false;
          else
            fault = OptionsFault::bad_value;
        } else {
          if (k == 1) n = number(value, 1, 100000, false);
          if (k == 2) n = number(value, min_part_size, max_number, true);
          if (k == 3) n = number(value, 1, max_number, true);
          if (k == 4) n = number(value, 1, max_number, true);
          if (n < 0) fault = OptionsFault::bad_value;
          // A refused number is stored here as -1, but the fault returns below and the options are
          // compared only when the whole file was accepted.
          if (k == 1) m.options.listing_entries = n;
          if (k == 2) m.options.part_size = n;
          if (k == 3) m.options.max_size = n;
          if (k == 4) m.options.requests_per_sender = n;
        }
        seen[k] = true;
      }
      if (fault != OptionsFault::none) {
        m.ok = false;
        m.fault = fault;
        m.line = number_of_line;
        return m;
      }
    }
    // Text ending in a line feed gives one more, empty line, which has no words and so changes
    // nothing.
    if (end == std::string::npos) return m;
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::enter_private_directory("options");
  fuzz_support::put_file("VORKEN.OPT", fuzz_support::bytes_of(data, size));
  dos::TextFile file;
  if (!file.open("VORKEN.OPT", dos::Mode::read)) __builtin_trap();
  Options options;
  OptionsError error;
  bool ok = parse_options(file, options, error);

  const Model m = model(fuzz_support::bytes_of(data, size));
  if (ok != m.ok) __builtin_trap();
  if (!ok) {
    // After a fault only the reason and the line must agree; the settings read before it are not
    // compared.
    if (error.fault != m.fault || error.line != m.line) __builtin_trap();
    if (error.keyword.text[Text::capacity] != '\0' || error.value.text[Text::capacity] != '\0') __builtin_trap();
    return 0;
  }
  if (options.listings != m.options.listings || options.listing_entries != m.options.listing_entries ||
      options.part_size != m.options.part_size || options.max_size != m.options.max_size ||
      options.requests_per_sender != m.options.requests_per_sender ||
      options.import_name.view() != m.options.import_name.view())
    __builtin_trap();
  return 0;
}
