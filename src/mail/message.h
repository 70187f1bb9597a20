// The lines of a mailbox message that the request reader, the corrupted-
// message scan and the copy of a served text into a reply must all read the
// same way.
#pragma once

#include <string_view>

#include "dos/chars.h"

namespace message {

// A line that begins, in its first column and in any case, with the end
// marker ends the message in the mailbox's import (/EX, /ex, /EXIT); one
// that begins with the abort marker throws the message away.
// Each marker's characters are an array of their own, one object for the
// whole program: a view of a bare literal could point at another copy of it
// in every file, and a loop whose start the compiler takes from its own copy
// and whose end from the shared view runs off the end of its copy.
inline constexpr char end_marker_text[] = "/EX";
inline constexpr char abort_marker_text[] = "/AB";
inline constexpr std::string_view end_marker{end_marker_text, sizeof end_marker_text - 1};
inline constexpr std::string_view abort_marker{abort_marker_text, sizeof abort_marker_text - 1};

// True when `line` begins with `marker`, in any case.
inline bool begins_with(std::string_view line, std::string_view marker) {
  return line.size() >= marker.size() && dos::same_ignoring_case(line.substr(0, marker.size()), marker);
}

// A header is "COMMAND ADDRESSEE < SENDER", or "COMMAND ADDRESSEE @ BBS <
// SENDER" where the addressee's BBS is named: its third word begins with the
// sender mark, or with the BBS mark and then its fifth does.
inline constexpr char sender_mark = '<';
inline constexpr char bbs_mark = '@';

inline bool has_header_shape(std::string_view third_word, std::string_view fifth_word) {
  if (third_word.empty()) return false;
  return third_word[0] == sender_mark ||
         (third_word[0] == bbs_mark && !fifth_word.empty() && fifth_word[0] == sender_mark);
}

}  // namespace message
