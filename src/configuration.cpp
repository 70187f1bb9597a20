#include "configuration.h"

#include "dos/text_file.h"
#include "dos/words.h"

// VORKEN.CFG holds five words: spool, reply file, work copy, base directory,
// server callsign. A word longer than its entry's width is split, and the
// rest becomes the next entry, as the BBS's own tools read it. Text after the
// fifth word has no effect.
bool read_configuration(std::string_view name, Settings& settings, dos::FileId& id) {
  dos::TextFile config;
  if (!config.open(name, dos::Mode::read)) return false;
  struct Entry {
    Text* field;
    std::size_t width;
  } entries[] = {{&settings.spool_name, 20},
                 {&settings.reply_name, 20},
                 {&settings.work_name, 20},
                 {&settings.base_directory, 40},
                 {&settings.callsign, 10}};
  for (const Entry& entry : entries) {
    if (dos::read_word(config, entry.field->storage(), entry.width) == 0) break;
    dos::skip_whitespace(config);
  }
  if (config.error()) return false;
  id = config.id();
  config.close();
  return true;
}
