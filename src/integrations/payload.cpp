/*
 * Converts between the integrations' own types and JSON: an outcome goes out as an object, a job's
 * result document comes in as text and segments. Reading goes through `member`, whose null answer
 * for a missing key or a non-object lets lookups chain without throwing. A malformed result
 * therefore yields empty text, not an error.
 */
#include "integrations/payload.h"

namespace tallow::integrations {

Json outcome_json(const IntegrationsOutcome& o) {
  auto text = [](const std::optional<std::string>& v) { return v ? SortedJson(*v) : SortedJson(); };
  SortedJson j = SortedJson::object();
  j["webhook_attempted"] = o.webhook_attempted;
  j["notion_attempted"] = o.notion_attempted;
  j["obsidian_attempted"] = o.obsidian_attempted;
  j["notion_error"] = text(o.notion_error);
  j["obsidian_error"] = text(o.obsidian_error);
  j["obsidian_path"] = text(o.obsidian_path);
  return Json(j);
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into `object` itself and holds only while that object lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> json_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> json_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

ResultText transcript_from_result(const Json& result) {
  ResultText out;
  const Json* t = member(result, "transcript");
  if (t && t->is_string()) {
    out.transcript_text = t->get<std::string>();
    out.segments = Json::array();
    return out;
  }
  const Json* s = t ? member(*t, "segments") : nullptr;
  if (!s) s = member(result, "segments");
  out.segments = s ? *s : Json::array();
  if (out.segments.is_array()) {
    bool first = true;
    for (const Json& seg : out.segments) {
      const Json* text = member(seg, "text");
      if (!text || !text->is_string()) continue;
      // `first`, not an empty result so far, decides on the space: the texts "" and "a" give " a".
      if (!first) out.transcript_text += ' ';
      out.transcript_text += text->get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

}  // namespace tallow::integrations
