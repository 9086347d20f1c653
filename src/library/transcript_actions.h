// What the library does to one transcript across both sides: opening it (from the local
// copy when usable, else from the service, which is then cached), renaming it (the
// service first, then the local title) and deleting it everywhere (audio files, local
// copy, the job and its cloud twin); and deleting every local copy with its audio.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/transcripts.h"

namespace tallow {

// True for the ids of transcripts that only live here ("local_" and "live_", exact case).
bool is_local_only_id(const std::string& id);

// The local copy built from the service's result document: its segment list
// (`transcript.segments`, else the top-level `segments`), the title hint or "Cloud
// transcript", the duration hint or the last segment's end; dated `created_at` (0 when
// negative).
LocalTranscript transcript_from_result(const std::string& id, const Json& doc,
                                       const std::optional<std::string>& title_hint,
                                       std::optional<double> duration_hint, int64_t created_at);

// {filename, job_id, result, source_path}. A copy made from the service is dated as the
// job: `created_hint` (the job's own date as its list showed it, Unix seconds) when it is
// a time after 1970, else now.
Result<Json> open_transcript(const std::string& id, const std::optional<std::string>& title_hint,
                             std::optional<double> duration_hint,
                             std::optional<double> created_hint = std::nullopt);

// {filename, id} with the trimmed name. "filename required" for a blank name.
Result<Json> rename_transcript(const std::string& id, const std::string& filename);

// The ids to delete on the service, in order, without duplicates.
std::vector<std::string> cascade_cloud_ids(const std::string& id,
                                           const std::optional<std::string>& twin_id);

// Deletes the downloaded audio, the local file (a missing one is no failure; any other
// failure is "local delete failed: {}" and the service is not asked), then each cloud job
// of `cascade_cloud_ids` (the service's 404 counts as deleted). Answers
// {cloud: [{id, status}], cloud_ids, id}.
Result<Json> delete_transcript_cascade(const std::string& id,
                                       const std::optional<std::string>& twin_id);

// Deletes the local copy of `id` (transcripts/<id>.json, a missing file is no failure)
// with its downloaded audio (audio/<id>.*); the service is not touched. Failures: those of
// `remove_transcript_audio` and `delete_local_transcript_file`.
Status delete_local_copy(const std::string& id);

// Deletes every transcript file the listing reads and every file of a transcript's name it
// cannot read (`delete_all_local_transcript_files`), with the downloaded audio of each
// (audio/<id>.*); the service is not touched. Answers how many files were removed.
// Failures: those of the listing; when a file could not be removed (the others are), which
// and why, each "delete transcripts/{name}: {cause}", joined with "; ".
Result<uint64_t> delete_all_local_transcripts();

}  // namespace tallow
