#include "library/transcript_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "library/folder_changes.h"
#include "library/listing_index.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::mutex& library_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

bool has_json_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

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

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec, st.st_nlink};
}

using Row = std::shared_ptr<const LocalTranscriptSummary>;

// The listing's memory: per file name, the version last read and its row (none when the
// file is left out). Rows of files no longer in the folder are dropped by the next
// listing. The lock is taken on its own or inside the library lock, never around I/O.
struct NamedRow {
  std::string name;
  Row row;
};
using Rows = std::shared_ptr<const std::vector<NamedRow>>;

struct ListingCache {
  std::mutex mutex;
  std::string dir;  // the folder the rows belong to
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  struct Entry {
    FileStamp stamp;
    Row row;
    uint64_t seen = 0;  // the listing that last found the file
  };
  std::unordered_map<std::string, Entry> files;
  FolderChanges changes;
  uint64_t listings = 0;
  uint64_t writes = 0;  // the store's own saves and deletes
  // The last listing's outcome, handed out again while the watch hears nothing and the
  // store writes nothing: kept only when the watch vouches for all of it (no links, whose
  // targets change unheard, no file with a second hard link, and nothing to ask about
  // again).
  Rows last;
  uint64_t last_writes = 0;
  // Whether the rows kept differ from those of the index file (transcripts/.listing-index),
  // and the last write of that file.
  bool index_dirty = false;
  rt::JoinHandle<rt::Unit> index_write;
  // How often the index file was removed: a write whose rows were taken before a removal
  // never lands. `index_file` is held around each write's commit and each removal (taken
  // before `mutex`, never inside it), so a removal always comes after a write under way.
  uint64_t index_removals = 0;
  std::mutex index_file;
};

ListingCache& listing_cache() {
  static ListingCache* c = new ListingCache();
  return *c;
}

std::atomic<uint64_t> g_parses{0};
std::atomic<uint64_t> g_lookups{0};
std::atomic<uint64_t> g_runs{0};
std::atomic<uint64_t> g_joins{0};
std::atomic<size_t> g_index_min_rows{kIndexedListingRows};
std::function<void()> g_run_hook;  // tests: called as a shared listing begins

// Hands the allocator's free memory back to the system: a listing that read many files or
// wrote a long text leaves most of its pages free in the arenas of the threads that did it.
void give_back_free_memory() {
  ::malloc_trim(0);
}

std::atomic<uint64_t> g_long_answers{0};
std::atomic<bool> g_give_back_pending{false};

// Called by every save of the store, under the library lock.
void forget_listed_file(const fs::path& file) {
  auto& c = listing_cache();
  std::lock_guard<std::mutex> lk(c.mutex);
  c.files.erase(file.filename().string());
  ++c.writes;
  c.index_dirty = true;
}

// Called by every delete of the store, under the library lock, once the file is gone
// (`removed`) or found missing: the listing forgets its row and its last outcome. Answers
// whether the index file may hold the row and must go (`remove_listing_index`): not for a
// file that was neither there nor listed.
bool forget_deleted_file(const fs::path& file, bool removed) {
  auto& c = listing_cache();
  std::lock_guard<std::mutex> lk(c.mutex);
  const bool listed = c.files.erase(file.filename().string()) > 0;
  if (!removed && !listed) return false;
  ++c.writes;
  c.index_dirty = true;
  c.last.reset();
  return true;
}

// Removes the index file of the folder `dir`, after any write of it under way; a write
// whose rows were taken before never lands. The next listing of a large library writes
// it again. A failure other than "not found" is said on standard error.
void remove_listing_index(const fs::path& dir) {
  auto& c = listing_cache();
  {
    std::lock_guard<std::mutex> lk(c.mutex);
    ++c.index_removals;
  }
  std::lock_guard<std::mutex> file_lock(c.index_file);
  const fs::path index = dir / kListingIndexName;
  if (::unlink(index.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "[library] listing index not removed: %s\n", os_error_text(errno).c_str());
}

// Puts a written index in place, unless the index was removed since its rows were taken
// (`removals_at`): the writer then drops its temporary file as it goes.
Status commit_listing_index(AtomicFileWriter& out, uint64_t removals_at) {
  auto& c = listing_cache();
  std::lock_guard<std::mutex> file_lock(c.index_file);
  {
    std::lock_guard<std::mutex> lk(c.mutex);
    if (c.index_removals != removals_at) return {};
  }
  return out.commit();
}

void log_skipped(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "[library] skipped transcripts/%s: %s\n", lossy_utf8(name).c_str(),
               why.c_str());
}

