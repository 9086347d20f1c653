// The transcript that the page hands to the DOCX export: a title and timed, speaker-
// labelled segments. Keys the record does not hold (the page's job id, segment ids) are
// ignored; every other key is required.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

struct ExportSegment {
  double start = 0;
  double end = 0;
  std::string speaker;  // the display name to print
  std::string text;
};

struct ExportTranscript {
  std::string title;
  std::vector<ExportSegment> segments;
};

// Reads the record from an already parsed value. The error names the fault: the missing
// field or the unexpected type, with the segment it is in ("missing field `segments`",
// "invalid type: null, expected a string at segments[2].speaker").
Result<ExportTranscript> read_export_transcript(const Json& value);

}  // namespace tallow
