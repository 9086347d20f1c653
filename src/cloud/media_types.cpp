/*
 * Maps a file name to a MIME type in steps: cut the path to its last component, take the
 * extension, lower it and search a sorted table. A name that fails at one of these steps gets the
 * generic binary type, so callers always receive a usable string.
 */
#include "cloud/media_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json.h"

namespace tallow::cloud {

namespace {

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes{{
    {"3g2", "video/3gpp2"},     {"3gp", "video/3gpp"},       {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},       {"aif", "audio/aiff"},       {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},     {"amr", "audio/amr"},        {"ape", "audio/ape"},
    {"asf", "video/x-ms-asf"},  {"avi", "video/x-msvideo"},  {"caf", "audio/x-caf"},
    {"flac", "audio/flac"},     {"flv", "video/x-flv"},      {"m2ts", "video/mp2t"},
    {"m4a", "audio/mp4"},       {"m4b", "audio/mp4"},        {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},      {"mka", "audio/x-matroska"}, {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"}, {"mp2", "audio/mpeg"},       {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},       {"mpeg", "video/mpeg"},      {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},      {"oga", "audio/ogg"},        {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},       {"opus", "audio/opus"},      {"qt", "video/quicktime"},
    {"ts", "video/mp2t"},       {"wav", "audio/wav"},        {"weba", "audio/webm"},
    {"webm", "video/webm"},     {"wma", "audio/x-ms-wma"},   {"wmv", "video/x-ms-wmv"},
    {"wv", "audio/x-wavpack"},
}};

// Runs at compile time. The comparison is strict, so a duplicate extension breaks the build just
// as a misplaced one does.
constexpr bool sorted_table() {
  for (size_t i = 1; i < kTypes.size(); ++i)
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  return true;
}
static_assert(sorted_table(), "the media type table must stay sorted");

// Cutting the directories first keeps a dot in a folder name from counting: "a.b/clip" has no
// extension, not "b/clip".
std::string_view last_component(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view file_extension(std::string_view file_name) {
  auto dot = file_name.find_last_of('.');
  // A trailing dot, as in "clip.", passes this test and gives an empty extension too.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

std::string content_type_for(std::string_view file_name) {
  static constexpr const char* kFallback = "application/octet-stream";
  std::string_view ext = file_extension(last_component(file_name));
  if (ext.empty() || !is_valid_utf8(ext)) return kFallback;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    // Lowers ASCII only, so the result doesn't depend on the process locale.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  });
  // The search stops at the first key not below the wanted one, so a match must still be
  // confirmed: "mp5" lands on "mpeg" and gets the fallback.
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(lower),
                             [](const auto& row, std::string_view key) { return row.first < key; });
  if (it == kTypes.end() || it->first != lower) return kFallback;
  return std::string(it->second);
}

}  // namespace tallow::cloud