// Why a directory entry is not read, or nothing when it is a regular file within the limit.
std::optional<std::string> reason_to_skip(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<uint64_t>(st.st_size) > kMaxListedTranscriptBytes)
    return std::to_string(st.st_size) + " bytes, over the limit of " +
           std::to_string(kMaxListedTranscriptBytes >> 20) + " MiB";
  return std::nullopt;
}

enum class ReadOutcome { Read, Skipped, Failed };

// Reads a regular file of the folder (or the regular file a link there points to) without
// waiting on a pipe or device; `stamp` is that of the file actually read.
ReadOutcome read_listed_file(int dirfd, const std::string& name, std::string& bytes,
                             FileStamp& stamp) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ReadOutcome::Skipped : ReadOutcome::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::Failed;
  }
  stamp = stamp_of(st);
  if (reason_to_skip(st)) {
    ::close(fd);
    return ReadOutcome::Skipped;
  }
  bytes.clear();
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxListedTranscriptBytes) {  // grew meanwhile
      ::close(fd);
      return ReadOutcome::Skipped;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

// Runs `work(k)` for k in [0, n) on up to four threads of their own, each below the
// process's priority: the listing takes the processor time the window and the page leave
// (a first listing of a large library otherwise holds every core for a second or more).
template <class Work>
void run_parallel(size_t n, size_t per_thread, Work work) {
  constexpr int kBelowWindow = 5;
  std::atomic<size_t> next{0};
  auto loop = [&] {
    [[maybe_unused]] int niceness = ::nice(kBelowWindow);  // a refusal leaves it as it was
    for (size_t k; (k = next.fetch_add(1)) < n;) work(k);
  };
  size_t threads =
      std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), n / per_thread + 1});
  std::vector<std::thread> pool;
  for (size_t k = 0; k < threads; ++k) pool.emplace_back(loop);
  for (auto& t : pool) t.join();
}

// The rows of the listing, newest first, with the names of their files.
// One listing of the transcripts folder: what it found, what it took from the cache and
// what it read. Its steps below run in order.
struct Listing {
  Listing(ListingCache& c, std::string folder, int fd, const struct stat& st, FolderLook l,
          std::vector<std::string>& a)
      : cache(c), dir(std::move(folder)), dirfd(fd), dir_st(st), look(std::move(l)), again(a) {}

  ListingCache& cache;
  std::string dir;
  int dirfd = -1;
  struct stat dir_st {};
  FolderLook look;
  std::vector<std::string>& again;  // names the next listing asks about whatever it hears
  std::vector<std::string> names;   // in the folder's order
  std::vector<char> maybe_link;     // a link's target may change anywhere, unheard
  std::vector<FileStamp> stamps;
  std::vector<char> present;
  std::vector<Row> rows;
  std::vector<size_t> to_stat;
  std::vector<size_t> to_read;
  std::vector<char> keep;  // whether the outcome may be remembered
  uint64_t writes_before = 0;
  uint64_t number = 0;  // this listing's number: the cache's entries it found are marked
};

