#include "mail/search.h"

#include <algorithm>
#include <cstring>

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

// The word is upper-cased; its first letter is looked for in both cases a
// block at a time, and only there is the rest compared.
bool holds(std::string_view text, const std::string& word) {
  if (word.size() > text.size()) return false;
  const char first = word[0], other = dos::to_lower(first);
  const std::size_t last = text.size() - word.size();
  const auto next = [&text, last](char c, std::size_t from) {
    const void* at = from <= last ? std::memchr(text.data() + from, c, last + 1 - from) : nullptr;
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : text.size();
  };
  std::size_t upper = next(first, 0), lower = other != first ? next(other, 0) : text.size();
  while (upper <= last || lower <= last) {
    const std::size_t at = std::min(upper, lower);
    std::size_t i = 1;
    while (i < word.size() && dos::to_upper(text[at + i]) == word[i]) ++i;
    if (i == word.size()) return true;
    if (at == upper) upper = next(first, at + 1);
    if (at == lower) lower = next(other, at + 1);
  }
  return false;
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

  // A file that holds every word, or a directory below, as the listing names it.
  struct Found {
    std::string name;
    std::string_view description;
  };

  // The order a listing shows entries in, whatever order the host keeps.
  static bool listed_before(const Found& a, const Found& b) {
    const int c = dos::compare_ignoring_case(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  }

  // `directory` is a DOS name that names join; `prefix` what a requester
  // writes for it. The directory's own listing tells most entries' kinds,
  // so only a file that holds every word (and an entry the listing does not
  // tell) is looked at on the host. The entries are taken in the host's
  // order and only what is found is put in the listing's: a hit is rare, a
  // sort of every entry of a large tree is not.
  void search(const std::string& directory, const std::string& prefix, bool top, int depth) {
    dos::DirectoryEntry self;
    if (!dos::describe(directory.empty() ? "." : directory, self) || self.kind != dos::EntryKind::directory ||
        std::find(seen.begin(), seen.end(), self.id) != seen.end())
      return;
    seen.push_back(self.id);
    const descriptions::Directory* described = shelf != nullptr ? &shelf->of(directory, server_files) : nullptr;
    std::vector<Found> hits, below;  // below: searched once this directory's walk is done
    std::string host_dir, listed, path;
    dos::DirectoryEntry e;
    if (!dos::list_directory(directory.empty() ? "." : directory, [&](const std::string& dir, std::string_view name,
                                                                      dos::ListedKind kind) {
          host_dir = dir;
          if (top && is_link_key(name)) return;
          // Whether a request can spell the entry; for a file the listing
          // tells, asked only once it holds every word.
          const auto spelled = [&] {
            listed.assign(prefix).append(name);
            return listing::spellable(name) && listed.size() <= Text::capacity && dos::stays_below(listed);
          };
          const bool told = kind == dos::ListedKind::file;
          if (!told) {
            if (!spelled()) return;
            if (kind == dos::ListedKind::unknown) {
              path.assign(dir).append("/").append(name);
              if (!dos::describe_host(path, e)) return;
              kind = e.kind == dos::EntryKind::directory ? dos::ListedKind::directory
                     : e.kind == dos::EntryKind::file    ? dos::ListedKind::file
                                                         : dos::ListedKind::unknown;
            }
            if (kind == dos::ListedKind::directory && depth < depth_max) below.push_back({std::string(name), {}});
            if (kind != dos::ListedKind::file) return;
          }
          const std::string_view description =
              described != nullptr ? descriptions::description_of(*described, name) : std::string_view();
          if (holds_every_word(name, description, words) && (!told || spelled()))
            hits.push_back({std::string(name), description});
        }))
      return;
    std::sort(hits.begin(), hits.end(), listed_before);
    for (const Found& hit : hits) {
      path.assign(host_dir).append("/").append(hit.name);
      if (!dos::describe_host(path, e) || e.kind != dos::EntryKind::file || is_server_file(e.id, server_files))
        continue;
      add(listed.assign(prefix).append(hit.name), e, hit.description);
    }
    std::sort(below.begin(), below.end(), listed_before);
    for (const Found& name : below) search(directory + name.name + "\\", prefix + name.name + "\\", false, depth + 1);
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
