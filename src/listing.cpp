#include "listing.h"

#include <algorithm>

#include "dos/chars.h"
#include "dos/directory.h"
#include "field.h"
#include "link_table.h"

namespace listing {
namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Where the last component of a name begins: behind its last separator.
std::size_t last_component(std::string_view name) {
  std::size_t at = name.size();
  while (at > 0 && !dos::is_separator(name[at - 1])) --at;
  return at;
}

// A directory named so that a name can be put behind it: a separator or a
// drive's colon ends it, or it is empty (the current directory).
bool joins(std::string_view directory) {
  return directory.empty() || dos::is_separator(directory.back()) || directory.back() == ':';
}

// Glob matching with one point to go back to: the last "*" seen.
bool glob(std::string_view mask, std::string_view name) {
  std::size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || dos::to_upper(mask[m]) == dos::to_upper(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// An entry's own name that a request can spell: a request's title is one
// word, a backslash in it would separate directories, and a character
// below the blank would not survive the BBS or would make a line of the
// listing that is no entry.
bool spellable(std::string_view entry_name) {
  if (entry_name.empty()) return false;
  for (char c : entry_name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '\\') return false;
  }
  return true;
}

// A listed name must fit the text field a request's title is read into.
bool fits(std::string_view listed) { return listed.size() <= Text::capacity; }

bool is_server_file(const dos::FileId& id, std::span<const dos::FileId> server_files) {
  return std::any_of(server_files.begin(), server_files.end(), [&id](const dos::FileId& own) { return own == id; });
}

// A key that resolve_links compares with a first directory: two characters
// at least and no separator.
bool is_virtual_directory(std::string_view key) {
  return key.size() >= 2 && std::none_of(key.begin(), key.end(), dos::is_separator);
}

void add(std::vector<reply::ListingLine>& out, std::string name, const dos::DirectoryEntry& e) {
  const bool directory = e.kind == dos::EntryKind::directory;
  if (directory) name += '\\';
  out.push_back({std::move(name), directory, directory ? 0 : e.size, e.modified});
}

// The virtual directories of the link table whose target is a directory a
// request can reach through them (the target ends so that names join it).
void add_links(const std::vector<Link>& links, std::string_view mask, std::vector<reply::ListingLine>& out) {
  for (const Link& link : links) {
    dos::DirectoryEntry target;
    if (!is_virtual_directory(link.key) || !spellable(link.key) || !fits(link.key + "\\") ||
        !dos::stays_below(link.key) || !joins(link.target) || (!mask.empty() && !matches(mask, link.key)))
      continue;
    if (dos::describe(link.target.empty() ? "." : link.target, target) && target.kind == dos::EntryKind::directory)
      add(out, link.key, target);
  }
}

}  // namespace

bool matches(std::string_view mask, std::string_view name) {
  if (glob(mask, name)) return true;
  // DOS habit: "README.*" takes README too, and "*.*" every name.
  return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && glob(mask.substr(0, mask.size() - 2), name);
}

bool wanted(std::string_view name, std::string_view path, bool linked, Request& request) {
  if (name.empty()) return false;
  const std::size_t last = last_component(name);
  const std::string_view component = name.substr(last);
  request = Request{};
  if (has_wildcard(component)) {
    // A link rewrites a name without a separator as a whole, so such a
    // mask is no longer the end of its path.
    if ((last == 0 && linked) || !path.ends_with(component)) return false;
    request.directory = path.substr(0, path.size() - component.size());
    request.mask = component;
    request.prefix = name.substr(0, last);
    request.top = last == 0;
    return joins(request.directory);
  }
  if (component.empty()) {
    request.directory = path;
    request.prefix = name;
    return true;
  }
  // A name without a separator that a link rewrote does not lead to the
  // entries below it the way the listing would show them.
  dos::DirectoryEntry e;
  if ((last == 0 && linked) || !dos::describe(path, e) || e.kind != dos::EntryKind::directory) return false;
  request.directory = path;
  request.prefix = std::string(name) + "\\";
  return true;
}

bool gather(const Request& request, std::span<const dos::FileId> server_files, long long limit,
            std::vector<reply::ListingLine>& shown, long long& left_out) {
  shown.clear();
  left_out = 0;
  std::vector<dos::DirectoryEntry> entries;
  if (!dos::read_directory(request.directory.empty() ? "." : request.directory, entries)) return false;
  std::vector<Link> links;
  if (request.top) read_links(links);
  for (const dos::DirectoryEntry& e : entries) {
    if (e.kind == dos::EntryKind::other || is_server_file(e.id, server_files)) continue;
    if (!request.mask.empty() && !matches(request.mask, e.name)) continue;
    // At the top a name equal to a key goes through the link, never to this entry.
    if (std::any_of(links.begin(), links.end(), [&e](const Link& l) { return dos::same_ignoring_case(l.key, e.name); }))
      continue;
    std::string listed = request.prefix + e.name;
    // An entry called "C:" would be listed as a name on a drive, which no request may fetch.
    if (!spellable(e.name) || !fits(listed + (e.kind == dos::EntryKind::directory ? "\\" : "")) ||
        !dos::stays_below(listed))
      continue;
    add(shown, std::move(listed), e);
  }
  add_links(links, request.mask, shown);
  std::sort(shown.begin(), shown.end(), [](const reply::ListingLine& a, const reply::ListingLine& b) {
    int c = dos::compare_ignoring_case(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  if (static_cast<long long>(shown.size()) > limit) {
    left_out = static_cast<long long>(shown.size()) - limit;
    shown.resize(static_cast<std::size_t>(limit));
  }
  return true;
}

}  // namespace listing
