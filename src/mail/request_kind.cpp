#include "mail/request_kind.h"

#include "dos/chars.h"
#include "dos/names.h"
#include "mail/link_table.h"

namespace request_kind {
namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Where the last component of a name begins: behind its last separator.
std::size_t last_component(std::string_view name) {
  std::size_t at = name.size();
  while (at > 0 && !dos::is_separator(name[at - 1])) --at;
  return at;
}

// The kind and listing of a name below the served directories.
void classify_name(std::string_view name, bool linked, Request& out) {
  const std::size_t last = last_component(name);
  const std::string_view component = name.substr(last);
  const std::string_view path = out.path.view();
  listing::Request& l = out.listing;
  if (has_wildcard(component)) {
    out.kind = Kind::mask;
    // A link rewrites a name without a separator as a whole, so such a
    // mask is no longer the end of its path.
    if ((last == 0 && linked) || !path.ends_with(component)) return;
    l.directory = path.substr(0, path.size() - component.size());
    l.mask = component;
    l.prefix = name.substr(0, last);
    l.top = last == 0;
    out.listable = listing::joins(l.directory);
  } else if (component.empty()) {
    out.kind = Kind::directory;
    l.directory = path;
    l.prefix = name;
    out.listable = true;
  } else {
    out.kind = Kind::file;
    if (last == 0 && linked) return;
    l.directory = path;
    l.prefix.assign(name).push_back('\\');
    out.listable = true;
  }
}

}  // namespace

void classify(const body::Request& asked, std::string_view base, dos::TextFile& log, Request& out) {
  const std::string_view name = asked.name.view();
  out.resolved.assign(name);
  // Assigned, never cleared or copied whole: each field holds 4 KiB.
  out.path.assign({});
  out.listable = false;
  out.listing.directory.clear();
  out.listing.mask.clear();
  out.listing.prefix.clear();
  out.listing.top = false;
  if (asked.command == body::Command::help) {
    out.kind = Kind::help;
    return;
  }
  // A missing link table must not open the server's own directory to every
  // requester: unlinked names always go under the base directory.
  const bool linked = resolve_links(out.resolved, log) == LinkLookup::matched;
  // A search looks the table up only to have it as it stands now, as a
  // request's lookup would: a key holds no blank, so the line names none.
  if (asked.command == body::Command::find) {
    out.kind = Kind::find;
    return;
  }
  if (linked) {
    out.path.assign(out.resolved.view());
  } else {
    out.path.assign(base);
    out.path.append(out.resolved.view());
  }
  // A requested name may only reach below the directory it is served from:
  // not the host's root, not another drive, not a parent directory. An
  // empty name (a request that ended before its title) names nothing.
  out.kind = Kind::refused;
  if (dos::stays_below(name)) classify_name(name, linked, out);
}

}  // namespace request_kind
