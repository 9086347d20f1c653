// What the files of the scrubber share (scrub.cpp runs the passes in order; the values
// named like secrets and the paths have files of their own): the character tests every
// pass uses and the passes that live outside scrub.cpp. The rules are in scrub.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallow::telemetry::detail {

inline bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline bool starts_with_nocase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// A character that ends an unquoted value ("Bearer x", "key=x"): a blank, a quote, a
// separator of a query or a list, a closing bracket, an angle bracket.
inline bool stops_value(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '&' || c == ',' || c == ';' ||
         c == ')' || c == ']' || c == '}' || c == '<' || c == '>';
}

// Pass 4 (scrub_secrets.cpp): a value named like a secret becomes "<token>".
std::string replace_secret_values(std::string_view text);

// Pass 6 (scrub_paths.cpp): a path keeps its first component; its folders become one "…"
// and its file name "<file>".
std::string replace_paths(std::string_view text);

// A word of a message that follows a path or a secret's name without being part of it
// ("answered", "because", "was"...), in any case (scrub_paths.cpp).
bool is_ordinary_word(std::string_view word);

}  // namespace tallow::telemetry::detail