// Nothing changed since the last listing, which the watch vouched for in full: its outcome
// stands, without reading the folder.
std::optional<Rows> outcome_stands(Listing& l) {
  if (!l.look.known || !l.look.changed.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lk(l.cache.mutex);
  if (l.cache.last && l.cache.writes == l.cache.last_writes && l.cache.dir == l.dir &&
      l.cache.dir_dev == l.dir_st.st_dev && l.cache.dir_ino == l.dir_st.st_ino)
    return l.cache.last;
  return std::nullopt;
}

// The names of the folder's JSON files, and which of them may be links.
Status scan_names(Listing& l) {
  int scan_fd = ::dup(l.dirfd);
  DIR* d = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (!d) {
    int e = errno;
    if (scan_fd >= 0) ::close(scan_fd);
    return err("read_dir: " + os_error_text(e));
  }
  while (struct dirent* e = ::readdir(d)) {
    if (!has_json_extension(e->d_name)) continue;
    l.names.emplace_back(e->d_name);
    l.maybe_link.push_back(e->d_type == DT_LNK || e->d_type == DT_UNKNOWN);
  }
  ::closedir(d);
  return {};
}

bool is_cached_folder(const Listing& l) {
  const auto& cache = l.cache;
  return cache.dir == l.dir && cache.dir_dev == l.dir_st.st_dev && cache.dir_ino == l.dir_st.st_ino;
}

// The rows of the index file, for a folder the listing has no rows of yet: none when there
// is no index, or when it cannot be read (said on standard error; the next write replaces
// it). A link or anything but a regular file in its place is not read.
std::optional<std::vector<IndexedFile>> read_index(int dirfd) {
  constexpr uint64_t kMaxIndexBytes = 1ull << 30;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "[library] listing index not used: %s\n", why.c_str());
    return std::nullopt;
  };
  int fd = ::openat(dirfd, kListingIndexName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("open: " + os_error_text(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) return fail("over its size limit");
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read: " + os_error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  auto files = read_listing_index(bytes);
  if (!files) return fail("parse: " + files.error());
  return std::move(*files);
}

FileStamp stamp_of(const IndexedFile& f) {
  return {static_cast<dev_t>(f.dev),       static_cast<ino_t>(f.ino), static_cast<off_t>(f.size),
          f.mtime_ns,                      f.ctime_ns,                static_cast<nlink_t>(f.links)};
}

// 1. Rows kept from earlier listings of the files that did not change since, as far as
// the watch knows; the other files are asked about, and so are the files that had another
// hard link when last seen. For a folder not listed before, the index's rows stand in for
// the kept ones: each is taken only for the very version of its file (step 2).
void take_unchanged_rows(Listing& l, std::optional<std::vector<IndexedFile>> indexed) {
  const size_t n = l.names.size();
  l.stamps.resize(n);
  l.present.assign(n, 0);
  l.rows.resize(n);
  auto& cache = l.cache;
  std::lock_guard<std::mutex> lk(cache.mutex);
  if (!is_cached_folder(l)) {
    cache.files.clear();
    cache.dir = l.dir;
    cache.dir_dev = l.dir_st.st_dev;
    cache.dir_ino = l.dir_st.st_ino;
    cache.index_dirty = !indexed;
    if (indexed)
      for (auto& f : *indexed)
        cache.files.insert_or_assign(std::move(f.name), ListingCache::Entry{stamp_of(f), std::move(f.row), 0});
  }
  l.writes_before = cache.writes;
  l.number = ++cache.listings;
  for (size_t k = 0; k < n; ++k) {
    if (l.look.known && !l.maybe_link[k] && !l.look.changed.contains(l.names[k])) {
      auto it = cache.files.find(l.names[k]);
      if (it != cache.files.end() && !it->second.stamp.changes_unheard()) {
        l.stamps[k] = it->second.stamp;
        l.rows[k] = it->second.row;
        l.present[k] = 1;
        it->second.seen = l.number;
        continue;
      }
    }
    l.to_stat.push_back(k);
  }
}

// 2. The version of each other file (of the file a link points to: the store writes
// through links, so a linked transcript is listed like any other); the files whose
// version the cache does not hold are to be read.
void stat_others(Listing& l) {
  g_lookups.fetch_add(l.to_stat.size(), std::memory_order_relaxed);
  run_parallel(l.to_stat.size(), 512, [&](size_t j) {
    size_t k = l.to_stat[j];
    struct stat st {};
    if (::fstatat(l.dirfd, l.names[k].c_str(), &st, 0) != 0) return;
    l.stamps[k] = stamp_of(st);
    l.present[k] = 1;
  });
  std::lock_guard<std::mutex> lk(l.cache.mutex);
  for (size_t k : l.to_stat) {
    if (!l.present[k]) continue;
    auto it = l.cache.dir == l.dir ? l.cache.files.find(l.names[k]) : l.cache.files.end();
    if (it != l.cache.files.end() && it->second.stamp == l.stamps[k]) {
      l.rows[k] = it->second.row;
      it->second.seen = l.number;
    } else {
      l.to_read.push_back(k);
    }
  }
  // Rows of the index that no file's version matched go now, before the files are read:
  // a library whose index disagrees throughout never holds both.
  if (std::erase_if(l.cache.files, [](const auto& e) { return e.second.seen == 0; })) l.cache.index_dirty = true;
}

// 3. Changed and new files, a few at a time, each thread with one buffer of its own, so
// the listing never holds more than one file's bytes per thread.
void read_changed(Listing& l) {
  l.keep.assign(l.names.size(), 0);
  run_parallel(l.to_read.size(), 64, [&](size_t j) {
    thread_local std::string bytes;
    thread_local std::string preview;
    size_t k = l.to_read[j];
    struct stat st {};
    if (::fstatat(l.dirfd, l.names[k].c_str(), &st, 0) != 0) return;
    if (auto why = reason_to_skip(st)) {
      l.stamps[k] = stamp_of(st);
      log_skipped(l.names[k], *why);
      l.keep[k] = 1;
      return;
    }
    try {
      switch (read_listed_file(l.dirfd, l.names[k], bytes, l.stamps[k])) {
        case ReadOutcome::Failed:
          return;  // unreadable now, perhaps not later: asked again next time
        case ReadOutcome::Skipped:
          log_skipped(l.names[k], "changed into something that is not read while listing");
          l.keep[k] = 1;
          return;
        case ReadOutcome::Read:
          break;
      }
      g_parses.fetch_add(1, std::memory_order_relaxed);
      l.keep[k] = 1;
      auto t = read_local_transcript_for_listing(bytes, preview);
      if (t) {
        preview.shrink_to_fit();
        l.rows[k] = std::make_shared<const LocalTranscriptSummary>(
            make_summary(*t, bytes.size(), std::move(preview)));
      }
      if (bytes.capacity() > (1u << 20)) std::string().swap(bytes);  // no large buffer kept
    } catch (const std::exception&) {
      l.keep[k] = 0;  // out of memory for one file: left out like any unreadable file
    }
  });
}

// 4. Remember what was read, unless the store wrote meanwhile (a row read before a save
// must not outlive it), and drop the rows of files that are gone.
void remember_rows(Listing& l) {
  auto& cache = l.cache;
  std::lock_guard<std::mutex> lk(cache.mutex);
  // Another listing that began meanwhile marks entries with its own number: it decides.
  // What is not remembered is asked about again by the next listing.
  bool mine = cache.dir == l.dir && cache.listings == l.number;
  bool may_keep = mine && cache.writes == l.writes_before;
  for (size_t k : l.to_read) {
    if (may_keep && l.keep[k]) {
      cache.files.insert_or_assign(l.names[k],
                                   ListingCache::Entry{l.stamps[k], l.rows[k], l.number});
      cache.index_dirty = true;
      continue;
    }
    l.again.push_back(l.names[k]);
    if (!mine) continue;
    auto it = cache.files.find(l.names[k]);
    if (it != cache.files.end()) it->second.seen = l.number;
  }
  if (mine && std::erase_if(cache.files, [&](const auto& e) { return e.second.seen != l.number; }))
    cache.index_dirty = true;
}

// Newest first, files of the same time in the folder's order. The keys are sorted beside
// the positions, not the rows, which would send every comparison through two pointers.
Rows newest_first(Listing& l) {
  const size_t n = l.names.size();
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(n);
  for (size_t k = 0; k < n; ++k)
    if (l.rows[k]) order.emplace_back(l.rows[k]->created_at, k);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  auto out = std::make_shared<std::vector<NamedRow>>();
  out->reserve(order.size());
  for (const auto& [created, k] : order)
    out->push_back(NamedRow{std::move(l.names[k]), std::move(l.rows[k])});
  return out;
}

// The outcome stands for the next listing only when this one heard of every file, met no
// link and no file with another hard link, and nothing else listed or wrote meanwhile.
void keep_outcome(Listing& l, const Rows& result) {
  auto& cache = l.cache;
  std::lock_guard<std::mutex> lk(cache.mutex);
  bool whole = l.again.empty() &&
               std::none_of(l.maybe_link.begin(), l.maybe_link.end(),
                            [](char c) { return c != 0; }) &&
               std::none_of(l.stamps.begin(), l.stamps.end(),
                            [](const FileStamp& s) { return s.changes_unheard(); });
  if (whole && cache.dir == l.dir && cache.listings == l.number &&
      cache.writes == l.writes_before) {
    cache.last = result;
    cache.last_writes = l.writes_before;
  } else {
    cache.last.reset();
  }
}

// The rows the listing `number` found, with their versions, for the index file.
std::vector<IndexedFile> indexed_files(const ListingCache& cache, uint64_t number) {
  std::vector<IndexedFile> files;
  files.reserve(cache.files.size());
  for (const auto& [name, e] : cache.files) {
    if (!e.row || e.seen != number) continue;
    files.push_back(IndexedFile{name, static_cast<uint64_t>(e.stamp.dev),
                                static_cast<uint64_t>(e.stamp.ino), static_cast<int64_t>(e.stamp.size),
                                e.stamp.mtime_ns, e.stamp.ctime_ns, static_cast<uint64_t>(e.stamp.links),
                                e.row});
  }
  return files;
}

// 5. The index file follows the rows kept when they differ from it: written again for a
// library of `g_index_min_rows` rows or more, by a task of its own after the listing (one
// write at a time, in the order of the listings), with the rows this listing found and
// their versions; removed for a smaller library, so that it never keeps the rows of
// transcripts that are gone.
void write_index_if_changed(Listing& l, size_t rows) {
  auto& cache = l.cache;
  std::vector<IndexedFile> files;
  rt::JoinHandle<rt::Unit> before;
  uint64_t removals_at = 0;
  const bool large = rows >= g_index_min_rows.load();
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    if (!cache.index_dirty || cache.dir != l.dir || cache.listings != l.number ||
        cache.writes != l.writes_before)
      return;
    cache.index_dirty = false;
    if (large) {
      files = indexed_files(cache, l.number);
      removals_at = cache.index_removals;
      before = cache.index_write;
    }
  }
  if (!large) {
    remove_listing_index(l.dir);
    return;
  }
  fs::path target = fs::path(l.dir) / kListingIndexName;
  auto write = rt::spawn(
      [files = std::move(files), target = std::move(target), before, removals_at]() mutable {
        (void)before.wait();
        std::sort(files.begin(), files.end(),
                  [](const IndexedFile& a, const IndexedFile& b) { return a.name < b.name; });
        AtomicFileWriter out(target);
        Status written = out.ok() ? write_listing_index(files, [&](std::string_view piece) { return out.write(piece); })
                                  : Status(err(out.error()));
        if (written) written = commit_listing_index(out, removals_at);
        if (!written)
          std::fprintf(stderr, "[library] listing index not written: %s\n", written.error().c_str());
        files.clear();
        files.shrink_to_fit();
        give_back_free_memory();
      },
      "library");
  std::lock_guard<std::mutex> lk(cache.mutex);
  cache.index_write = std::move(write);
}

