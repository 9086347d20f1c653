#include "library/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/services.h"
#include "core/unique_fd.h"
#include "library/folder_changes.h"
#include "library/listing_index.h"
#include "library/listing_index_writer.h"
#include "library/listing_internal.h"
#include "library/transcript_store.h"

namespace tallow {

namespace fs = std::filesystem;

namespace listing_internal {

void give_back_free_memory() {
  ::malloc_trim(0);
}

}  // namespace listing_internal

namespace {

// ---------------------------------------------------------------------------------------
// What the listing counts, and what the tests may set.

struct Counters {
  std::atomic<uint64_t> parses{0};
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> joins{0};
};

struct Knobs {
  std::function<void()> run_hook;  // called as a shared listing begins
};

Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

Knobs& knobs() {
  static Knobs* k = new Knobs();
  return *k;
}

bool has_json_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// ---------------------------------------------------------------------------------------
// The listing's memory: per file name, the version last read and its row (none when the
// file is left out). Rows of files no longer in the folder are dropped by the next
// listing. The lock is taken on its own or inside the library lock, never around I/O.

using Row = std::shared_ptr<const LocalTranscriptSummary>;

struct NamedRow {
  std::string name;
  Row row;
  // Another name of a transcript listed under its id (one row per id): not shown, but a
  // file of the folder all the same (Delete all removes it).
  bool another_name = false;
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
    uint64_t seen = 0;   // the listing that last found the file
    bool stale = false;  // written by the store since it was read (or found changed): read again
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
  // When a listing last looked at every file (`now_secs`): a link count raised by a hard
  // link made meanwhile is heard by no watch of the folder.
  int64_t all_looked_at = 0;

  // The index file (transcripts/.listing-index): its writer takes the rows kept through
  // this cache, under its lock (listing_index_writer.h: the order of their locks).
  ListingIndexWriter index;

  ListingCache();
};

ListingCache& listing_cache() {
  static ListingCache* c = new ListingCache();
  return *c;
}

// ---------------------------------------------------------------------------------------
// The index file.

// The rows kept, with their versions, for the index file: every row read from the version
// of its file recorded beside it (rows the store wrote over since are left out).
std::vector<IndexedFile> indexed_files(const ListingCache& cache) {
  std::vector<IndexedFile> files;
  files.reserve(cache.files.size());
  for (const auto& [name, e] : cache.files)
    if (e.row && !e.stale) files.push_back(IndexedFile{name, e.stamp, e.row});
  return files;
}

ListingCache::ListingCache()
    : index(
          [this](const std::string& folder,
                 const std::function<bool()>& take) -> std::optional<std::vector<IndexedFile>> {
            std::lock_guard<std::mutex> lk(mutex);
            if (dir != folder || !take()) return std::nullopt;
            return indexed_files(*this);
          },
          kIndexedListingRows, kListingIndexDelay) {}

// The rows of the index file, for a folder the listing has no rows of yet: none when there
// is no index, or when it cannot be read (said on standard error; the next write replaces
// it). A link or anything but a regular file in its place is not read.
std::optional<std::vector<IndexedFile>> read_index(int dirfd) {
  constexpr uint64_t kMaxIndexBytes = 1ull << 30;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "[library] listing index not used: %s\n", why.c_str());
    return std::nullopt;
  };
  std::string bytes;
  const FileRead r = read_regular_file(dirfd, kListingIndexName, kMaxIndexBytes, bytes);
  switch (r.kind) {
    case FileReadKind::Read:
      break;
    case FileReadKind::Missing:
      return std::nullopt;
    case FileReadKind::Link:
      return fail("a link");
    case FileReadKind::NotRegular:
      return fail("not a regular file");
    case FileReadKind::TooLarge:
      return fail("over its size limit");
    case FileReadKind::Failed:
      return fail("read: " + os_error_text(r.code));
  }
  auto files = read_listing_index(bytes);
  if (!files) return fail("parse: " + files.error());
  return std::move(*files);
}

