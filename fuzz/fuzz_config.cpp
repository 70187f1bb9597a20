// Feeds arbitrary bytes as VORKEN.CFG to the run's own configuration reading
// and checks the five settings against a plain model of the rules: five words
// read with the widths 20, 20, 20, 40 and 10, a longer name among the first
// four refused (with its entry's number), a longer callsign cut, and the
// entries the file does not reach left at their initial values. It links the run's own configuration reading, so
// what is fuzzed is what runs, not a copy of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "fuzz_support.h"

#include "dos/words.h"
#include "mail/configuration.h"

namespace {

bool is_space(unsigned char c) { return dos::is_whitespace(c); }

// The entries as the rules give them, over the characters reading delivers.
struct Expected {
  std::string entries[5] = {"VORKEN.IN", "VORKEN.OUT", "VORKEN.TMP", "", ""};
  int too_long = 0;  // the entry, counting from 1, whose name is longer than its width
};

Expected model(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  Expected e;
  const size_t widths[5] = {name_width, name_width, name_width, directory_width, callsign_width};
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && end - at < widths[i] && !is_space(static_cast<unsigned char>(text[end]))) ++end;
    e.entries[i] = text.substr(at, end - at);
    if (i < 4 && end < text.size() && !is_space(static_cast<unsigned char>(text[end]))) {
      e.too_long = i + 1;
      break;
    }
    at = end;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::enter_private_directory("config");
  fuzz_support::put_file("VORKEN.CFG", fuzz_support::bytes_of(data, size));
  Settings settings;  // every setting at its initial value
  dos::FileId id;
  ConfigurationError error;
  const bool whole = read_configuration(configuration_name, settings, id, error);

  Expected e = model(std::string_view(reinterpret_cast<const char*>(data), size));
  if (whole != (e.too_long == 0)) __builtin_trap();
  if (!whole && (error.fault != ConfigurationFault::too_long || error.entry != e.too_long)) __builtin_trap();
  const Text* read[5] = {&settings.spool_name, &settings.reply_name, &settings.work_name, &settings.base_directory,
                         &settings.callsign};
  for (int i = 0; i < 5; ++i) {
    if (read[i]->text[Text::capacity] != '\0') __builtin_trap();
    if (read[i]->view() != e.entries[i]) __builtin_trap();
  }
  return 0;
}
