#include "link_table.h"

#include <cstring>
#include <string_view>

#include "dos/chars.h"
#include "dos/words.h"

namespace {

// The link table and the run log lines written when it cannot be opened.
// VIRTUAL VEXO does not stop the run over a missing table; the request loop
// carries on and serves every name from the base directory.
constexpr std::string_view warning_cant_open = "VEXO: WARNING: Can't open 'VEXO.CFG'\n";
constexpr std::string_view warning_must_exist = "The file 'VEXO.CFG' MUST exist for VIRTUAL VEXO to function\n\n";

// A target is held whole: a cut target would send the requester a file from
// another directory than the link names. Any target that fits, followed by the
// rest of a requested name (49 characters at most), still fits a PathText.
using Target = Field<2048>;

// Where the name's first directory lies: the text compared with the keys and
// the position after which the rest of the name begins.
struct FirstDirectory {
  std::string_view text;
  std::size_t separator = 0;
};

// A key that begins with "END" in capitals ends the table, whatever follows
// (ENDING does too); a sysop can still link a directory called "end" under a
// key in small letters.
bool is_end_line(const Text& key) { return key.view().substr(0, 3) == "END"; }

// A first directory of fewer than two characters (none at all, a leading
// separator, a one-letter directory such as G\) makes the whole name the text
// looked up; the separator position stays where the search left it.
FirstDirectory first_directory(const PathText& name) {
  std::string_view whole = name.view();
  FirstDirectory first;
  for (std::size_t p = 0; p < whole.size(); ++p) {
    if (dos::is_separator(whole[p])) {
      first.text = whole.substr(0, p);
      first.separator = p;
      break;
    }
  }
  if (first.text.size() < 2) first.text = whole;
  return first;
}

// The rest begins behind the separator position even when the name holds no
// separator at all, so NEWS under the key NEWS loses its N behind the target.
std::string_view rest_of_name(const PathText& name, const FirstDirectory& first) {
  std::string_view whole = name.view();
  return whole.substr(first.separator + 1 > whole.size() ? whole.size() : first.separator + 1);
}

// Puts the target in front of the rest of the name, in place; the rest is
// moved first because it lives in the same field.
void rewrite(PathText& name, std::string_view target, std::string_view rest) {
  std::size_t from = static_cast<std::size_t>(rest.data() - name.text);
  std::memmove(name.text + target.size(), name.text + from, rest.size());
  std::memcpy(name.text, target.data(), target.size());
  std::size_t end = target.size() + rest.size();
  std::memset(name.text + end, 0, sizeof name.text - end);
}

// Reads pairs "%s %s \n" until a key matches, an end line or the end of the
// table. The target field keeps what it held when the table's last word is a
// lone key, so that key pairs with the previous target; a lone key with no
// target read before it is no pair.
struct Pair {
  Text key;
  Target target;
  std::size_t key_length = 0;
  std::size_t target_length = 0;  // full length of the last target read; 0 before any
};

// Reads the next pair into `pair`. False at the end of the table, at an end
// line, and on a read that failed: a read that failed may have left half a
// word, and nothing read from a failing table is trusted.
bool next_pair(dos::TextFile& table, Pair& pair) {
  if (table.eof()) return false;
  pair.key_length = dos::read_whole_word(table, pair.key.storage());
  if (pair.key_length == 0) return false;  // only whitespace was left
  if (!table.eof()) {
    std::size_t n = dos::read_whole_word(table, pair.target.storage());
    if (n > 0) pair.target_length = n;
    dos::skip_whitespace(table);
  }
  return !table.error() && !is_end_line(pair.key);
}

// A key longer than a text field cannot be the first directory of a
// requested name; it is read whole all the same so the pairing holds. A
// target longer than its field would give a cut path that names another file.
bool usable(const Pair& pair) {
  return pair.key_length <= Text::capacity && pair.target_length > 0 && pair.target_length <= Target::capacity;
}

LinkLookup scan_table(dos::TextFile& table, PathText& name) {
  const FirstDirectory first = first_directory(name);
  Pair pair;
  while (next_pair(table, pair)) {
    if (!usable(pair) || !dos::same_ignoring_case(pair.key.view(), first.text)) continue;
    // A target that with the rest would not fit the name field would give a
    // cut path: such a pair counts as not matching and the scan goes on.
    std::string_view rest = rest_of_name(name, first);
    if (pair.target_length + rest.size() > PathText::capacity) continue;
    rewrite(name, pair.target.view(), rest);
    return LinkLookup::matched;
  }
  return LinkLookup::none;
}

// Whatever a caller left behind the name's terminator must not be mistaken
// for part of a name later on.
void blank_behind_terminator(PathText& name) {
  std::size_t end = name.size();
  std::memset(name.text + end, 0, sizeof name.text - end);
}

}  // namespace

// The table is opened afresh on every call, so a sysop's edit to VEXO.CFG
// takes effect from the next request on, within a run as well.
LinkLookup resolve_links(PathText& name, dos::TextFile& log) {
  blank_behind_terminator(name);
  // One stream for the whole run: it keeps its buffers across close(), so a
  // request costs the table's open and read, not two fresh buffers as well.
  static dos::TextFile table;
  if (!table.open(link_table_name, dos::Mode::read)) {
    log.write(warning_cant_open);
    log.write(warning_must_exist);
    return LinkLookup::no_table;
  }
  LinkLookup result = scan_table(table, name);
  table.close();
  return result;
}

// The same reading as resolve_links, so that a listing shows a virtual
// directory exactly when a request through it would be resolved.
bool read_links(std::vector<Link>& links) {
  links.clear();
  static dos::TextFile table;
  if (!table.open(link_table_name, dos::Mode::read)) return false;
  Pair pair;
  while (next_pair(table, pair)) {
    if (!usable(pair)) continue;
    bool known = false;
    for (const Link& link : links) known = known || dos::same_ignoring_case(link.key, pair.key.view());
    if (!known) links.push_back({std::string(pair.key.view()), std::string(pair.target.view())});
  }
  table.close();
  return true;
}
