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

  // One entry of a directory, as its listing names it.
  struct Listed {
    std::string name;
    dos::ListedKind kind;
  };

  // `directory` is a DOS name that names join; `prefix` what a requester
  // writes for it. The directory's own listing tells most entries' kinds,
  // so only a file that holds every word (and an entry the listing does not
  // tell) is looked at on the host.
  void search(const std::string& directory, const std::string& prefix, bool top, int depth) {
    dos::DirectoryEntry self;
    if (!dos::describe(directory.empty() ? "." : directory, self) || self.kind != dos::EntryKind::directory ||
        std::find(seen.begin(), seen.end(), self.id) != seen.end())
      return;
    seen.push_back(self.id);
    std::vector<Listed> entries;
    std::string host_dir;
    if (!dos::list_directory(directory.empty() ? "." : directory,
                             [&](const std::string& dir, std::string_view name, dos::ListedKind kind) {
                               host_dir = dir;
                               entries.push_back({std::string(name), kind});
                             }))
      return;
    // In the order a listing shows them, whatever order the host keeps.
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
      const int c = dos::compare_ignoring_case(a.name, b.name);
      return c != 0 ? c < 0 : a.name < b.name;
    });
    const descriptions::Directory* described = shelf != nullptr ? &shelf->of(directory, server_files) : nullptr;
    std::vector<std::string> below;  // searched once this directory's walk is done
    std::string listed, path;
    dos::DirectoryEntry e;
    for (const Listed& entry : entries) {
      if (top && is_link_key(entry.name)) continue;
      listed.assign(prefix).append(entry.name);
      if (!listing::spellable(entry.name) || listed.size() > Text::capacity || !dos::stays_below(listed)) continue;
      path.assign(host_dir).append("/").append(entry.name);
      dos::ListedKind kind = entry.kind;
      if (kind == dos::ListedKind::unknown) {
        if (!dos::describe_host(path, e)) continue;
        kind = e.kind == dos::EntryKind::directory ? dos::ListedKind::directory
               : e.kind == dos::EntryKind::file    ? dos::ListedKind::file
                                                   : dos::ListedKind::unknown;
      }
      if (kind == dos::ListedKind::directory) {
        if (depth < depth_max) below.push_back(entry.name);
        continue;
      }
      if (kind != dos::ListedKind::file) continue;
      const std::string_view description =
          described != nullptr ? descriptions::description_of(*described, entry.name) : std::string_view();
      if (!holds_every_word(entry.name, description, words)) continue;
      if (!dos::describe_host(path, e) || e.kind != dos::EntryKind::file || is_server_file(e.id, server_files))
        continue;
      add(listed, e, description);
    }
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
