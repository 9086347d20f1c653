// The local library: one file per transcript, transcripts/<id>.json in the application
// data folder. Records are always read from the disk; only the listing (library/listing.h)
// keeps one row per file in memory, and, for a large library, in its index file between
// starts; the store tells it of each save and delete (`tell_listing`). Files are written
// atomically (temporary file beside the target, then renamed over it), and one library
// lock serialises every save, delete and load-change-save, so no update is lost.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/transcripts.h"

namespace tallow {

// Only ASCII letters, digits, "-" and "_" (the empty id passes).
bool is_valid_transcript_id(std::string_view id);

// <app data>/transcripts, created with its parents when missing.
// Failures: "app_data_dir: {}", "mkdir transcripts: {}".
Result<std::filesystem::path> transcripts_dir();

// The folder joined with "{id}.json". "invalid id" before the disk is touched.
Result<std::filesystem::path> transcript_path(const std::string& id);

// "read: {}" (for example a missing file), "parse: {}", or a path failure.
Result<LocalTranscript> load_local_transcript(const std::string& id);

// Writes the record under its own id: "write {path}: {}" or a path failure. Takes the
// library lock.
Status save_local_transcript(const LocalTranscript& t);

// Removes transcripts/<id>.json; a missing file is no failure ("not found" is decided
// here, from the error's number), any other is "delete: {}". Takes the library lock.
// Nothing of a deleted transcript stays in the listing's memory, its index file or the
// answers kept for the page (`tell_listing`).
Status delete_local_transcript_file(const std::string& id);

// Load, change, save under the library lock; answers the record saved. Failures are
// those of the load or the save (a transcript without a file is "read: ..." and is
// never created here). `change` must not call back into the store.
Result<LocalTranscript> modify_local_transcript(
    const std::string& id, const std::function<void(LocalTranscript&)>& change);

// The page's edits, each a load-change-save (`modify_local_transcript`) with its failures.
// Notes of white space alone clear the notes; no summary clears the summary; an update
// sets the title when one is given and replaces the segments.
Status set_transcript_notes(const std::string& id, const std::string& text);
Status set_transcript_summary(const std::string& id, std::optional<SortedJson> summary);
Status set_transcript_chat(const std::string& id, std::vector<SortedJson> chat);
Status update_transcript(const std::string& id, const std::optional<std::string>& title,
                         std::vector<LocalSegment> segments);

// For callers that must hold the library lock across a sequence of their own (they then
// call only the *_unlocked operations below).
std::unique_lock<std::mutex> lock_library();
Status save_local_transcript_unlocked(const LocalTranscript& t);

// What `delete_all_local_transcript_files` did: the names (without ".json") of the files
// removed, and for each file that could not be removed "delete transcripts/{name}: {cause}"
// (the name lossy).
struct DeletedTranscriptFiles {
  std::vector<std::string> removed;
  std::vector<std::string> failures;
};

// Deletes the files the listing reads (not the files named after their stored ids), then
// every other file of the transcripts folder whose name has the form of a transcript's
// ("{id}.json", a valid id): one the listing cannot read (not UTF-8, a lone surrogate, cut
// off, too long) is still the program's own and holds the user's words. A file of any
// other name, anything that is not a file or the link to one, and what is outside the
// folder stay. Each under the library lock. Failures: those of the listing, and of reading
// the folder ("read_dir: {}").
Result<DeletedTranscriptFiles> delete_all_local_transcript_files();

}  // namespace tallow
