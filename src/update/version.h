// Version texts and release dates as the update commands compare and show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow::update {

// "2.4.1-beta+7" -> {2, 4, 1}: white space trimmed, the text from the first "+" or "-"
// dropped, split at ".", each part a decimal u64 (0 when empty, not all digits, or too
// large). Never fails.
std::vector<uint64_t> parse_version(std::string_view text);

// True when `a` is below `b`, position by position; a missing position counts as 0.
bool version_below(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
bool version_below(std::string_view a, std::string_view b);

// A release's publication time: the local date and time and the offset from UTC.
struct ReleaseDate {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int offset_secs = 0;
};

// Reads an RFC 3339 date and time ("2026-12-01T09:05:03.25+02:00", "...Z"); nullopt when
// it is not one.
std::optional<ReleaseDate> parse_release_date(std::string_view text);

// "2026-12-01 9:05:03.25 +02:00:00": hour without a leading zero, the fraction with at
// least one digit and no trailing zeros, the offset with seconds.
std::string render_release_date(const ReleaseDate& d);

}  // namespace tallow::update
