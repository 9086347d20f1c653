/*
 * Measures folders by walking them through open directory descriptors, and clears the disposable
 * ones. The walk opens a subfolder relative to its parent's descriptor and adds up file sizes on
 * the way back; what it cannot open or stat counts as zero. The statistics and the clearing share
 * this walk, and the clearing measures a folder before removing it, since the sizes cannot be read
 * afterwards.
 */
#include "library/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/path_handle.h"
#include "core/unique_fd.h"
#include "settings/settings_store.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Iterating "/a/b/" gives "/", "a", "b" and an empty last part; dropping the empty one makes it
// equal to "/a/b". The comparison is textual: "." and ".." stay as parts, and links are not
// resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

uint64_t dir_size_at(UniqueFd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (!d) return 0;
  // Released after `fdopendir` succeeded: when it fails, `dir` still owns the descriptor and
  // closes it.
  dir.release();  // closed with the stream
  uint64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was read is skipped. A symbolic link is examined as itself,
    // so it is neither a file nor a folder below, and a link to a parent cannot make the walk
    // loop.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(
          ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) total += dir_size_at(std::move(sub));
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

uint64_t dir_size(const fs::path& folder) {
  // `c_str()` would end at an embedded zero byte, and a different, shorter path would be measured.
  if (folder.native().find('\0') != std::string::npos) return 0;
  // `O_NOFOLLOW` is absent here, unlike in the walk: `folder` itself may be a link to the folder
  // to measure.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  return dir_size_at(std::move(fd));
}

bool same_folder_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

Result<Json> app_data_stats() {
  auto base = app_data_dir();
  if (!base) return err("app_data_dir: " + base.error());
  const fs::path models = *base / "models";
  const fs::path transcripts = *base / "transcripts";
  const fs::path tmp = *base / "tmp";
  const fs::path recordings = resolve_recordings_dir();
  const bool is_default = same_folder_path(recordings, default_recordings_dir());

  const uint64_t models_bytes = dir_size(models);
  const uint64_t transcripts_bytes = dir_size(transcripts);
  const uint64_t tmp_bytes = dir_size(tmp);
  const uint64_t recordings_bytes = dir_size(recordings);

  Json j = Json::object();
  j["data_dir"] = lossy_utf8(base->string());
  j["models_bytes"] = models_bytes;
  j["recordings_bytes"] = recordings_bytes;
  j["recordings_dir"] = path_handle(recordings.string());
  j["recordings_is_default"] = is_default;
  j["tmp_bytes"] = tmp_bytes;
  j["total_bytes"] = models_bytes + transcripts_bytes + tmp_bytes + recordings_bytes;
  j["transcripts_bytes"] = transcripts_bytes;
  j["transcripts_dir"] = lossy_utf8(transcripts.string());
  return j;
}

size_t sweep_left_temporaries() {
  auto base = app_data_dir();
  if (!base) return 0;
  size_t removed = 0;
  for (const fs::path& folder : {*base, *base / "transcripts", *base / "audio"})
    removed += sweep_atomic_temp_files(folder);
  return removed;
}

Result<uint64_t> clear_temp() {
  auto base = app_data_dir();
  if (!base) return err("app_data_dir: " + base.error());
  uint64_t total = 0;
  // "recordings" means the folder inside the data folder; the one `resolve_recordings_dir` answers
  // is not looked up here.
  for (const char* name : {"tmp", "recordings", "models"}) {
    const fs::path folder = *base / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (ec || st.type() == fs::file_type::not_found) continue;  // missing: not created here
    const uint64_t bytes = dir_size(folder);
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    total += bytes;
  }
  return total;
}

}  // namespace tallow
