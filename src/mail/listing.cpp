#include "mail/listing.h"

#include <algorithm>

#include "dos/chars.h"
#include "dos/directory.h"
#include "mail/field.h"
#include "mail/link_table.h"

namespace listing {
namespace {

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

// The order of a listing: by name without regard to case, then by bytes.
bool listed_before(const reply::ListingLine& a, const reply::ListingLine& b) {
  int c = dos::compare_ignoring_case(a.name.view(), b.name.view());
  return c != 0 ? c < 0 : a.name.view() < b.name.view();
}

// The first `limit` lines of a listing in its order, gathered in any order:
// a heap whose top is the last line kept, so a directory of any size costs
// at most `limit` lines of memory. Every line that falls out is counted.
struct Gathered {
  std::vector<reply::ListingLine>& shown;
  std::size_t limit;
  long long& left_out;

  void add(std::string_view name, const dos::DirectoryEntry& e, std::string_view description = {}) {
    const bool directory = e.kind == dos::EntryKind::directory;
    reply::ListingLine line;
    line.name.assign(name);
    if (directory) line.name.append("\\");
    line.directory = directory;
    line.size = directory ? 0 : e.size;
    line.modified = e.modified;
    line.description = description;
    if (shown.size() < limit) {
      // A long listing takes its full room at once rather than doubling, so
      // a copy of the lines so far never stands beside them.
      if (shown.size() == shown.capacity() && shown.size() >= 1024) shown.reserve(limit);
      shown.push_back(line);
      std::push_heap(shown.begin(), shown.end(), listed_before);
      return;
    }
    ++left_out;
    if (limit == 0 || !listed_before(line, shown.front())) return;
    std::pop_heap(shown.begin(), shown.end(), listed_before);
    shown.back() = line;
    std::push_heap(shown.begin(), shown.end(), listed_before);
  }

  void finish() { std::sort_heap(shown.begin(), shown.end(), listed_before); }
};

// The virtual directories of the link table whose target is a directory a
// request can reach through them.
void add_links(std::string_view mask, Gathered& out) {
  for (std::size_t i = 0; i < link_count(); ++i) {
    const Link& link = link_at(i);
    dos::DirectoryEntry target;
    if (!reachable_link(link) || (!mask.empty() && !matches(mask, link.key))) continue;
    if (dos::describe(link.target.empty() ? "." : link.target, target) && target.kind == dos::EntryKind::directory)
      out.add(link.key, target);
  }
}

// What every name a mask matches begins with: the mask up to its first
// wildcard, and without a ".*" at its end, which also takes names without it.
std::string_view fixed_start(std::string_view mask) {
  std::size_t end = std::min(mask.find_first_of("*?"), mask.size());
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*") end = std::min(end, mask.size() - 2);
  return mask.substr(0, end);
}

}  // namespace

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

bool joins(std::string_view directory) {
  return directory.empty() || dos::is_separator(directory.back()) || directory.back() == ':';
}

// A key a request can name, whose target ends so that names join it.
bool reachable_link(const Link& link) {
  return is_virtual_directory(link.key) && spellable(link.key) && fits(link.key + "\\") && dos::stays_below(link.key) &&
         joins(link.target);
}

bool matches(std::string_view mask, std::string_view name) {
  if (glob(mask, name)) return true;
  // DOS habit: "README.*" takes README too, and "*.*" every name.
  return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && glob(mask.substr(0, mask.size() - 2), name);
}

bool gather(const Request& request, std::span<const dos::FileId> server_files, long long limit,
            std::vector<reply::ListingLine>& shown, long long& left_out, const descriptions::Directory* described) {
  shown.clear();
  left_out = 0;
  Gathered out{shown, static_cast<std::size_t>(std::max(limit, 0LL)), left_out};
  std::string listed;
  // The entry's name alone settles most of what the listing leaves out, so
  // only the entries that pass are looked at on the host.
  auto wanted = [&](std::string_view name) {
    if (!request.mask.empty() && !matches(request.mask, name)) return false;
    // At the top a name equal to a key goes through the link, never to this entry.
    if (request.top && is_link_key(name)) return false;
    listed.assign(request.prefix).append(name);
    // An entry called "C:" would be listed as a name on a drive, which no request may fetch.
    return spellable(name) && fits(listed) && dos::stays_below(listed);
  };
  auto visit = [&](const dos::DirectoryEntry& e) {
    if (e.kind == dos::EntryKind::other || is_server_file(e.id, server_files)) return;
    if (e.kind == dos::EntryKind::directory && !fits(listed + "\\")) return;
    out.add(listed, e, described != nullptr ? descriptions::description_of(*described, e.name) : std::string_view());
  };
  if (!dos::visit_directory(request.directory.empty() ? "." : request.directory, fixed_start(request.mask), wanted,
                            visit))
    return false;
  if (request.top) add_links(request.mask, out);
  out.finish();
  return true;
}

}  // namespace listing
