// The listing's index: the rows of the library's listing with the version of the file
// each was read from, kept in transcripts/.listing-index so that a start does not read every
// transcript before the first rows can be shown. The file is the program's own, written
// atomically; it is never trusted over the files: a row is taken from it only for a file
// whose version (device, inode, size, modification and change times, links) is the one
// recorded, every other file is read, and an index that cannot be read counts as none.
//
// The format: a pretty-printed JSON object {"version": 1, "files": [...]}, one object per
// file with its name, its version and the listing row's fields in their declared order.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/transcripts.h"

namespace tallow {

// The index's file name inside the transcripts folder (no ".json" ending: the listing
// never takes it for a transcript).
inline constexpr const char* kListingIndexName = ".listing-index";

// One version of a file: a save renames a new file over the old one (a new inode), and
// any other change moves the size or the modification or change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  nlink_t links = 0;
  bool operator==(const FileStamp&) const = default;
  // A file with another hard link, outside the folder perhaps, is written through it
  // unheard by the folder's watch, as a link's target is.
  bool changes_unheard() const { return links > 1; }
};

FileStamp stamp_of(const struct stat& st);

struct IndexedFile {
  std::string name;
  FileStamp stamp;  // the version the row was read from
  std::shared_ptr<const LocalTranscriptSummary> row;
};

// The index's text, handed to `sink` in pieces of about 256 KiB (a long index is never
// whole in memory); the first failure of `sink` ends the write and is answered.
Status write_listing_index(const std::vector<IndexedFile>& files,
                           const std::function<Status(std::string_view)>& sink);
// The same text in one string.
std::string write_listing_index(const std::vector<IndexedFile>& files);

// Reads an index. Strict as the transcript records are (unknown keys skipped); a version
// other than 1 is "unknown index version {n}". The error is the reader's description with
// its line and column.
Result<std::vector<IndexedFile>> read_listing_index(std::string_view bytes);

}  // namespace tallow
