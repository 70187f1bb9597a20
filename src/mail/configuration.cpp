#include "mail/configuration.h"

#include "dos/text_file.h"
#include "dos/words.h"

// VORKEN.CFG holds five words: spool, reply file, work copy, base directory,
// server callsign. Text after the fifth word has no effect. A name longer
// than its entry's width would be split, its rest read as the next entry and
// every later word moved on by one: the run would use files nobody named. So
// such a name stops the run instead. The callsign is the last word, so a
// longer one moves nothing; the callsign check answers it.
bool read_configuration(std::string_view name, Settings& settings, dos::FileId& id, ConfigurationError& error) {
  dos::TextFile config;
  error = ConfigurationError{};
  if (!config.open(name, dos::Mode::read)) {
    error.fault = ConfigurationFault::unreadable;
    return false;
  }
  struct Entry {
    Text* field;
    std::size_t width;
    std::string_view what;
    bool whole;  // a longer word is no entry at all
  } entries[] = {{&settings.spool_name, name_width, "spool name", true},
                 {&settings.reply_name, name_width, "reply file name", true},
                 {&settings.work_name, name_width, "work copy name", true},
                 {&settings.base_directory, directory_width, "base directory", true},
                 {&settings.callsign, callsign_width, "server callsign", false}};
  int number = 0;
  for (const Entry& entry : entries) {
    ++number;
    if (dos::read_word(config, entry.field->storage(), entry.width) == 0) break;
    const int next = config.peek();
    if (entry.whole && next != dos::end_of_file && !dos::is_whitespace(next)) {
      error = {ConfigurationFault::too_long, number, entry.what, entry.width};
      return false;
    }
    dos::skip_whitespace(config);
  }
  if (config.error()) {
    error.fault = ConfigurationFault::unreadable;
    return false;
  }
  id = config.id();
  config.close();
  return true;
}
