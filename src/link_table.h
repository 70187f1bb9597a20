// The virtual link table VEXO.CFG: virtual directories mapped onto real paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/text_file.h"
#include "field.h"

// The link table's name, in the current directory.
inline constexpr std::string_view link_table_name = "VEXO.CFG";

// What resolve_links found.
enum class LinkLookup {
  none,      // no link names the first directory
  matched,   // the name now begins with the link's target
  no_table,  // VEXO.CFG cannot be opened; warnings logged
};

// Looks the first directory of a requested name up in the link table and, on
// a match, rewrites the name in place to the link's target followed by the
// rest of the name. The table is read afresh on every call. Warnings go to
// the run log.
LinkLookup resolve_links(PathText& name, dos::TextFile& log);

// One pair of the link table: a virtual directory and the target it stands for.
struct Link {
  std::string key;
  std::string target;
};

// Every pair of the link table up to its end line, as resolve_links would
// use them: the first pair of each key only (a later one is never reached),
// pairs whose words do not fit their fields left out. False when the table
// cannot be opened; nothing is logged.
bool read_links(std::vector<Link>& links);
