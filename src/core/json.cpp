/*
 * Guards the way of outside text into JSON and of values back out to text. Input passes a bracket
 * count first, then UTF-8 repair, then the parser, so over-deep text costs one flat scan and the
 * parser only sees valid UTF-8. Both parsed types share that path through one template.
 */
#include "core/json.h"

#include <vector>

#include "core/text_util.h"

namespace tallow {

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_char_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : utf8_char_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances a single byte, so each undecodable byte gets its own U+FFFD and a valid character
      // right after it is kept: "a", FF, FE, "b" becomes "a", two U+FFFD, "b".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string json_depth_error() {
  return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

bool json_text_within_depth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[1]]" passes and "[[[" is refused at its third bracket.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned count; the parser reports it later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Uses its own stack of containers, so nesting cannot exhaust the call stack. For {"a":[1,[2]]} it
// visits the object at 1, the outer array at 2 and the inner one at 3, and answers 3.
size_t json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  // Containers still to visit, with their own depth.
  std::vector<std::pair<const Json*, size_t>> stack{{&value, 1}};
  size_t deepest = 0;
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    for (const Json& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

namespace {

template <class J>
Result<J> parse_limited(std::string_view bytes) {
  if (!json_text_within_depth(bytes)) return err(json_depth_error());
  std::string text = lossy_utf8(bytes);
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    // The parser's message can repeat pieces of the input, so it goes through quote_input before
    // entering the error text.
    return err("invalid JSON: " + quote_input(e.what()));
  }
}

}  // namespace

Result<Json> parse_outside_json(std::string_view text) {
  return parse_limited<Json>(text);
}

Result<SortedJson> parse_outside_sorted_json(std::string_view text) {
  return parse_limited<SortedJson>(text);
}

std::string to_compact(const Json& j) {
  // Indent -1 keeps everything on one line, and false leaves non-ASCII characters unescaped.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_pretty(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tallow
