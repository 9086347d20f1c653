/*
 * Keeps transcripts as files named after their ids, and tells the listing of each save and delete.
 * The page's edits go through one load-change-save that holds the library lock throughout, so two
 * edits of a transcript cannot overwrite each other. The lock is not recursive: code that holds it
 * must call the unlocked operations, since taking it again on the same thread would hang. Deleting
 * everything works in two passes, first the files the listing answers, then those it skipped.
 */
#include "library/transcript_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/text_util.h"
#include "library/listing.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Allocated and not freed on purpose: the mutex has no destructor run at exit, so a thread still
// saving then can use it.
std::mutex& library_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Removes one transcript file and tells the listing. Answers whether the file was removed
// (false: it was not there).
Result<bool> delete_unlocked(const fs::path& path) {
  // The caller holds the library lock. `unlink` removes a link itself, not the file it points to.
  if (::unlink(path.c_str()) == 0) {
    tell_listing(path, StoreWrite::Deleted);
    return true;
  }
  // `errno` is read before any other call can change it.
  if (errno != ENOENT) return err("delete: " + os_error_text(errno));
  tell_listing(path, StoreWrite::Missing);
  return false;
}

}  // namespace

bool is_valid_transcript_id(std::string_view id) {
  // Neither "/" nor "." passes, so an id such as "../x" cannot lead out of the transcripts folder.
  // The ranges are spelled out, which keeps the locale from admitting other letters.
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

// Takes no lock, which lets `modify_local_transcript` call it while holding the library's.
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

// The lock lasts as long as the returned object: a caller that discards it unlocks at once.
std::unique_lock<std::mutex> lock_library() {
  return std::unique_lock<std::mutex>(library_mutex());
}

Status save_local_transcript_unlocked(const LocalTranscript& t) {
  auto path = transcript_path(t.id);
  if (!path) return err(path.error());
  tell_listing(*path, StoreWrite::Saving);
  // A transcript that is a link stays one: the file it points to is replaced.
  AtomicWriteOptions options;
  options.follow_link = true;
  Status written = write_file_atomic(*path, write_local_transcript(t), options);
  // Told before the result is checked, so the listing hears the end of a failed save too and each
  // `Saving` has its `Saved`.
  tell_listing(*path, StoreWrite::Saved);
  if (!written) return err("write " + quote_input(path->native()) + ": " + written.error());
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

Result<LocalTranscript> modify_local_transcript(
    const std::string& id, const std::function<void(LocalTranscript&)>& change) {
  auto lk = lock_library();
  auto t = load_local_transcript(id);
  // When the load fails, `change` is not run and nothing is written.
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
      // The text is stored as given; trimming served the test alone, so " hi " keeps its spaces.
      t.notes = text;
    }
  });
  if (!r) return err(r.error());
  return {};
}

Status set_transcript_summary(const std::string& id, std::optional<SortedJson> summary) {
  // Moving out of the captured parameter is sound because `change` runs at most once.
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) { t.summary = std::move(summary); });
  if (!r) return err(r.error());
  return {};
}

Status set_transcript_chat(const std::string& id, std::vector<SortedJson> chat) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) { t.chat = std::move(chat); });
  if (!r) return err(r.error());
  return {};
}

// Other fields stay as loaded, including the stored duration, which is not worked out again from
// the new segments.
Status update_transcript(const std::string& id, const std::optional<std::string>& title,
                         std::vector<LocalSegment> segments) {
  auto r = modify_local_transcript(id, [&](LocalTranscript& t) {
    if (title) t.title = *title;
    t.segments = std::move(segments);
  });
  if (!r) return err(r.error());
  return {};
}

Result<DeletedTranscriptFiles> delete_all_local_transcript_files() {
  auto entries = list_local_transcript_entries();
  if (!entries) return err(entries.error());
  auto dir = transcripts_dir();
  if (!dir) return err(dir.error());
  DeletedTranscriptFiles out;
  std::unordered_set<std::string> done;
  auto remove = [&](const fs::path& file) {
    const std::string name = file.filename().string();
    // A name counts as done once tried, whatever the outcome, so the second pass neither retries a
    // failed file nor reports it twice.
    if (!done.insert(name).second) return;
    // Locked per file, so other saves and deletes can run in between.
    auto lk = lock_library();
    auto gone = delete_unlocked(file);
    if (!gone) {
      // Cuts the "delete: " that `delete_unlocked` puts before its errors, leaving "delete
      // transcripts/a.json: cause". Changing that prefix there means changing it here.
      out.failures.push_back("delete transcripts/" + lossy_utf8(name) + ": " +
                             gone.error().substr(std::string_view("delete: ").size()));
    } else if (*gone) {
      out.removed.push_back(file.stem().string());
    }
  };
  for (const auto& e : *entries) remove(e.file);

  // The files of a transcript's name that the listing skipped.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir->c_str());
    if (!d) return err("read_dir: " + os_error_text(errno));
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // "talk.json" gives "talk". A file named just ".json" gives an empty id, which
      // `is_valid_transcript_id` would pass, hence the separate test.
      if (!name.ends_with(".json")) continue;
      std::string_view id = name.substr(0, name.size() - 5);
      if (!id.empty() && is_valid_transcript_id(id) && !done.count(std::string(name)))
        names.emplace_back(name);
    }
    ::closedir(d);
  }
  // The order of `readdir` is unspecified; sorting gives this pass's removals and failures a
  // stable order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, (*dir / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the folder was read: neither a removal nor a failure.
      if (errno == ENOENT) continue;
      out.failures.push_back("delete transcripts/" + name + ": " + os_error_text(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    remove(*dir / name);
  }
  return out;
}

}  // namespace tallow