Result<Rows> list_rows() {
  auto dir = transcripts_dir();
  if (!dir) return err(dir.error());
  int dirfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return err("read_dir: " + os_error_text(errno));
  struct stat dir_st {};
  if (::fstat(dirfd, &dir_st) != 0) {
    int e = errno;
    ::close(dirfd);
    return err("read_dir: " + os_error_text(e));
  }

  // 0. What changed since the last listing, when the folder is watched (folder_changes.h).
  auto& cache = listing_cache();
  std::vector<std::string> again;
  Listing l{cache, dir->native(), dirfd, dir_st,
            cache.changes.begin(dir->native(), dirfd, dir_st.st_dev, dir_st.st_ino), again};
  struct EndLook {
    FolderChanges& changes;
    const std::vector<std::string>& again;
    ~EndLook() { changes.end(again); }
  } end_look{cache.changes, again};
  // The folder is closed before the look ends, as each step below leaves it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } close_dir{dirfd};

  // Only transcripts count: the index's own writes change nothing the listing shows.
  std::erase_if(l.look.changed, [](const std::string& name) { return !has_json_extension(name); });
  if (auto stands = outcome_stands(l)) return *stands;
  if (Status s = scan_names(l); !s) return err(s.error());
  bool listed_before;
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    listed_before = is_cached_folder(l);
  }
  // A folder listed afresh: every file is asked about, whatever the watch heard.
  if (!listed_before) l.look.known = false;
  take_unchanged_rows(l, listed_before ? std::nullopt : read_index(dirfd));
  stat_others(l);
  read_changed(l);
  remember_rows(l);
  Rows result = newest_first(l);
  keep_outcome(l, result);
  write_index_if_changed(l, result->size());
  // What reading many files, or a long index, left free goes back to the system.
  if (l.to_read.size() >= kIndexedListingRows || (!listed_before && result->size() >= kIndexedListingRows))
    give_back_free_memory();
  return result;
}

