// What the integrations carry and report: one finished transcript (`IntegrationPayload`)
// and what one dispatch started (`IntegrationsOutcome`).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace tallow::integrations {

struct IntegrationPayload {
  std::string job_id;
  std::string filename;  // the transcript's title
  std::string transcript_text;
  Json segments = Json::array();  // passed on unchanged
  std::optional<double> duration_seconds;
  std::optional<std::string> language;
  std::string source;  // "watch", "drag", "test", or what a caller passes
};

struct IntegrationsOutcome {
  bool webhook_attempted = false;
  bool notion_attempted = false;
  bool obsidian_attempted = false;
  std::optional<std::string> notion_error;
  std::optional<std::string> obsidian_error;
  std::optional<std::string> obsidian_path;
};

// All six keys in ascending byte order, absent texts as null.
Json outcome_json(const IntegrationsOutcome& o);

// The transcript text and segments of a job's result document (format json): its
// `transcript` when that is a text (segments then empty); else the segments of
// `transcript.segments`, or of the top-level `segments` when the transcript holds none,
// with the text the `text` members of the segment objects joined by one space.
struct ResultText {
  std::string transcript_text;
  Json segments;
};
ResultText transcript_from_result(const Json& result);

// A JSON number as a double (integers converted); nullopt for anything else.
std::optional<double> json_number(const Json* v);
// A JSON text; nullopt for anything else.
std::optional<std::string> json_text(const Json* v);
// The member of an object, or null when the value is not an object or has no such key.
const Json* member(const Json& object, const char* key);

}  // namespace tallow::integrations
