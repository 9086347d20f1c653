// JSON types used across the native side.
//
// `Json` keeps keys in insertion order and is the type that crosses to the page:
// records are built field by field in their declared order. Objects assembled key by
// key as untyped values use `SortedJson` (keys in ascending byte order) and convert to
// `Json` unchanged in order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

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

// The deepest nesting of arrays and objects taken from outside (service answers, bridge
// arguments, files): a document holding more open containers at once is refused before
// it is parsed. Every reader uses this one limit, so whatever one of them accepts, the
// others accept too; it also bounds the recursion of copying or writing a document.
inline constexpr size_t kMaxJsonDepth = 128;

// "nested deeper than 128 levels", the text of a refusal.
std::string json_depth_error();

// True when no point of the text is inside more than `max_depth` open arrays and objects
// (brackets inside strings do not count). Scans without parsing and without recursion.
bool json_text_within_depth(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The nesting of a value: 0 for a scalar, 1 for an array or object of scalars, and so
// on. Walks the value without recursion.
size_t json_depth(const Json& value);

// One JSON document from outside: nesting deeper than `kMaxJsonDepth` is refused with
// `json_depth_error()` before anything is built; other faults answer
// "invalid JSON: {cause}". Invalid UTF-8 is replaced first (U+FFFD).
Result<Json> parse_outside_json(std::string_view text);
Result<SortedJson> parse_outside_sorted_json(std::string_view text);

// Compact and pretty (two-space) forms; never throws on invalid UTF-8 (replaced).
std::string to_compact(const Json& j);
std::string to_pretty(const Json& j);

}  // namespace tallow
