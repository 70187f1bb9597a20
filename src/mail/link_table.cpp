#include "mail/link_table.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dos/chars.h"
#include "dos/names.h"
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

// ---- The table as the run holds it ---------------------------------------
//
// A run answers thousands of requests, and reading the table for each made
// the cost of a request grow with the table. The table is read once, into its
// usable pairs and an index on their keys, and read again only when the file
// changes: each call looks at the file once (one stat) and compares what it
// sees with the version it read, so an edit still takes effect from the next
// request on. Finding a key costs the same with ten links or ten thousand.

constexpr std::uint32_t no_pair = 0xFFFFFFFFu;

struct HeldTable {
  dos::FileVersion version;  // of the file the pairs were read from
  bool whole = false;        // read to its end or its end line, no read failed
  std::vector<Link> pairs;   // the usable pairs the index holds, in file order
  // For each pair, the next pair with its key whose target is shorter than
  // every one before it: only such a pair can fit a rest the earlier did not.
  std::vector<std::uint32_t> shorter;
  std::vector<std::uint32_t> first_pairs;  // the first pair of each key, in file order
  std::vector<std::uint32_t> slots;        // open addressing on the key: a first pair, or no_pair
  dos::TextFile file;                      // the table while it is read; its buffer kept
};

HeldTable held;

// Keys compare without regard to case, so they are hashed the same way.
std::size_t key_hash(std::string_view key) {
  std::size_t h = 1469598103934665603ULL;
  for (char c : key) h = (h ^ static_cast<unsigned char>(dos::to_upper(c))) * 1099511628211ULL;
  return h;
}

// The slot that holds the first pair of `key`, or the empty one where it would go.
std::size_t slot_of(std::string_view key) {
  const std::size_t mask = held.slots.size() - 1;
  std::size_t at = key_hash(key) & mask;
  while (held.slots[at] != no_pair && !dos::same_ignoring_case(held.pairs[held.slots[at]].key, key))
    at = (at + 1) & mask;
  return at;
}

std::uint32_t first_pair_of(std::string_view key) { return held.slots.empty() ? no_pair : held.slots[slot_of(key)]; }

// Files a pair read from the table: a first pair of its key goes into the
// index, a later one only where its target is shorter than all before it.
void hold(std::string_view key, std::string_view target) {
  const auto at = static_cast<std::uint32_t>(held.pairs.size());
  held.pairs.push_back({std::string(key), std::string(target)});
  held.shorter.push_back(no_pair);
  std::size_t slot = slot_of(key);
  if (held.slots[slot] == no_pair) {
    held.slots[slot] = at;
    held.first_pairs.push_back(at);
    return;
  }
  std::uint32_t last = held.slots[slot];
  while (held.shorter[last] != no_pair) last = held.shorter[last];
  if (target.size() < held.pairs[last].target.size()) {
    held.shorter[last] = at;
  } else {
    held.pairs.pop_back();
    held.shorter.pop_back();
  }
}

void grow_index() {
  std::vector<std::uint32_t> old_first;
  old_first.swap(held.first_pairs);
  held.slots.assign(held.slots.empty() ? 64 : held.slots.size() * 2, no_pair);
  for (std::uint32_t first : old_first) {
    held.slots[slot_of(held.pairs[first].key)] = first;
    held.first_pairs.push_back(first);
  }
}

void forget_held() {
  held.version = dos::FileVersion{};
  held.whole = false;
  held.pairs.clear();
  held.shorter.clear();
  held.first_pairs.clear();
  held.slots.clear();
}

// Reads the pairs "%s %s \n" up to an end line or the end of the table. A
// read that failed ends the table where it failed, as it ends a scan: the
// pairs before it are used for this call and the table is read again at the
// next one.
void read_held(dos::TextFile& table) {
  held.slots.assign(64, no_pair);
  Pair pair;
  while (next_pair(table, pair)) {
    if (!usable(pair)) continue;
    if (2 * (held.first_pairs.size() + 1) > held.slots.size()) grow_index();
    hold(pair.key.view(), pair.target.view());
  }
  held.whole = !table.error();
}

// Brings the held table up to the file. False when the table cannot be
// opened; nothing is held then.
bool bring_up_to_date() {
  dos::FileVersion now = dos::file_version(link_table_name);
  if (held.whole && held.version.settled && held.version == now) return true;
  forget_held();
  // A directory or a device is no table, as its open would say.
  if (!now.id.valid || !now.regular) return false;
  dos::TextFile& table = held.file;
  if (!table.open(link_table_name, dos::Mode::read)) return false;
  // A file put in the table's place between the look and the open is used
  // as read, and read again at the next call.
  if (!(table.id() == now.id)) now.settled = false;
  read_held(table);
  table.close();
  held.version = now;
  return true;
}

LinkLookup match_held(PathText& name) {
  const FirstDirectory first = first_directory(name);
  // No usable key is longer than a text field.
  if (first.text.size() > Text::capacity) return LinkLookup::none;
  const std::string_view rest = rest_of_name(name, first);
  for (std::uint32_t at = first_pair_of(first.text); at != no_pair; at = held.shorter[at]) {
    // A target that with the rest would not fit the name field would give a
    // cut path: such a pair counts as not matching and the scan goes on.
    const Link& pair = held.pairs[at];
    if (pair.target.size() + rest.size() > PathText::capacity) continue;
    rewrite(name, pair.target, rest);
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

// The file is looked at on every call, so a sysop's edit to VEXO.CFG takes
// effect from the next request on, within a run as well; it is read again
// only when it changed.
LinkLookup resolve_links(PathText& name, dos::TextFile& log) {
  blank_behind_terminator(name);
  if (!bring_up_to_date()) {
    log.write(warning_cant_open);
    log.write(warning_must_exist);
    return LinkLookup::no_table;
  }
  return match_held(name);
}

void forget_link_table() { forget_held(); }

bool read_link_table() { return bring_up_to_date(); }

dos::FileId link_table_id() { return held.version.id; }

std::size_t link_count() { return held.first_pairs.size(); }

const Link& link_at(std::size_t i) { return held.pairs[held.first_pairs[i]]; }

bool is_link_key(std::string_view name) { return name.size() <= Text::capacity && first_pair_of(name) != no_pair; }