// Listings asked while one runs share it: one listing in flight, its outcome answered to
// every asker that came while no save or delete of the store had happened since it began
// (a later asker must see that write, so it lists again).
struct SharedRun {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<Rows>> outcome;
  uint64_t writes = 0;  // the store's writes when it began
};

struct InFlight {
  std::mutex m;
  std::shared_ptr<SharedRun> run;
};

InFlight& in_flight() {
  static InFlight* f = new InFlight();
  return *f;
}

Result<Rows> shared_list_rows() {
  uint64_t writes;
  {
    auto& cache = listing_cache();
    std::lock_guard<std::mutex> lk(cache.mutex);
    writes = cache.writes;
  }
  auto& f = in_flight();
  std::shared_ptr<SharedRun> run;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lk(f.m);
    if (f.run && f.run->writes == writes) {
      run = f.run;
    } else {
      run = std::make_shared<SharedRun>();
      run->writes = writes;
      f.run = run;
      mine = true;
    }
  }
  if (!mine) {
    g_joins.fetch_add(1);
    std::unique_lock<std::mutex> lk(run->m);
    run->cv.wait(lk, [&] { return run->done; });
    return *run->outcome;
  }
  g_runs.fetch_add(1);
  std::optional<Result<Rows>> outcome;
  if (g_run_hook) g_run_hook();
  try {
    outcome = list_rows();
  } catch (const std::exception& e) {
    outcome = Result<Rows>(err(std::string("list: ") + e.what()));
  }
  {
    std::lock_guard<std::mutex> lk(f.m);
    if (f.run == run) f.run.reset();
  }
  {
    std::lock_guard<std::mutex> lk(run->m);
    run->outcome = outcome;
    run->done = true;
  }
  run->cv.notify_all();
  return std::move(*outcome);
}

