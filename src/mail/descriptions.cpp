#include "mail/descriptions.h"

#include <algorithm>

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

// One line, up to its line feed, kept to what a description can use.
bool read_line(dos::TextFile& in, std::string& line) {
  line.clear();
  int c = in.get();
  if (c == dos::end_of_file) return false;
  for (; c != dos::end_of_file && c != '\n'; c = in.get())
    if (line.size() < 2 * kept_width) line.push_back(static_cast<unsigned char>(c) < ' ' ? ' ' : static_cast<char>(c));
  return true;
}

void add_text(std::string& text, std::string_view more) {
  more = trimmed(more);
  if (more.empty()) return;
  if (!text.empty() && text.size() < kept_width) text.push_back(' ');
  text.append(more.substr(0, kept_width - std::min(kept_width, text.size())));
}

bool by_key(const Described& a, const Described& b) { return a.key < b.key; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = dos::to_upper(c);
  return out;
}

}  // namespace

void read_descriptions(dos::TextFile& in, std::vector<Described>& out) {
  out.clear();
  std::string line;
  bool continues = false;  // the last line began a file's description
  while (read_line(in, line)) {
    std::string_view l = line;
    if (!l.empty() && (is_blank(l.front()) || l.front() == '|')) {
      while (!l.empty() && (is_blank(l.front()) || l.front() == '|')) l.remove_prefix(1);
      if (continues) add_text(out.back().text, l);
      continue;
    }
    l = trimmed(l);
    continues = !l.empty();
    if (!continues) continue;
    const std::size_t blank = std::min(l.find_first_of(" \t"), l.size());
    out.push_back({upper(l.substr(0, blank)), {}});
    add_text(out.back().text, l.substr(blank));
  }
  // The first line of a name counts: a stable sort keeps them in file order.
  std::stable_sort(out.begin(), out.end(), by_key);
  out.erase(std::unique(out.begin(), out.end(), [](const Described& a, const Described& b) { return a.key == b.key; }),
            out.end());
}

// The keys are upper-cased; a name is compared as if it were, without a copy,
// since a search looks up every file of a directory.
int compare_key(std::string_view key, std::string_view name) {
  const std::size_t n = std::min(key.size(), name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<unsigned char>(key[i]), c = static_cast<unsigned char>(dos::to_upper(name[i]));
    if (k != c) return k < c ? -1 : 1;
  }
  return key.size() == name.size() ? 0 : (key.size() < name.size() ? -1 : 1);
}

std::string_view description_of(const Directory& directory, std::string_view name) {
  auto at = std::lower_bound(directory.entries.begin(), directory.entries.end(), name,
                             [](const Described& d, std::string_view n) { return compare_key(d.key, n) < 0; });
  return at != directory.entries.end() && compare_key(at->key, name) == 0 ? std::string_view(at->text)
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
  const bool own =
      std::any_of(server_files.begin(), server_files.end(), [&now](const dos::FileId& id) { return id == now.id; });
  if (now.regular && !own && file_.open(name, dos::Mode::read)) {
    // What was opened is what was looked at: one changed in between is read again next time.
    if (file_.id() == now.id) read_descriptions(file_, d.entries);
    if (file_.error()) d.entries.clear();
  }
  file_.close();
  return d;
}

}  // namespace descriptions
