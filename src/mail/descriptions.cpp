#include "mail/descriptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "dos/chars.h"
#include "dos/words.h"

namespace descriptions {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::size_t line_kept = 2 * kept_width;

// One line, up to its line feed, kept to what a description can use.
// `line` has line_kept room.
bool read_line(dos::TextFile& in, char* line, std::string_view& out) {
  if (in.peek() == dos::end_of_file) return false;
  const std::size_t n = std::min(in.read_line(line, line_kept), line_kept);
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(line[i]) < ' ') line[i] = ' ';
  out = std::string_view(line, n);
  return true;
}

// Adds to the description of `e`, which stands at the end of `d.text`.
void add_text(Directory& d, Described& e, std::string_view more) {
  more = trimmed(more);
  if (more.empty()) return;
  std::size_t length = e.text_length;
  if (length != 0 && length < kept_width) {
    d.text.push_back(' ');
    ++length;
  }
  more = more.substr(0, kept_width - std::min(kept_width, length));
  d.text.append(more);
  e.text_length = static_cast<std::uint16_t>(length + more.size());
}

}  // namespace

void read_descriptions(dos::TextFile& in, Directory& out) {
  out.text.clear();
  out.entries.clear();
  char buffer[line_kept];
  std::string_view l;
  bool continues = false;  // the last line began a file's description
  // Offsets into the text are 32 bits: past that, a FILES.BBS describes no more.
  constexpr std::size_t text_max = UINT32_MAX - 2 * line_kept;
  while (out.text.size() < text_max && read_line(in, buffer, l)) {
    if (!l.empty() && (is_blank(l.front()) || l.front() == '|')) {
      while (!l.empty() && (is_blank(l.front()) || l.front() == '|')) l.remove_prefix(1);
      if (continues) add_text(out, out.entries.back(), l);
      continue;
    }
    l = trimmed(l);
    continues = !l.empty();
    if (!continues) continue;
    const std::size_t blank = std::min(l.find_first_of(" \t"), l.size());
    Described& e = out.entries.emplace_back();
    e.at = static_cast<std::uint32_t>(out.text.size());
    e.key_length = static_cast<std::uint16_t>(blank);
    for (char c : l.substr(0, blank)) out.text.push_back(dos::to_upper(c));
    add_text(out, e, l.substr(blank));
  }
  // The first line of a name counts: a stable sort keeps them in file order.
  auto by_key = [&out](const Described& a, const Described& b) { return key_of(out, a) < key_of(out, b); };
  // Most are written in that order already.
  if (!std::is_sorted(out.entries.begin(), out.entries.end(), by_key))
    std::stable_sort(out.entries.begin(), out.entries.end(), by_key);
  out.entries.erase(
      std::unique(out.entries.begin(), out.entries.end(),
                  [&out](const Described& a, const Described& b) { return key_of(out, a) == key_of(out, b); }),
      out.entries.end());
  // Held for the run: no room beyond what the text takes.
  out.text.shrink_to_fit();
  out.entries.shrink_to_fit();
}

std::string_view description_of(const Directory& directory, std::string_view name) {
  // The keys are upper-cased: so is the name, once, and then it is compared
  // as bytes, since a search looks up every file of a directory.
  char buffer[256];
  std::string upper_long;
  std::string_view upper;
  if (name.size() <= sizeof buffer) {
    for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = dos::to_upper(name[i]);
    upper = std::string_view(buffer, name.size());
  } else {
    upper_long.assign(name);
    for (char& c : upper_long) c = dos::to_upper(c);
    upper = upper_long;
  }
  auto at = std::lower_bound(directory.entries.begin(), directory.entries.end(), upper,
                             [&directory](const Described& d, std::string_view n) { return key_of(directory, d) < n; });
  return at != directory.entries.end() && key_of(directory, *at) == upper ? text_of(directory, *at)
                                                                          : std::string_view();
}

const Directory& Shelf::of(const std::string& directory, std::span<const dos::FileId> server_files) {
  const std::string name = directory + std::string(file_name);
  const dos::FileVersion now = dos::file_version(name);
  auto at = held_.find(directory);
  if (at != held_.end() && at->second.version.settled && at->second.version == now) return at->second;
  Directory& d = held_[directory];
  d.version = now;
  d.entries.clear();
  d.text.clear();
  const bool own =
      std::any_of(server_files.begin(), server_files.end(), [&now](const dos::FileId& id) { return id == now.id; });
  if (now.regular && !own && file_.open(name, dos::Mode::read)) {
    // What was opened is what was looked at: one changed in between is read again next time.
    if (file_.id() == now.id) read_descriptions(file_, d);
    if (file_.error()) {
      d.entries.clear();
      d.text.clear();
    }
  }
  file_.close();
  return d;
}

}  // namespace descriptions
