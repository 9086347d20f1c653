/*
 * Turns paths into text handles and back without losing bytes. Only a path that is not valid UTF-8
 * becomes a file URI; on return, whatever does not decode as a local file URI is taken as a
 * literal path.
 */
#include "core/path_handle.h"

#include <cctype>

#include "core/json.h"
#include "core/text_util.h"

namespace tallow {

namespace {

// `prefix` must be lower case: only `s` is folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Kept as they are in a handle: what a URI's path may hold without escaping.
bool plain_uri_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string path_handle(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  for (unsigned char c : path) {
    if (plain_uri_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string path_from_handle(std::string_view handle) {
  if (auto p = path_from_file_uri(handle)) return *p;
  return std::string(handle);
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  if (!starts_with_nocase(uri, "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(rest.substr(0, slash));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // Drops a query or fragment. Handles lose nothing here, since path_handle writes those two
  // characters as %3F and %23.
  if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos)
    encoded = encoded.substr(0, cut);
  // A "%" that escapes nothing is no URI, and a NUL would end the path early.
  auto path = percent_decode(encoded, {.refuse_stray_percent = true});
  // Checked after decoding, because a NUL can arrive as %00.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace tallow
