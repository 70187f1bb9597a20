// Feeds arbitrary bytes to the request reader as a work copy and reads it to
// its end, as the request loop does. Every call must move through the work
// copy: a reader that answered a request without consuming anything would
// keep the loop answering the same request for ever.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dos/text_file.h"
#include "fuzz_support.h"
#include "mail/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::enter_private_directory("request_reader");
  fuzz_support::put_file("VORKEN.TMP", fuzz_support::bytes_of(data, size));
  dos::TextFile work, commands;
  if (!work.open("VORKEN.TMP", dos::Mode::read) || !commands.open("VORKEN.TMP", dos::Mode::read)) std::abort();
  // Read a second time for the body's commands (MAXFILES, HELP, FIND), the
  // same work copy must give every message the same sender, route and name,
  // and the next message must begin at the same place.
  body::Requests more;
  more.language = {true, true, true};
  more.keep = 10;
  Text sender2, route2, name2;

  Text sender, route, name;
  // A request answered has used up at least its four header words and the
  // blanks between them, so more calls than bytes means the reader is stuck.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 1) __builtin_trap();
    RequestRead result = read_request(work, sender, route, name);
    if (read_request(commands, sender2, route2, name2, &more) != result || work.tell() != commands.tell() ||
        sender.view() != sender2.view() || route.view() != route2.view() || name.view() != name2.view() ||
        more.kept.size() > more.keep)
      __builtin_trap();
    if (result == RequestRead::end || result == RequestRead::corrupted) break;
    if (result != RequestRead::request) __builtin_trap();
    // The fields the caller writes into its log and reply lines stay terminated.
    if (sender[Text::capacity] != '\0' || route[Text::capacity] != '\0' || name[Text::capacity] != '\0')
      __builtin_trap();
  }
  work.close();
  commands.close();
  return 0;
}