// ---------------------------------------------------------------------------------------
// One listing of the folder, in steps.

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
  std::vector<char> keep;          // whether the outcome may be remembered
  std::vector<char> another_name;  // another name of a transcript listed (one row per id)
  uint64_t writes_before = 0;
  uint64_t number = 0;      // this listing's number: the cache's entries it found are marked
  bool found_gone = false;  // rows kept (or indexed) of files no longer there were dropped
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
  UniqueFd scan(::dup(l.dirfd));
  DIR* d = scan ? ::fdopendir(scan.get()) : nullptr;
  if (!d) return err("read_dir: " + os_error_text(errno));
  scan.release();  // closed with the stream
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

// 1. Rows kept from earlier listings of the files that did not change since, as far as
// the watch knows; the other files are asked about, and so are the files that had another
// hard link when last seen and those the store wrote. For a folder not listed before, the
// index's rows stand in for the kept ones: each is taken only for the very version of its
// file (step 2).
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
    cache.index.mark_changed(!indexed);
    if (indexed)
      for (auto& f : *indexed)
        cache.files.insert_or_assign(std::move(f.name),
                                     ListingCache::Entry{f.stamp, std::move(f.row), 0});
  }
  l.writes_before = cache.writes;
  l.number = ++cache.listings;
  for (size_t k = 0; k < n; ++k) {
    if (l.look.known && !l.maybe_link[k] && !l.look.changed.contains(l.names[k])) {
      auto it = cache.files.find(l.names[k]);
      if (it != cache.files.end() && !it->second.stale && !it->second.stamp.changes_unheard()) {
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
  counters().lookups.fetch_add(l.to_stat.size(), std::memory_order_relaxed);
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
    if (it != l.cache.files.end() && !it->second.stale && it->second.stamp == l.stamps[k]) {
      l.rows[k] = it->second.row;
      it->second.seen = l.number;
      continue;
    }
    l.to_read.push_back(k);
    if (it == l.cache.files.end()) continue;
    // Changed since its row was read: the row goes now, before the files are read (a
    // library whose index disagrees throughout never holds both); the entry stays as the
    // file is there.
    it->second.row.reset();
    it->second.stale = true;
    it->second.seen = l.number;
  }
  // Rows of the index of files that are not there.
  if (l.cache.dir == l.dir &&
      std::erase_if(l.cache.files, [](const auto& e) { return e.second.seen == 0; })) {
    l.cache.index.mark_changed();
    l.found_gone = true;
  }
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
    // Not opened at all when it is no regular file: opening a device may do anything.
    if (::fstatat(l.dirfd, l.names[k].c_str(), &st, 0) != 0) return;
    if (auto why = reason_to_skip(st)) {
      l.stamps[k] = stamp_of(st);
      log_skipped(l.names[k], *why);
      l.keep[k] = 1;
      return;
    }
    try {
      // The store writes through links, so the file a link points to is read.
      const FileRead r =
          read_regular_file(l.dirfd, l.names[k], kMaxListedTranscriptBytes, bytes, true);
      if (r.kind == FileReadKind::Missing || r.kind == FileReadKind::Failed)
        return;  // unreadable now, perhaps not later: asked again next time
      l.stamps[k] = stamp_of(r.st);
      if (!r.ok()) {
        log_skipped(l.names[k], "changed into something that is not read while listing");
        l.keep[k] = 1;
        return;
      }
      counters().parses.fetch_add(1, std::memory_order_relaxed);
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
      cache.index.mark_changed();
      continue;
    }
    l.again.push_back(l.names[k]);
    if (!mine) continue;
    auto it = cache.files.find(l.names[k]);
    if (it != cache.files.end()) it->second.seen = l.number;
  }
  if (mine &&
      std::erase_if(cache.files, [&](const auto& e) { return e.second.seen != l.number; })) {
    cache.index.mark_changed();
    l.found_gone = true;
  }
}

