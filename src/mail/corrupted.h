// A corrupted request message: how far it reaches in the work copy, and the
// file its text is kept in.
//
// A message whose header the reader cannot take (a BBS that crashed in the
// middle of an export, a burst of line noise) must neither hold up the
// requests behind it nor vanish. The run keeps its text for the operator and
// the next run goes on where the next message can begin: behind the first
// line after the header that begins, in its first column, with /EX in any
// case (the line the mailbox ends a message at), or at the first line before
// that which can begin a header, whichever comes first; at the end of the
// work copy when there is neither.
#pragma once

#include <string_view>

#include "dos/text_file.h"
#include "mail/field.h"

inline constexpr std::string_view corrupted_messages_file = "VORKEN.BAD";

// The corrupted message's first line and where the next message can begin,
// as byte offsets in the work copy.
struct MessageSpan {
  long long begin = -1;
  long long end = -1;
};

// Finds the corrupted message that begins at or after byte `from` (blank
// lines before it are not its text). begin is -1 when the work copy cannot
// be read there. Leaves the stream where it stopped.
MessageSpan corrupted_message(dos::TextFile& work_copy, long long from);

// The DOS name of the kept-messages file: beside the work copy.
PathText corrupted_messages_name(std::string_view work_copy_name);
