/*
 * Reads and compares version numbers, and reads and prints release dates. Versions become lists of
 * numbers and parsing them never fails, as an unreadable part counts as 0. Dates are read
 * strictly: one wrong character or an impossible day gives no date at all.
 */
#include "update/version.h"

#include <cstdio>

namespace tallow::update {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

uint64_t part_value(std::string_view part) {
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot overflow; a part too large for 64 bits
    // counts as 0, like one with letters.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only on success; a failed read leaves the caller's value as it was.
  out = v;
  return true;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int y, int m) {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

}  // namespace

std::vector<uint64_t> parse_version(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  // Everything from the first '+' or '-' is dropped: "2.5.0-rc.1" becomes {2, 5, 0} and so ranks
  // equal to "2.5.0". Empty text gives {0}.
  size_t cut = text.find_first_of("+-");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<uint64_t> out;
  for (;;) {
    size_t dot = text.find('.');
    out.push_back(part_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_below(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "2.5" and "2.5.0" are equal. Parts compare as numbers, which
    // puts 2.9 below 2.10.
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

bool version_below(std::string_view a, std::string_view b) {
  return version_below(parse_version(a), parse_version(b));
}

std::optional<ReleaseDate> parse_release_date(std::string_view s) {
  ReleaseDate d;
  // The size test comes before the first direct index, which keeps s[4] to s[16] in range; digits
  // checks its own range.
  if (!digits(s, 0, 4, d.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, d.month) ||
      s[7] != '-' || !digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, d.hour) || s[13] != ':' || !digits(s, 14, 2, d.minute) || s[16] != ':' ||
      !digits(s, 17, 2, d.second))
    return std::nullopt;
  // The month is checked before days_in uses it as an index. A leap second, 60, is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit counts 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. After nine
    // digits scale is 0, so further ones add nothing, and the length test then refuses them.
    uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      d.nanos += static_cast<uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // "-02:30" gives -9000. The offset is only stored; the clock time is not shifted by it.
    d.offset_secs = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole date invalid.
  if (i != s.size()) return std::nullopt;
  return d;
}

std::string render_release_date(const ReleaseDate& d) {
  char buf[96];
  // The hour is not padded, and the fraction keeps at least one digit: "2026-12-01T09:00:00Z" is
  // printed as "2026-12-01 9:00:00.0 +00:00:00".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  std::string out = buf;
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09u", d.nanos);
  std::string f = frac;
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  out += f;
  // The sign is printed separately, so the divisions work on the absolute value.
  int off = d.offset_secs < 0 ? -d.offset_secs : d.offset_secs;
  std::snprintf(buf, sizeof buf, " %c%02d:%02d:%02d", d.offset_secs < 0 ? '-' : '+', off / 3600,
                off / 60 % 60, off % 60);
  out += buf;
  return out;
}

}  // namespace tallow::update
