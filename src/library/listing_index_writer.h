// The writer of the listing's index file (transcripts/.listing-index, format:
// listing_index.h): whether the rows the listing keeps differ from the index, the one
// write that waits for its time, and the removals that a write under way must not undo.
// Only the listing (listing.cpp) holds one.
//
// Its rule of locks: the index file's lock is taken before the writer's own lock, never
// inside it; the listing's lock is taken before the writer's: it may be held around
// `mark_changed` and `follow` (and is, around `RowsOf`'s `take`), and is never held around
// `remove_now` and `wait`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/result.h"
#include "core/runtime.h"
#include "library/listing_index.h"

namespace tallow {

class ListingIndexWriter {
 public:
  // For a write: under the listing's lock, when it keeps the rows of the folder `dir`, calls
  // `take` and, when that answers true, answers the rows kept, each with the version of
  // its file (rows the store wrote over since are left out); nothing otherwise.
  using RowsOf = std::function<std::optional<std::vector<IndexedFile>>(
      const std::string& dir, const std::function<bool()>& take)>;

  ListingIndexWriter(RowsOf rows_of, size_t min_rows, std::chrono::milliseconds delay);
  ListingIndexWriter(const ListingIndexWriter&) = delete;
  ListingIndexWriter& operator=(const ListingIndexWriter&) = delete;

  // 1. Whether the rows kept now differ from the index (a folder listed afresh from its
  // index: they do not).
  void mark_changed(bool differs = true);

  // 2. After a listing of `dir` that answered `rows` rows and is the listing's latest: when
  // the rows kept differ from the index, a library of `min_rows` rows or more has the index
  // written again in a while (one write waits for its time, unless one waits already: it
  // takes this change too); a smaller one has it removed. Answers whether the caller is to
  // remove it (`remove_now(dir, false)`, outside the listing's lock).
  bool follow(const std::string& dir, size_t rows);

  // 3. Removes the index file of `dir` at once, after any write of it under way; a write
  // whose rows were taken before never lands. With `write_again` (a library that may still
  // be large) the rows kept then differ from the index. A failure other than "not found" is
  // said on standard error.
  void remove_now(const std::filesystem::path& dir, bool write_again);

  // A write that waits for its time happens now; answers once the last write asked ended.
  void wait();

  uint64_t removals();
  uint64_t writes() const { return writes_.load(); }
  void set_min_rows(size_t rows) { min_rows_.store(rows); }
  size_t min_rows() const { return min_rows_.load(); }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }

 private:
  void write_when_due(const std::string& dir, const rt::JoinHandle<rt::Unit>& before);
  Status commit(AtomicFileWriter& out, uint64_t removals_at);

  RowsOf rows_of_;
  std::atomic<size_t> min_rows_;
  std::atomic<int64_t> delay_ms_;
  std::atomic<uint64_t> writes_{0};

  std::mutex file_;       // held around each write's commit and each removal
  std::mutex m_;          // the state below
  bool dirty_ = false;    // the rows kept differ from the index
  bool pending_ = false;  // a write waits for its time
  bool due_ = false;      // `wait` ends that wait early
  std::condition_variable wake_;
  rt::JoinHandle<rt::Unit> write_;  // the last write asked
  uint64_t removals_ = 0;           // a write whose rows were taken before one never lands
};

}  // namespace tallow
