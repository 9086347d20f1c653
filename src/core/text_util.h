// Small text helpers over UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// Shortens `text` to at most `n` bytes, ending before the first byte of a UTF-8
// character (length 0 when there is none). A text of at most `n` bytes stays as it is.
void truncate_at_char_boundary(std::string& text, size_t n);

// The longest piece of outside input an error text quotes (a path, an id, a URL, an
// argument), in bytes.
inline constexpr size_t kQuotedInputMax = 256;

// Outside input as an error text may quote it: invalid UTF-8 replaced (U+FFFD), and a
// text longer than `kQuotedInputMax` bytes cut at a character boundary and ended with
// "… ({N} bytes)", N being the length of the whole input.
std::string quote_input(std::string_view input);

// How strictly a UTF-8 character is taken.
enum class Utf8Rules {
  // Any lead byte with the continuation bytes its form asks for (overlong forms,
  // surrogates and values beyond U+10FFFF included).
  Lax,
  // Only what the standard allows: the shortest form, no surrogate, at most U+10FFFF.
  Strict,
};

// Decodes the UTF-8 character that begins at text[i] into `cp` and answers its length in
// bytes; 0 when no valid character begins there (or i is at the end).
size_t decode_utf8_at(std::string_view text, size_t i, char32_t& cp,
                      Utf8Rules rules = Utf8Rules::Lax);

// The length of the valid (strict) UTF-8 character at text[i], 0 when none begins there.
inline size_t utf8_char_length(std::string_view text, size_t i) {
  char32_t cp;
  return decode_utf8_at(text, i, cp, Utf8Rules::Strict);
}

// The pieces of `text` between the separators `sep` (lines for '\n', the arguments of
// /proc/self/cmdline for '\0'): a separator at the very end ends the last piece and
// starts none; empty pieces between two separators are kept.
std::vector<std::string_view> split_pieces(std::string_view text, char sep);

// True for the characters that Unicode gives the White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at both ends. Invalid UTF-8 (by `rules`) is never
// white space.
std::string_view trim_unicode_whitespace(std::string_view text, Utf8Rules rules = Utf8Rules::Lax);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);

// How `percent_decode` reads a text.
struct PercentRules {
  // "+" stands for a space, as in a form's fields (application/x-www-form-urlencoded).
  bool plus_is_space = false;
  // A "%" without two hexadecimal digits after it makes the whole text unreadable
  // (nullopt); without this rule it stays as it is.
  bool refuse_stray_percent = false;
};

// Each "%XX" of `text` as the byte it stands for. It only decodes: what the bytes may be
// (valid UTF-8, no NUL, no control character) is each caller's own rule to check.
std::optional<std::string> percent_decode(std::string_view text, PercentRules rules = {});

// A percent-encoded text (a link) as a reader reads it: each "%XX" decoded, when what comes
// out is valid UTF-8 without control characters; else the text as it is.
std::string percent_decoded_text(std::string_view text);

// True when the text's first strong character (a letter with a direction of its own) is
// right-to-left (Hebrew, Arabic, ...): the direction a reader gives a paragraph that starts
// with it, as HTML's dir="auto" does. False with no strong character.
bool starts_right_to_left(std::string_view text);

// Full Unicode lower-case mapping (no trimming).
std::string unicode_lower(std::string_view text);

}  // namespace tallow
