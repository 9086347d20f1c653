// JSON types used across the native side.
//
// `Json` keeps keys in insertion order and is the type that crosses to the page:
// records are built field by field in their declared order. Objects assembled key by
// key as untyped values use `SortedJson` (keys in ascending byte order) and convert to
// `Json` unchanged in order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tallow {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Replaces every invalid UTF-8 sequence with U+FFFD, so outside text can enter JSON,
// error texts and log lines.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The name of a value's JSON type as reader errors word it ("string", "map", ...).
const char* json_type_name(const Json& v);

// Compact and pretty (two-space) forms; never throws on invalid UTF-8 (replaced).
std::string to_compact(const Json& j);
std::string to_pretty(const Json& j);

}  // namespace tallow
