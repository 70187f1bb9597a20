// Which served files are binary: sent encoded when the options ask for it,
// since the text-file rule and the mailbox would spoil them.
//
// Decided from the file's first block and its size alone, so that a request
// costs one read more, whatever the file. A file is text when, its padding
// aside, the block holds no Ctrl-Z and no control byte but those of a DOS
// text: tab, line feed, vertical tab, form feed, carriage return, backspace
// and escape (the escape of ANSI screens). The padding is a run of Ctrl-Z
// and zero bytes that ends the file within the block, as DOS editors and
// XMODEM leave it. Bytes above 127 (a code page's letters and frames) are
// text. So a zero byte anywhere else, any other control byte, or a Ctrl-Z
// with data behind it (PNG's fourth byte; any file that goes on past the
// block) makes the file binary: archives, executables and images all begin
// so. An empty file is text.
#pragma once

#include <cstddef>
#include <span>

#include "dos/text_file.h"

namespace binary_rule {

// The bytes of a file the rule looks at, from its start.
inline constexpr std::size_t block = 4096;

// `first` holds the file's first min(size, block) bytes, `size` its length.
bool is_binary(std::span<const unsigned char> first, long long size);

// The rule applied to an open file, its first block read as it stands.
enum class Kind { text, binary, unreadable };
Kind kind_of(const dos::TextFile& file, long long size);

}  // namespace binary_rule
