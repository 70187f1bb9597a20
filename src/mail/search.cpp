#include "mail/search.h"

#include <algorithm>

#include "dos/chars.h"
#include "dos/directory.h"
#include "mail/field.h"
#include "mail/link_table.h"
#include "mail/listing.h"

namespace search {
namespace {

// Directories below an area a search goes into at most: a host's links can
// make a tree without end.
constexpr int depth_max = 16;

bool holds(std::string_view text, const std::string& word) {
  if (word.size() > text.size()) return false;
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return dos::to_upper(a) == b; }) != text.end();
}

bool is_server_file(const dos::FileId& id, std::span<const dos::FileId> server_files) {
  return std::any_of(server_files.begin(), server_files.end(), [&id](const dos::FileId& own) { return own == id; });
}

struct Walk {
  std::span<const std::string> words;
  std::span<const dos::FileId> server_files;
  descriptions::Shelf* shelf;
  std::size_t limit;
  std::vector<reply::ListingLine>& shown;
  long long& left_out;
  std::vector<dos::FileId> seen;  // directories searched

  void add(const std::string& listed, const dos::DirectoryEntry& e, std::string_view description) {
    if (shown.size() >= limit) {
      ++left_out;
      return;
    }
    reply::ListingLine line;
    line.name.assign(listed);
    line.size = e.size;
    line.modified = e.modified;
    line.description = description;
    shown.push_back(line);
  }

  // `directory` is a DOS name that names join; `prefix` what a requester writes for it.
  void search(const std::string& directory, const std::string& prefix, bool top, int depth) {
    dos::DirectoryEntry self;
    if (!dos::describe(directory.empty() ? "." : directory, self) || self.kind != dos::EntryKind::directory ||
        std::find(seen.begin(), seen.end(), self.id) != seen.end())
      return;
    seen.push_back(self.id);
    const descriptions::Directory* described = shelf != nullptr ? &shelf->of(directory, server_files) : nullptr;
    std::vector<std::string> below;  // searched once this directory's walk is done
    std::string listed;
    auto wanted = [&](std::string_view name) {
      if (top && is_link_key(name)) return false;
      listed.assign(prefix).append(name);
      return listing::spellable(name) && listed.size() <= Text::capacity && dos::stays_below(listed);
    };
    auto visit = [&](const dos::DirectoryEntry& e) {
      if (e.kind == dos::EntryKind::directory) {
        if (depth < depth_max) below.push_back(e.name);
        return;
      }
      if (e.kind != dos::EntryKind::file || is_server_file(e.id, server_files)) return;
      const std::string_view description =
          described != nullptr ? descriptions::description_of(*described, e.name) : std::string_view();
      if (holds_every_word(e.name, description, words)) add(prefix + e.name, e, description);
    };
    if (!dos::visit_directory(directory.empty() ? "." : directory, "", wanted, visit)) return;
    for (const std::string& name : below) search(directory + name + "\\", prefix + name + "\\", false, depth + 1);
  }
};

}  // namespace

std::vector<std::string> words_of(std::string_view words) {
  std::vector<std::string> out;
  while (!words.empty() && out.size() < words_max) {
    const std::size_t blank = std::min(words.find(' '), words.size());
    std::string word(words.substr(0, blank));
    for (char& c : word) c = dos::to_upper(c);
    if (!word.empty()) out.push_back(word);
    words.remove_prefix(std::min(blank + 1, words.size()));
  }
  return out;
}

bool holds_every_word(std::string_view name, std::string_view description, std::span<const std::string> words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return holds(name, w) || holds(description, w); });
}

std::vector<Area> served_areas(std::string_view base_directory) {
  std::vector<Area> areas{{std::string(base_directory), "", true}};
  for (std::size_t i = 0; i < link_count(); ++i) {
    const Link& link = link_at(i);
    if (listing::reachable_link(link)) areas.push_back({link.target, link.key + "\\", false});
  }
  return areas;
}

void find(std::span<const Area> areas, std::span<const std::string> words, std::span<const dos::FileId> server_files,
          descriptions::Shelf* shelf, long long limit, std::vector<reply::ListingLine>& shown, long long& left_out) {
  shown.clear();
  left_out = 0;
  Walk walk{words, server_files, shelf, static_cast<std::size_t>(std::max(limit, 0LL)), shown, left_out, {}};
  for (const Area& area : areas) walk.search(area.directory, area.prefix, area.top, 0);
}

}  // namespace search
