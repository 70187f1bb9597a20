// The virtual link table VEXO.CFG: virtual directories mapped onto real paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/names.h"
#include "dos/text_file.h"
#include "mail/field.h"

// The link table's name, in the current directory.
inline constexpr std::string_view link_table_name = "VEXO.CFG";

// What resolve_links found.
enum class LinkLookup {
  none,      // no link names the first directory
  matched,   // the name now begins with the link's target
  no_table,  // VEXO.CFG cannot be opened; warnings logged
};

// One pair of the link table: a virtual directory and the target it stands for.
struct Link {
  std::string key;
  std::string target;
};

// Looks the first directory of a requested name up in the link table and, on
// a match, rewrites the name in place to the link's target followed by the
// rest of the name. Warnings go to the run log. The file is looked at on every
// call and read again when it changed, so an edit takes effect from the next
// call on; finding the key does not grow with the table.
LinkLookup resolve_links(PathText& name, dos::TextFile& log);

// Forgets the table held, as a process that has read none: a run starts so,
// since a table an earlier run in the same process read may be another file
// under the same identity.
void forget_link_table();

// Brings the held table up to the file as resolve_links does, but with no
// word to the run log: for a look at the served areas before any request.
// False when there is no table.
bool read_link_table();

// The table as the last call of resolve_links found it; nothing here looks
// at the file again. Its identity (invalid when there was none); its keys,
// each with its first usable pair (a later one is never reached), in file
// order, pairs whose words do not fit their fields left out; and whether a
// name is one of its keys, without regard to case.
dos::FileId link_table_id();
std::size_t link_count();
const Link& link_at(std::size_t i);
bool is_link_key(std::string_view name);
