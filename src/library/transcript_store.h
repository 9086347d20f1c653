// The local library: one file per transcript, transcripts/<id>.json in the application
// data folder. Records are always read from the disk; only the listing keeps one row per
// file in memory, taken again whenever the file changes, and, for a large library, in its
// index file (library/listing_index.h) between starts. Files are written
// atomically (temporary file beside the target, then renamed over it), and one library
// lock serialises every save, delete and load-change-save, so no update is lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Removes transcripts/<id>.json; a missing file is no failure, any other is
// "delete: {}". Takes the library lock. Nothing of a deleted transcript stays in the
// listing's memory or its index file: the index is removed with it (the next listing of a
// large library writes it again without the row).
Status delete_local_transcript_file(const std::string& id);

// Load, change, save under the library lock; answers the record saved. Failures are
// those of the load or the save (a transcript without a file is "read: ..." and is
// never created here). `change` must not call back into the store.
Result<LocalTranscript> modify_local_transcript(const std::string& id,
                                                const std::function<void(LocalTranscript&)>& change);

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

struct ListedTranscript {
  std::filesystem::path file;  // the file the row was read from
  LocalTranscriptSummary summary;
};

// Files larger than this are left out of the listing (with a line on standard error).
inline constexpr uint64_t kMaxListedTranscriptBytes = 64ull << 20;

// A library of this many rows or more keeps its rows in an index file (listing_index.h)
// between starts.
inline constexpr size_t kIndexedListingRows = 256;

// Every readable transcript file (exact ".json" names), newest first; ties keep the
// folder's order. Only regular files are read: symbolic links, folders, pipes and devices
// are left out, and so are files over `kMaxListedTranscriptBytes` (each said once on
// standard error), unreadable and unparsable files. Failures: those of
// `transcripts_dir`, "read_dir: {}".
//
// The row of each file is kept in memory with the file's identity (device, inode, size,
// modification and change times in nanoseconds) and read again only when one of them
// differs; the store's own saves and deletes drop the row of the file they touch, so
// they show in the next listing even within one clock tick.
//
// The first listing of a folder takes the rows of the index file for the files whose
// version is the one recorded there, and reads the others; a listing whose rows differ
// from the index writes it again (a task of its own, after the listing) while the library
// holds `kIndexedListingRows` rows or more, and removes it below that. A delete of the
// store removes the index at once, after any write of it under way, and a write whose
// rows were taken before the delete never lands.
//
// Listings asked while one runs wait for it and answer its outcome (one listing in
// flight), unless the store saved or deleted a file since it began. A listing that read
// many files hands the allocator's free memory back to the system as it ends.
Result<std::vector<ListedTranscript>> list_local_transcript_entries();
Result<std::vector<LocalTranscriptSummary>> list_local_transcript_files();
// The same rows, shared with the listing's memory instead of copied.
Result<std::vector<std::shared_ptr<const LocalTranscriptSummary>>> list_local_transcript_rows();

// How many files the listing has read and parsed since the process started (tests and
// benchmarks tell a re-read from a kept row with it).
uint64_t transcript_listing_parses();
// How many files the listing has asked the file system about (their version) since the
// process started: where the folder's watch vouches for a file, it is not asked about.
uint64_t transcript_listing_lookups();

// For the answers written from a long listing: once none has been written for a moment,
// the allocator's free memory goes back to the system (the answers' buffers are freed after
// they reach the page, later than the listing's end).
void give_back_listing_memory_soon();

// How many listings have run, and how many askers took the outcome of one already running.
uint64_t transcript_listing_runs();
uint64_t transcript_listing_joins();

// Waits until the index write the last listing started (if any) has ended.
void wait_for_listing_index();

// Tests: `hook` runs as a listing begins on the asker's thread (null: none); the number of
// rows from which the index is kept.
void set_listing_run_hook_for_tests(std::function<void()> hook);
void set_listing_index_min_rows_for_tests(size_t rows);
// Tests: the listing forgets every row it keeps, as at a new start.
void forget_listing_memory_for_tests();

// Deletes the files the listing reads (not the files named after their stored ids), each
// under the library lock, then the index file; answers the names (without ".json") of the
// files actually removed. Failures: those of the listing.
Result<std::vector<std::string>> delete_all_local_transcript_files();

// Bytes of the regular files below `folder`, not following symbolic links; 0 when the
// folder cannot be listed. Never fails.
uint64_t dir_size(const std::filesystem::path& folder);

}  // namespace tallow