// Removes one transcript file; the listing forgets it (`forget_deleted_file`) and the index
// file goes too, unless `drop_index` is false (the caller removes it once its deletes are
// done). Answers whether the file was removed.
Result<bool> delete_unlocked(const fs::path& path, bool drop_index = true) {
  const bool removed = ::unlink(path.c_str()) == 0;
  if (!removed && errno != ENOENT) return err("delete: " + os_error_text(errno));
  if (forget_deleted_file(path, removed) && drop_index) remove_listing_index(path.parent_path());
  return removed;
}

uint64_t dir_size_at(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return 0;
  }
  uint64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += dir_size_at(sub);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

bool is_valid_transcript_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Result<fs::path> transcripts_dir() {
  auto base = app_data_dir();
  if (!base) return err("app_data_dir: " + base.error());
  fs::path dir = *base / "transcripts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("mkdir transcripts: " + os_error_text(ec.value()));
  // What saves cut short by a crash left behind.
  sweep_atomic_temp_files_once(dir);
  return dir;
}

Result<fs::path> transcript_path(const std::string& id) {
  if (!is_valid_transcript_id(id)) return err("invalid id");
  auto dir = transcripts_dir();
  if (!dir) return dir;
  return *dir / (id + ".json");
}

Result<LocalTranscript> load_local_transcript(const std::string& id) {
  auto path = transcript_path(id);
  if (!path) return err(path.error());
  std::string bytes;
  FileError fe;
  if (!read_whole_file(*path, bytes, fe)) return err("read: " + fe.text());
  auto t = read_local_transcript(bytes);
  if (!t) return err("parse: " + t.error());
  return t;
}

std::unique_lock<std::mutex> lock_library() { return std::unique_lock<std::mutex>(library_mutex()); }

Status save_local_transcript_unlocked(const LocalTranscript& t) {
  auto path = transcript_path(t.id);
  if (!path) return err(path.error());
  forget_listed_file(*path);
  // A transcript that is a link stays one: the file it points to is replaced.
  AtomicWriteOptions options;
  options.follow_link = true;
  if (auto s = write_file_atomic(*path, write_local_transcript(t), options); !s)
    return err("write " + quote_input(path->native()) + ": " + s.error());
  forget_listed_file(*path);
  return {};
}

Status save_local_transcript(const LocalTranscript& t) {
  auto lk = lock_library();
  return save_local_transcript_unlocked(t);
}

Status delete_local_transcript_file(const std::string& id) {
  auto path = transcript_path(id);
  if (!path) return err(path.error());
  auto lk = lock_library();
  if (auto gone = delete_unlocked(*path); !gone) return err(gone.error());
  return {};
}

Result<LocalTranscript> modify_local_transcript(const std::string& id,
                                                const std::function<void(LocalTranscript&)>& change) {
  auto lk = lock_library();
  auto t = load_local_transcript(id);
  if (!t) return t;
  change(*t);
  if (auto s = save_local_transcript_unlocked(*t); !s) return err(s.error());
  return t;
}

