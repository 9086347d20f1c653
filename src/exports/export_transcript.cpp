/*
 * Turns a parsed JSON value into an ExportTranscript, checking types by hand so that each error
 * can name its place. read_export_transcript walks the top-level members and hands each element of
 * "segments" to read_segment; the first fault ends the reading and no partial record comes out.
 * Members are gathered in optionals, and the record is built once all of them are known to be set.
 */
#include "exports/export_transcript.h"

#include <optional>

namespace tallow {

namespace {

// "null", "boolean `true`", "integer `5`", "string \"x\"", ... as the other readers say it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      // Read as unsigned, since a value above 2^63-1 would not fit the signed type used for the
      // case before.
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + to_compact(v) + "`";
    case Json::value_t::string:
      return "string " + to_compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Err invalid_type(const Json& v, const char* expected, const std::string& where = "") {
  std::string text = "invalid type: " + describe(v) + ", expected " + expected;
  if (!where.empty()) text += " at " + where;
  return err(std::move(text));
}

Err missing_field(const char* key, const std::string& where = "") {
  std::string text = std::string("missing field `") + key + "`";
  if (!where.empty()) text += " at " + where;
  return err(std::move(text));
}

Result<ExportSegment> read_segment(const Json& v, size_t index) {
  // The index counts from 0, so the third segment is "segments[2]".
  const std::string at = "segments[" + std::to_string(index) + "]";
  if (!v.is_object()) return invalid_type(v, "struct ExportSegment", at);
  // Unset means the key never came: a start of 0 or an empty text counts as present, while a null
  // member fails the type check instead of passing as missing.
  std::optional<double> start, end;
  std::optional<std::string> speaker, text;
  for (const auto& [key, member] : v.items()) {
    if (key == "start" || key == "end") {
      // Integers pass too and are converted, so 5 is read as 5.0.
      if (!member.is_number()) return invalid_type(member, "f64", at + "." + key);
      (key == "start" ? start : end) = member.get<double>();
    } else if (key == "speaker" || key == "text") {
      if (!member.is_string()) return invalid_type(member, "a string", at + "." + key);
      (key == "speaker" ? speaker : text) = member.get<std::string>();
    }
  }
  // Missing keys are looked for only after every member was checked, so a wrong type is reported
  // first: {"start": 1, "text": 3} fails on the type of text, not on the missing end.
  if (!start) return missing_field("start", at);
  if (!end) return missing_field("end", at);
  if (!speaker) return missing_field("speaker", at);
  if (!text) return missing_field("text", at);
  return ExportSegment{*start, *end, std::move(*speaker), std::move(*text)};
}

}  // namespace

Result<ExportTranscript> read_export_transcript(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct ExportTranscript");
  std::optional<std::string> title;
  std::optional<std::vector<ExportSegment>> segments;
  for (const auto& [key, member] : value.items()) {
    if (key == "title") {
      if (!member.is_string()) return invalid_type(member, "a string", "title");
      title = member.get<std::string>();
    } else if (key == "segments") {
      if (!member.is_array()) return invalid_type(member, "a sequence", "segments");
      std::vector<ExportSegment> list;
      list.reserve(member.size());
      for (size_t i = 0; i < member.size(); ++i) {
        auto seg = read_segment(member[i], i);
        // The text already names the segment and member, so it goes up unchanged.
        if (!seg) return err(seg.error());
        list.push_back(std::move(*seg));
      }
      // Set even for an empty array, so a transcript without segments is accepted, while one
      // without the key is refused below.
      segments = std::move(list);
    }
  }
  if (!title) return missing_field("title");
  if (!segments) return missing_field("segments");
  return ExportTranscript{std::move(*title), std::move(*segments)};
}

}  // namespace tallow
