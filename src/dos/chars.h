// The DOS character rules, written once for every module that needs them.
//
// DOS names take either slash between directories and may begin with a drive
// letter and a colon; letters compare and upper-case as DOS does it, where
// only a-z and A-Z are the same letter and every other byte (those from 0x80
// up too) is only itself.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/stat.h>

namespace dos {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool has_capital(std::string_view name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// A name that begins "X:" is on a drive.
inline bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

inline bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_upper(a[i]) != to_upper(b[i])) return false;
  return true;
}

// Orders names without regard to case: <0, 0 or >0, bytes compared unsigned.
inline int compare_ignoring_case(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(to_upper(a[i])), y = static_cast<unsigned char>(to_upper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// DOS's read-only attribute is the owner-write bit here. It holds for root
// too: the BBS must see such a file stay as it is, whoever runs the server.
inline bool is_read_only(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

}  // namespace dos