// One row per id: two names of one transcript (a hard link made inside the folder, a copy)
// list once. Of two names of the same file the one read last stands (its row is of the
// file's latest version); otherwise the file the store names after the id, else the one
// found first.
void one_row_per_id(Listing& l) {
  auto named_after_id = [&](size_t k) {
    const std::string& id = l.rows[k]->id;
    return l.names[k].size() == id.size() + 5 && l.names[k].starts_with(id) &&
           l.names[k].ends_with(".json");
  };
  auto better = [&](size_t a, size_t b) {
    const FileStamp &sa = l.stamps[a], &sb = l.stamps[b];
    if (sa.dev == sb.dev && sa.ino == sb.ino && sa.ctime_ns != sb.ctime_ns)
      return sa.ctime_ns > sb.ctime_ns;
    return named_after_id(a) && !named_after_id(b);
  };
  l.another_name.assign(l.names.size(), 0);
  std::unordered_map<std::string, size_t> kept;
  kept.reserve(l.names.size());
  for (size_t k = 0; k < l.names.size(); ++k) {
    if (!l.rows[k]) continue;
    auto [it, added] = kept.try_emplace(l.rows[k]->id, k);
    if (added) continue;
    size_t& winner = it->second;
    size_t loser = k;
    if (better(k, winner)) std::swap(loser, winner);
    l.another_name[loser] = 1;
  }
}

// Newest first, files of the same time in the folder's order. The keys are sorted beside
// the positions, not the rows, which would send every comparison through two pointers.
Rows newest_first(Listing& l) {
  one_row_per_id(l);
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
    out->push_back(NamedRow{std::move(l.names[k]), std::move(l.rows[k]), l.another_name[k] != 0});
  return out;
}

// The outcome stands for the next listing only when this one heard of every file, met no
// link and no file with another hard link, and nothing else listed or wrote meanwhile.
void keep_outcome(Listing& l, const Rows& result) {
  auto& cache = l.cache;
  std::lock_guard<std::mutex> lk(cache.mutex);
  bool whole =
      l.again.empty() &&
      std::none_of(l.maybe_link.begin(), l.maybe_link.end(), [](char c) { return c != 0; }) &&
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

// 5. The index file follows the rows kept. A file found gone takes the index with it at
// once, whatever its size; otherwise, when the rows kept differ from it, a library of
// `kIndexedListingRows` rows or more has it written again in a while, and a smaller one has
// it removed (`ListingIndexWriter::follow`).
void follow_with_index(Listing& l, size_t rows) {
  auto& cache = l.cache;
  if (l.found_gone) cache.index.remove_now(l.dir, true);
  bool remove = false;
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    if (cache.dir != l.dir || cache.listings != l.number) return;
    remove = cache.index.follow(l.dir, rows);
  }
  if (remove && !l.found_gone) cache.index.remove_now(l.dir, false);
}

// A listing's look at what changed in the folder (folder_changes.h): made before the folder
// is opened, begun once it is open, and ended after it is closed, whichever way the listing
// returns.
class ChangesLook {
 public:
  ChangesLook(FolderChanges& changes, const std::vector<std::string>& again)
      : changes_(changes), again_(again) {}
  ChangesLook(const ChangesLook&) = delete;
  ChangesLook& operator=(const ChangesLook&) = delete;
  ~ChangesLook() {
    if (begun_) changes_.end(again_);
  }

  FolderLook begin(const std::string& folder, int dirfd, const struct stat& st) {
    FolderLook look = changes_.begin(folder, dirfd, st.st_dev, st.st_ino);
    begun_ = true;
    return look;
  }

 private:
  FolderChanges& changes_;
  const std::vector<std::string>& again_;
  bool begun_ = false;
};

