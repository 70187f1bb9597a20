// The fixed-capacity text field that holds every name and word of a run.
//
// A field of N characters keeps at most N - 1 of them and always a terminator,
// so whatever is put into it is cut where the field ends, never written past it.
// Fields live in their owner for the whole run; nothing here allocates.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

template <std::size_t N>
struct Field {
  static_assert(N >= 2, "a field holds at least one character and its terminator");
  static constexpr std::size_t capacity = N - 1;  // usable characters

  char text[N] = {};

  Field() = default;
  Field(std::string_view s) { assign(s); }  // NOLINT: fields are made from text literals

  void assign(std::string_view s) {
    std::size_t n = std::min(s.size(), capacity);
    // An empty view may hold no pointer at all, which memmove must never be given.
    if (n != 0) std::memmove(text, s.data(), n);
    text[n] = '\0';
  }
  void append(std::string_view s) {
    std::size_t at = size();
    std::size_t n = std::min(s.size(), capacity - at);
    if (n != 0) std::memmove(text + at, s.data(), n);
    text[at + n] = '\0';
  }
  // Every character zero, as the formats want a field before its first use.
  void clear() { std::memset(text, 0, N); }

  std::size_t size() const {
    const void* end = std::memchr(text, '\0', capacity);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : capacity;
  }
  bool empty() const { return text[0] == '\0'; }
  std::string_view view() const { return {text, size()}; }
  const char* c_str() const { return text; }
  char& operator[](std::size_t i) { return text[i]; }
  char operator[](std::size_t i) const { return text[i]; }

  // The whole storage, terminator slot included, for the word primitives.
  std::span<char> storage() { return {text, N}; }

  friend bool operator==(const Field& a, std::string_view b) { return a.view() == b; }
};

// A name or word: 49 characters and the terminator.
using Text = Field<50>;

// A name after a link or the base directory has been put in front of it. Names
// on that road are never cut (a cut name would open another file than the one
// meant), so this is sized for any path the host accepts.
using PathText = Field<4096>;

// A number in decimal, as the run log and the replies write it: room for
// every long long, its sign included.
using Decimal = Field<21>;

inline Decimal decimal(long long n) {
  char digits[Decimal::capacity];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return Decimal(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}
