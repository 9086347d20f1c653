#include "library/listing_index_writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "library/listing_internal.h"

namespace tallow {

namespace fs = std::filesystem;

ListingIndexWriter::ListingIndexWriter(RowsOf rows_of, size_t min_rows,
                                       std::chrono::milliseconds delay)
    : rows_of_(std::move(rows_of)), min_rows_(min_rows), delay_ms_(delay.count()) {}

void ListingIndexWriter::mark_changed(bool differs) {
  std::lock_guard<std::mutex> lk(m_);
  dirty_ = differs;
}

bool ListingIndexWriter::follow(const std::string& dir, size_t rows) {
  std::lock_guard<std::mutex> lk(m_);
  if (!dirty_) return false;
  if (rows < min_rows_.load()) {
    dirty_ = false;
    return true;
  }
  if (pending_) return false;
  pending_ = true;
  rt::JoinHandle<rt::Unit> before = write_;
  write_ = rt::spawn([this, dir, before] { write_when_due(dir, before); }, "library");
  return false;
}

void ListingIndexWriter::remove_now(const fs::path& dir, bool write_again) {
  {
    std::lock_guard<std::mutex> lk(m_);
    ++removals_;
  }
  {
    std::lock_guard<std::mutex> file_lock(file_);
    const fs::path index = dir / kListingIndexName;
    if (::unlink(index.c_str()) != 0 && errno != ENOENT)
      std::fprintf(stderr, "[library] listing index not removed: %s\n",
                   os_error_text(errno).c_str());
  }
  if (!write_again) return;
  std::lock_guard<std::mutex> lk(m_);
  dirty_ = true;
}

void ListingIndexWriter::wait() {
  rt::JoinHandle<rt::Unit> write;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (pending_) {
      due_ = true;
      wake_.notify_all();
    }
    write = write_;
  }
  (void)write.wait();
}

uint64_t ListingIndexWriter::removals() {
  std::lock_guard<std::mutex> lk(m_);
  return removals_;
}

// Puts a written index in place, unless the index was removed since its rows were taken
// (`removals_at`): the writer then drops its temporary file as it goes.
Status ListingIndexWriter::commit(AtomicFileWriter& out, uint64_t removals_at) {
  std::lock_guard<std::mutex> file_lock(file_);
  {
    std::lock_guard<std::mutex> lk(m_);
    if (removals_ != removals_at) return {};
  }
  Status s = out.commit();
  if (s) writes_.fetch_add(1);
  return s;
}

// The write for the folder `dir`: it waits for its time (or for `wait`), then takes the
// rows kept at that moment, so that one write holds every change made while it waited,
// and writes them after the write before it.
void ListingIndexWriter::write_when_due(const std::string& dir,
                                        const rt::JoinHandle<rt::Unit>& before) {
  {
    std::unique_lock<std::mutex> lk(m_);
    wake_.wait_for(lk, std::chrono::milliseconds(delay_ms_.load()), [&] { return due_; });
    pending_ = false;
    due_ = false;
  }
  uint64_t removals_at = 0;
  std::optional<std::vector<IndexedFile>> files = rows_of_(dir, [&] {
    std::lock_guard<std::mutex> lk(m_);
    if (!dirty_) return false;
    dirty_ = false;
    removals_at = removals_;
    return true;
  });
  if (!files) return;
  (void)before.wait();
  if (files->size() < min_rows_.load()) {
    remove_now(dir, false);
    return;
  }
  std::sort(files->begin(), files->end(),
            [](const IndexedFile& a, const IndexedFile& b) { return a.name < b.name; });
  AtomicFileWriter out(fs::path(dir) / kListingIndexName);
  Status written = out.ok() ? write_listing_index(
                                  *files, [&](std::string_view piece) { return out.write(piece); })
                            : Status(err(out.error()));
  if (written) written = commit(out, removals_at);
  if (!written)
    std::fprintf(stderr, "[library] listing index not written: %s\n", written.error().c_str());
  files.reset();
  listing_internal::give_back_free_memory();
}

}  // namespace tallow
