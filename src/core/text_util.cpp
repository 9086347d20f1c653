/*
 * Byte-level helpers for text that need not be valid UTF-8. Trimming and the direction test both
 * step through a text by the length decode_utf8_at answers, and take 0 as no character at that
 * byte. quote_input cuts with truncate_at_char_boundary, and percent_decoded_text checks what
 * percent_decode gives. split_pieces and trim_unicode_whitespace return views into the caller's
 * text, which must outlive them.
 */
#include "core/text_util.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/json.h"

namespace tallow {

void truncate_at_char_boundary(std::string& text, size_t n) {
  if (text.size() <= n) return;
  // text[n] exists, as the text is longer than n. A continuation byte there means the cut would
  // split a character, so it moves back to the lead byte: "aé" (61 C3 A9) with n = 2 keeps 1 byte.
  size_t len = n;
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  text.resize(len);
}

std::vector<std::string_view> split_pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    // After a separator at the very end this equals the size, so the loop ends without an empty
    // last piece.
    pos = end + 1;
  }
  return out;
}

std::string quote_input(std::string_view input) {
  if (input.size() <= kQuotedInputMax) return lossy_utf8(input);
  // One byte beyond the limit is kept so the cut can see whether a character runs across it; given
  // exactly the limit, the truncation would return at once.
  std::string head(input.substr(0, kQuotedInputMax + 1));
  truncate_at_char_boundary(head, kQuotedInputMax);
  return lossy_utf8(head) + "\u2026 (" + std::to_string(input.size()) + " bytes)";
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t decode_utf8_at(std::string_view s, size_t i, char32_t& cp, Utf8Rules rules) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Drops the length bits of the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
  // 4.
  cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (rules == Utf8Rules::Strict) {
    // The least value each length may encode: C0 80 decodes to 0 in 2 bytes, below 0x80, and is
    // refused as overlong.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c > 0xF4 || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  }
  return len;
}

std::string_view trim_unicode_whitespace(std::string_view text, Utf8Rules rules) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t len = decode_utf8_at(text, start, cp, rules);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 &&
           end - lead < 4)
      --lead;
    char32_t cp;
    size_t len = decode_utf8_at(text, lead, cp, rules);
    // The character must end exactly at `end`; a shorter one would leave stray continuation bytes
    // behind it, which are not white space.
    if (len != end - lead || !is_unicode_whitespace(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text, PercentRules rules) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
      if (lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes all three bytes, so decoded output is never decoded
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
      if (rules.refuse_stray_percent) return std::nullopt;
    }
    out += c == '+' && rules.plus_is_space ? ' ' : c;
  }
  return out;
}

std::string percent_decoded_text(std::string_view text) {
  // The default rules keep a stray "%", so there is always a value here.
  const std::string out = *percent_decode(text);
  if (!is_valid_utf8(out)) return std::string(text);
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7f) return std::string(text);
  return out;
}

bool starts_right_to_left(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp, Utf8Rules::Strict);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    switch (u_charDirection(static_cast<UChar32>(cp))) {
      case U_LEFT_TO_RIGHT:
        return false;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        return true;
      // Digits, spaces and punctuation do not decide the direction; the search goes on.
      default:
        break;
    }
  }
  return false;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language, such as Turkish with its
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tallow
