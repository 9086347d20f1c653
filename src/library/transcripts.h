// The transcript records of the local library and the forms in which they reach the
// page. The file form of `LocalTranscript` is persisted: its keys, their order and the
// treatment of absent values are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

struct LocalSegment {
  double start = 0.0;
  double end = 0.0;
  std::string speaker;
  std::string text;
  bool operator==(const LocalSegment&) const = default;
};

// One transcript of the local library, transcripts/<id>.json.
struct LocalTranscript {
  std::string id;
  std::string title;
  int64_t created_at = 0;  // Unix seconds
  std::optional<std::string> source_path;
  std::string source;  // "cloud" for transcripts cached from the service
  std::optional<std::string> model_id;
  double duration_seconds = 0.0;
  std::vector<LocalSegment> segments;
  std::optional<std::string> notes;
  // Kept for the page unchanged, except that object members come out in byte order.
  std::optional<SortedJson> summary;
  std::optional<std::vector<SortedJson>> chat;
  bool operator==(const LocalTranscript&) const = default;
};

// One row of the library listing.
struct LocalTranscriptSummary {
  std::string id;
  std::string title;
  int64_t created_at = 0;
  std::optional<std::string> source_path;
  std::string source;
  std::optional<std::string> model_id;
  double duration_seconds = 0.0;
  uint64_t size_bytes = 0;
  std::string preview;
};

// Reads a stored transcript. Strict: one object and only white space after it, a key
// given twice in a record object is an error, the eleven keys' types as declared (the
// four segment keys all required); unknown keys are skipped. The error is the reader's
// description with its line and column.
Result<LocalTranscript> read_local_transcript(std::string_view bytes);

// The preview of the listing, at most 220 bytes: the segment texts trimmed of white
// space, one space between them, stopping once past 219 bytes, cut on a character
// boundary.
inline constexpr size_t kPreviewBytes = 220;

// Reads a stored transcript for the listing: the same checks, but the segments are not
// kept, only the preview built from them. `record.segments` stays empty.
Result<LocalTranscript> read_local_transcript_for_listing(std::string_view bytes,
                                                          std::string& preview);

// The file form: every key in declared order, absent values as null, pretty with two
// spaces, no line break at the end.
std::string write_local_transcript(const LocalTranscript& t);
Json local_transcript_to_json(const LocalTranscript& t);

// The segments as a JSON array of {end, speaker, start, text} objects.
SortedJson segments_to_value(const std::vector<LocalSegment>& segments);

// {filename, job_id, result: {transcript: {segments}}, source_path}
SortedJson local_transcript_answer(const LocalTranscript& t);

LocalTranscriptSummary make_summary(const LocalTranscript& t, uint64_t size_bytes,
                                    std::string preview);
// The listing row, keys in declared order.
Json summary_to_json(const LocalTranscriptSummary& s);

// Appends the listing row's compact text to `out`: byte for byte what
// `to_compact(summary_to_json(s))` gives, written without building the value, so a long
// listing is encoded into one buffer.
void append_summary_json(std::string& out, const LocalTranscriptSummary& s);
// Appends a text as the compact writer quotes it (text that is not valid UTF-8 with its
// invalid bytes replaced).
void append_json_string(std::string& out, std::string_view s);
// Appends a number as the compact writer writes it ("3.0" for whole values, null for what
// JSON cannot hold).
void append_json_number(std::string& out, double v);
// Bytes enough for `append_summary_json` of the row unless its texts need escapes.
size_t summary_json_size_hint(const LocalTranscriptSummary& s);

// The preview of a list of segments (as the listing builds it).
std::string build_preview(const std::vector<LocalSegment>& segments);

}  // namespace tallow
