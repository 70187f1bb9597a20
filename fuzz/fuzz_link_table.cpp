// Feeds arbitrary link tables and requested names to resolve_links. Input
// layout: the first byte's low 7 bits give the name's length, its top bit says
// the table is missing; the name follows, the rest of the input is VEXO.CFG.
// A call must end, return 1, 0 or -1, leave the name's text alone unless it
// returns 1, and on 1 end the new name with the rest of the requested one (the
// part behind its first directory), so nothing of the request is lost or cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "dos/text_file.h"
#include "fuzz_support.h"
#include "mail/link_table.h"

namespace {

// The run log's warnings go nowhere; opened once, as the run keeps its log open.
dos::TextFile& run_log() {
  static dos::TextFile log;
  if (!log.is_open() && !log.open("/dev/null", dos::Mode::append)) std::abort();
  return log;
}

// What follows the first directory's separator, or the name less its first
// character when the first directory is under two characters and no separator
// stands in it.
std::string_view rest_of(std::string_view name) {
  size_t sep = name.find_first_of("\\/");
  if (sep == std::string_view::npos) sep = 0;
  return name.substr(sep + 1 > name.size() ? name.size() : sep + 1);
}

bool tail_is_blank(const PathText& name) {
  for (size_t i = name.size(); i < sizeof name.text; ++i)
    if (name.text[i] != '\0') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_support::enter_private_directory("link_table");
  size_t name_length = data[0] & 0x7F;
  bool table_missing = (data[0] & 0x80) != 0;
  if (name_length > size - 1) name_length = size - 1;
  std::string_view requested(reinterpret_cast<const char*>(data + 1), name_length);
  if (table_missing)
    ::unlink("VEXO.CFG");
  else
    fuzz_support::put_file("VEXO.CFG", fuzz_support::bytes_of(data + 1 + name_length, size - 1 - name_length));

  PathText name;
  for (size_t i = 0; i < sizeof name.text; ++i) name.text[i] = 'Z';  // an earlier name's leftovers
  name.assign(requested);
  const std::string before(name.view());

  LinkLookup result = resolve_links(name, run_log());

  if (!tail_is_blank(name)) __builtin_trap();
  if (result == LinkLookup::no_table) {
    if (!table_missing) __builtin_trap();
  } else if (table_missing || (result != LinkLookup::none && result != LinkLookup::matched)) {
    __builtin_trap();
  }
  if (result != LinkLookup::matched && name.view() != before) __builtin_trap();
  // A matched name is a target, never empty, followed by the rest whole.
  if (result == LinkLookup::matched &&
      (name.size() <= rest_of(before).size() || !name.view().ends_with(rest_of(before))))
    __builtin_trap();
  return 0;
}
