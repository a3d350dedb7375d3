// The bytes of mail headers as the filter compares them. Header names
// are compared without regard to the case of ASCII letters, and only
// letters fold: were every byte folded with | 0x20, a CR would equal '-'
// and a zero byte a space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The bytes of a C string, before its zero byte; a loop of its own
// rather than a call of strlen (see CMakeLists.txt: every function the
// program imports costs it at every start).
constexpr std::string_view view_of(const char *text) {
  std::size_t n = 0;
  while (text[n])
    ++n;
  return {text, n};
}

// The bytes of s from pos on, at most n of them: substr without its
// exception, which would bring libstdc++ into the program.
constexpr std::string_view part(std::string_view s, std::size_t pos,
                                std::size_t n = std::string_view::npos) {
  if (pos > s.size())
    pos = s.size();
  if (n > s.size() - pos)
    n = s.size() - pos;
  return {s.data() + pos, n};
}

// n in decimal, written at the end of digits (20 of them, the most an
// unsigned long needs); the view of what was written.
constexpr std::string_view decimal(unsigned long n, char (&digits)[20]) {
  std::size_t k = sizeof digits;
  do
    digits[--k] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  return {digits + k, sizeof digits - k};
}

// Whether a and b are the same bytes; a loop, not a call of memcmp.
constexpr bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return false;
  return true;
}

constexpr unsigned char to_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

constexpr bool is_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The white space of a folded header: blanks, and the line ends that
// unfolding takes out.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// s without the white space around it.
constexpr std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

constexpr bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i]))
      return false;
  return true;
}

// A set of first bytes, so that a line is compared only with the names it
// may begin with: most header lines are told apart by their first byte.
struct byte_set {
  std::uint64_t bits[4] = {};

  constexpr void add_either_case(char c) {
    auto u = static_cast<unsigned char>(c);
    for (unsigned char b : {u, is_letter(u) ? static_cast<unsigned char>(u ^ 0x20) : u})
      bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  constexpr bool has(char c) const {
    auto u = static_cast<unsigned char>(c);
    return bits[u >> 6] >> (u & 63) & 1;
  }
};
