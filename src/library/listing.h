// The library's listing: the rows of the transcripts folder, newest first, and what it keeps
// to answer them again without reading every file: a row per file with the version it was
// read from, the last outcome, the index file (transcripts/.listing-index, whose format is
// library/listing_index.h), one listing in flight that askers share, and the answers kept
// for the page (the last whole answer's text, the numbered listings the page takes in
// slices). docs/architecture.md, "The library's listing", maps each of them: what clears
// it and who reads it.
//
// The store (library/transcript_store.h) keeps the files; it tells the listing of each of
// its writes through `tell_listing`, under the library lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/result.h"
#include "library/transcripts.h"

namespace tallow {

struct ListedTranscript {
  std::filesystem::path file;  // the file the row was read from
  LocalTranscriptSummary summary;
};

// Files larger than this are left out of the listing (with a line on standard error).
inline constexpr uint64_t kMaxListedTranscriptBytes = 64ull << 20;

// A library of this many rows or more keeps its rows in the index file between starts.
inline constexpr size_t kIndexedListingRows = 256;

// A listing that read this many files or more, or answered this many rows or more, hands
// the allocator's free memory back to the system once it is done with it.
inline constexpr size_t kLongListingRows = 256;

// The index file is written at most once in this while: a change waits this long for the
// changes after it, and one write then holds them all.
inline constexpr std::chrono::milliseconds kListingIndexDelay{10'000};

// A hard link made to a listed file (from outside the folder, or inside it) raises its link
// count unheard by the folder's watch: a listing at least this long after the last one
// that looked at every file looks at every file again, whatever the watch heard.
inline constexpr int64_t kUnheardChangesCheckSecs = 30;

// Every readable transcript file (exact ".json" names), newest first; ties keep the
// folder's order. Only regular files are read: symbolic links, folders, pipes and devices
// are left out, and so are files over `kMaxListedTranscriptBytes` (each said once on
// standard error), unreadable and unparsable files. Failures: those of
// `transcripts_dir`, "read_dir: {}".
//
// The row of each file is kept in memory with the file's version (device, inode, size,
// modification and change times in nanoseconds, links) and read again only when one of
// them differs; the store's own saves and deletes tell the listing of the file they touch,
// so they show in the next listing even within one clock tick.
//
// The first listing of a folder takes the rows of the index file for the files whose
// version is the one recorded there, and reads the others. The index follows the rows
// kept: while the library holds `kIndexedListingRows` rows or more, a task writes it again
// once `kListingIndexDelay` has passed after the first change it did not hold (one write
// then holds every change since); below that, the index is removed. It never describes a
// file that is gone: a delete of the store, and a listing that finds a file gone, remove it
// at once, after any write of it under way, and a write whose rows were taken before never
// lands.
//
// Listings asked while one runs wait for it and answer its outcome (one listing in
// flight), unless the store saved or deleted a file since it began. A listing that read
// many files hands the allocator's free memory back to the system as it ends.
Result<std::vector<ListedTranscript>> list_local_transcript_entries();
// The rows shown: one per id. Where two files hold one id (a hard link or a copy inside the
// folder), the entries above list both and the rows below the one that stands: of two names
// of the same file the one read last, otherwise the file named after the id. Shared with
// the listing's memory instead of copied.
Result<std::vector<std::shared_ptr<const LocalTranscriptSummary>>> list_local_transcript_rows();

// The page's answers (the command `list_local_transcripts`, docs/commands.md).
//
// The whole listing as the JSON array of `summary_to_json` rows, written straight into one
// buffer. The text is kept with the rows it was written from: the same rows in the same
// order answer the same text again, neither written nor copied.
Result<EncodedJson> listing_answer();
// A slice: {"from": n, "listing": n, "rows": [...], "total": n}, `count` rows from `from`
// of the listing numbered `listing`, or of a new listing when no number is given. The last
// four listings are kept for their slices (a new listing with the same rows as the newest
// keeps its number); a slice of one no longer kept is "list: listing {n} is no longer kept".
Result<EncodedJson> listing_slice_answer(uint32_t count, std::optional<uint32_t> listing,
                                         uint32_t from);

// What the store did to a transcript file.
enum class StoreWrite {
  Saving,   // a save is about to replace the file
  Saved,    // the save ended (the file replaced or not)
  Deleted,  // a delete removed the file
  Missing,  // a delete found no file
};

// Called by the store, under the library lock, for each of its writes. A save makes the
// next listing read the file again (and no listing under way keep what it read before). A
// delete makes the listing forget the file's row and its last outcome, drops the answers
// kept for the page, and removes the index file at once (not for a file that was neither
// there nor listed).
void tell_listing(const std::filesystem::path& file, StoreWrite what);

// What the listing did since the process started (tests and benchmarks tell a re-read
// from a kept row with it).
struct ListingStats {
  uint64_t parses = 0;          // files read and parsed
  uint64_t lookups = 0;         // files asked about their version (the watch vouches for others)
  uint64_t runs = 0;            // listings run
  uint64_t joins = 0;           // askers that took the outcome of a listing already running
  uint64_t index_writes = 0;    // index files put in place
  uint64_t index_removals = 0;  // index files removed (or found gone) by a delete or a listing
};
ListingStats listing_stats();

// Writes the index now if a write waits for its time, and waits until the last write of it
// has ended.
void wait_for_listing_index();

// Tests: `hook` runs as a listing begins on the asker's thread (null: none); the number of
// rows from which the index is kept; how long an index write waits for its time.
void set_listing_run_hook_for_tests(std::function<void()> hook);
void set_listing_index_min_rows_for_tests(size_t rows);
void set_listing_index_delay_for_tests(std::chrono::milliseconds delay);
// Tests: the listing forgets every row it keeps, as at a new start (a pending index write
// is done first).
void forget_listing_memory_for_tests();

}  // namespace tallow
