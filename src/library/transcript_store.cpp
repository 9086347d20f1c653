#include "library/transcript_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <system_error>

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "shell/app_paths.h"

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

Status delete_unlocked(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err("delete: " + os_error_text(errno));
  return {};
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
  // A transcript that is a link stays one: the file it points to is replaced.
  AtomicWriteOptions options;
  options.follow_link = true;
  if (auto s = write_file_atomic(*path, write_local_transcript(t), options); !s)
    return err("write " + quote_input(path->native()) + ": " + s.error());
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
  return delete_unlocked(*path);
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
  auto dir = transcripts_dir();
  if (!dir) return err(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return err("read_dir: " + os_error_text(errno));
  std::vector<std::string> names;  // in the folder's order
  while (struct dirent* e = ::readdir(d)) {
    if (has_json_extension(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);

  // Files are read and parsed by a few threads at once, each with one buffer of its own,
  // so the listing never holds more than one file per thread. Rows keep their place.
  std::vector<std::optional<ListedTranscript>> rows(names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string bytes;
    std::string preview;
    FileError fe;
    for (size_t k; (k = next.fetch_add(1)) < names.size();) {
      try {
        fs::path file = *dir / names[k];
        if (!read_whole_file(file, bytes, fe)) continue;
        auto t = read_local_transcript_for_listing(bytes, preview);
        if (!t) continue;
        rows[k] = ListedTranscript{std::move(file), make_summary(*t, bytes.size(), std::move(preview))};
      } catch (const std::exception&) {
        // Out of memory for one file: leave it out like any unreadable file.
      }
    }
  };
  size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                     names.size() / 64 + 1});
  std::vector<std::thread> pool;
  for (size_t k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  std::vector<ListedTranscript> out;
  out.reserve(names.size());
  for (auto& r : rows)
    if (r) out.push_back(std::move(*r));
  std::stable_sort(out.begin(), out.end(), [](const ListedTranscript& a, const ListedTranscript& b) {
    return a.summary.created_at > b.summary.created_at;
  });
  return out;
}

Result<std::vector<LocalTranscriptSummary>> list_local_transcript_files() {
  auto entries = list_local_transcript_entries();
  if (!entries) return err(entries.error());
  std::vector<LocalTranscriptSummary> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.summary));
  return out;
}

Result<uint64_t> delete_all_local_transcript_files() {
  auto entries = list_local_transcript_entries();
  if (!entries) return err(entries.error());
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    auto lk = lock_library();
    if (::unlink(e.file.c_str()) == 0) ++removed;
  }
  return removed;
}

uint64_t dir_size(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return dir_size_at(fd);
}

}  // namespace tallow