Status set_transcript_notes(const std::string& id, const std::string& text) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) {
    if (trim_unicode_whitespace(text).empty()) {
      t.notes.reset();
    } else {
      t.notes = text;
    }
  });
  if (!r) return err(r.error());
  return {};
}

Status set_transcript_summary(const std::string& id, std::optional<SortedJson> summary) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) { t.summary = std::move(summary); });
  if (!r) return err(r.error());
  return {};
}

Status set_transcript_chat(const std::string& id, std::vector<SortedJson> chat) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) { t.chat = std::move(chat); });
  if (!r) return err(r.error());
  return {};
}

Status update_transcript(const std::string& id, const std::optional<std::string>& title,
                         std::vector<LocalSegment> segments) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) {
    if (title) t.title = *title;
    t.segments = std::move(segments);
  });
  if (!r) return err(r.error());
  return {};
}

Result<std::vector<ListedTranscript>> list_local_transcript_entries() {
  auto rows = shared_list_rows();
  if (!rows) return err(rows.error());
  auto dir = transcripts_dir();
  if (!dir) return err(dir.error());
  std::vector<ListedTranscript> out;
  out.reserve((*rows)->size());
  for (const auto& r : **rows) out.push_back(ListedTranscript{*dir / r.name, *r.row});
  return out;
}

Result<std::vector<LocalTranscriptSummary>> list_local_transcript_files() {
  auto rows = shared_list_rows();
  if (!rows) return err(rows.error());
  std::vector<LocalTranscriptSummary> out;
  out.reserve((*rows)->size());
  for (const auto& r : **rows) out.push_back(*r.row);
  return out;
}

Result<std::vector<std::shared_ptr<const LocalTranscriptSummary>>> list_local_transcript_rows() {
  auto rows = shared_list_rows();
  if (!rows) return err(rows.error());
  std::vector<std::shared_ptr<const LocalTranscriptSummary>> out;
  out.reserve((*rows)->size());
  for (const auto& r : **rows) out.push_back(r.row);
  return out;
}

uint64_t transcript_listing_parses() {
  return g_parses.load();
}

uint64_t transcript_listing_lookups() {
  return g_lookups.load();
}

void give_back_listing_memory_soon() {
  g_long_answers.fetch_add(1);
  if (g_give_back_pending.exchange(true)) return;
  (void)rt::spawn(
      [] {
        // Once no long answer was written for half a second, and their buffers have gone
        // to the page, what they used goes back to the system.
        uint64_t seen = g_long_answers.load();
        while (rt::sleep_for(std::chrono::milliseconds(500))) {
          uint64_t now = g_long_answers.load();
          if (now == seen) break;
          seen = now;
        }
        g_give_back_pending.store(false);
        give_back_free_memory();
      },
      "library");
}

uint64_t transcript_listing_runs() {
  return g_runs.load();
}

uint64_t transcript_listing_joins() {
  return g_joins.load();
}

void wait_for_listing_index() {
  rt::JoinHandle<rt::Unit> write;
  {
    auto& cache = listing_cache();
    std::lock_guard<std::mutex> lk(cache.mutex);
    write = cache.index_write;
  }
  (void)write.wait();
}

void set_listing_run_hook_for_tests(std::function<void()> hook) {
  g_run_hook = std::move(hook);
}

void forget_listing_memory_for_tests() {
  wait_for_listing_index();
  auto& cache = listing_cache();
  std::lock_guard<std::mutex> lk(cache.mutex);
  cache.files.clear();
  cache.dir.clear();
  cache.last.reset();
}

void set_listing_index_min_rows_for_tests(size_t rows) {
  g_index_min_rows.store(rows);
}

Result<std::vector<std::string>> delete_all_local_transcript_files() {
  auto entries = list_local_transcript_entries();
  if (!entries) return err(entries.error());
  std::vector<std::string> removed;
  for (const auto& e : *entries) {
    auto lk = lock_library();
    if (auto gone = delete_unlocked(e.file, false); gone && *gone) removed.push_back(e.file.stem().string());
  }
  // The index goes once, after the last file: a listing between two deletes may have
  // written it again.
  if (!entries->empty()) remove_listing_index(entries->front().file.parent_path());
  return removed;
}

uint64_t dir_size(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return dir_size_at(fd);
}

}  // namespace tallow
