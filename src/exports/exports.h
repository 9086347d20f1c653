// Native exports: the DOCX document of a transcript and plain text files that the page
// has built. Both write to the path the user chose in the page's save panel.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "exports/export_transcript.h"

namespace tallow {

// Writes `contents` byte for byte to `path`. The bytes go to a temporary file in the
// target folder, which then replaces the target, so a failed export never leaves a
// truncated file where a good one was. A device the user chose is written in place without
// blocking; a pipe or socket is refused ("write {path}: not a regular file or device").
// Error: "write {path}: {os text}".
Status write_text_export(const std::string& path, std::string_view contents);

// One consecutive run of segments of the same speaker in the document.
struct SpeakerTurn {
  std::string speaker;
  double start = 0;
  std::string text;
};

// Blank segments are skipped; consecutive segments of the same speaker (exact bytes)
// join with one space.
std::vector<SpeakerTurn> build_speaker_turns(const std::vector<ExportSegment>& segments);

// "MM:SS" of whole seconds: negative and NaN count as 0, minutes uncapped.
std::string turn_time_label(double start);

// The package parts of the document, in package order: name and bytes.
std::vector<std::pair<std::string, std::string>> docx_parts(const ExportTranscript& transcript);

// Builds the document and writes it to `path`. Errors: "create {path}: {os text}",
// "pack docx: {why}".
Status write_transcript_docx(const std::string& path, const ExportTranscript& transcript);

}  // namespace tallow