Result<Rows> list_rows() {
  auto dir = transcripts_dir();
  if (!dir) return err(dir.error());
  auto& cache = listing_cache();
  std::vector<std::string> again;
  ChangesLook changes(cache.changes, again);
  const UniqueFd folder(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return err("read_dir: " + os_error_text(errno));
  const int dirfd = folder.get();
  struct stat dir_st {};
  if (::fstat(dirfd, &dir_st) != 0) return err("read_dir: " + os_error_text(errno));

  // 0. What changed since the last listing, when the folder is watched.
  Listing l{cache, dir->native(), dirfd, dir_st, changes.begin(dir->native(), dirfd, dir_st),
            again};

  // Only transcripts count: the index's own writes change nothing the listing shows.
  std::erase_if(l.look.changed, [](const std::string& name) { return !has_json_extension(name); });
  // Now and then every file is looked at, whatever the watch heard (`kUnheardChangesCheckSecs`).
  const int64_t now = now_secs();
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    if (now - cache.all_looked_at >= kUnheardChangesCheckSecs || now < cache.all_looked_at)
      l.look.known = false;
  }
  if (auto stands = outcome_stands(l)) return *stands;
  if (Status s = scan_names(l); !s) return err(s.error());
  bool listed_before;
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    listed_before = is_cached_folder(l);
  }
  // A folder listed afresh: every file is asked about, whatever the watch heard.
  if (!listed_before) l.look.known = false;
  if (!l.look.known) {
    std::lock_guard<std::mutex> lk(cache.mutex);
    cache.all_looked_at = now;
  }
  take_unchanged_rows(l, listed_before ? std::nullopt : read_index(dirfd));
  stat_others(l);
  read_changed(l);
  remember_rows(l);
  Rows result = newest_first(l);
  keep_outcome(l, result);
  follow_with_index(l, result->size());
  // What reading many files, or a long index, left free goes back to the system.
  if (l.to_read.size() >= kLongListingRows ||
      (!listed_before && result->size() >= kLongListingRows))
    listing_internal::give_back_free_memory();
  return result;
}

// ---------------------------------------------------------------------------------------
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
    counters().joins.fetch_add(1);
    std::unique_lock<std::mutex> lk(run->m);
    run->cv.wait(lk, [&] { return run->done; });
    return *run->outcome;
  }
  counters().runs.fetch_add(1);
  std::optional<Result<Rows>> outcome;
  if (knobs().run_hook) knobs().run_hook();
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

}  // namespace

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

Result<std::vector<std::shared_ptr<const LocalTranscriptSummary>>> list_local_transcript_rows() {
  auto rows = shared_list_rows();
  if (!rows) return err(rows.error());
  std::vector<std::shared_ptr<const LocalTranscriptSummary>> out;
  out.reserve((*rows)->size());
  for (const auto& r : **rows)
    if (!r.another_name) out.push_back(r.row);
  return out;
}

void tell_listing(const fs::path& file, StoreWrite what) {
  auto& c = listing_cache();
  const std::string name = file.filename().string();
  if (what == StoreWrite::Saving || what == StoreWrite::Saved) {
    // Both before the file is replaced and after: a listing that read the file before
    // either keeps nothing it read.
    std::lock_guard<std::mutex> lk(c.mutex);
    if (auto it = c.files.find(name); it != c.files.end()) it->second.stale = true;
    ++c.writes;
    c.index.mark_changed();
    return;
  }
  bool held = true;  // whether the index may hold the file's row
  {
    std::lock_guard<std::mutex> lk(c.mutex);
    const bool listed = c.files.erase(name) > 0;
    if (what == StoreWrite::Missing && !listed) {
      held = false;  // neither there nor listed
    } else {
      ++c.writes;
      c.index.mark_changed();
      c.last.reset();
    }
  }
  listing_internal::drop_kept_answers();
  if (held) c.index.remove_now(file.parent_path(), true);
}

ListingStats listing_stats() {
  ListingStats s;
  Counters& c = counters();
  s.parses = c.parses.load();
  s.lookups = c.lookups.load();
  s.runs = c.runs.load();
  s.joins = c.joins.load();
  auto& cache = listing_cache();
  std::lock_guard<std::mutex> lk(cache.mutex);
  s.index_writes = cache.index.writes();
  s.index_removals = cache.index.removals();
  return s;
}

void wait_for_listing_index() {
  listing_cache().index.wait();
}

void set_listing_run_hook_for_tests(std::function<void()> hook) {
  knobs().run_hook = std::move(hook);
}

void set_listing_index_min_rows_for_tests(size_t rows) {
  listing_cache().index.set_min_rows(rows);
}

void set_listing_index_delay_for_tests(std::chrono::milliseconds delay) {
  listing_cache().index.set_delay(delay);
}

void forget_listing_memory_for_tests() {
  wait_for_listing_index();
  auto& cache = listing_cache();
  std::lock_guard<std::mutex> lk(cache.mutex);
  cache.files.clear();
  cache.dir.clear();
  cache.last.reset();
}

}  // namespace tallow
