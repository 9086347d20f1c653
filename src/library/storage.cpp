#include "library/storage.h"

#include <string>
#include <system_error>
#include <vector>

#include "config/app_paths.h"
#include "library/transcript_store.h"
#include "settings/settings_store.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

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
  j["recordings_dir"] = lossy_utf8(recordings.string());
  j["recordings_is_default"] = is_default;
  j["tmp_bytes"] = tmp_bytes;
  j["total_bytes"] = models_bytes + transcripts_bytes + tmp_bytes + recordings_bytes;
  j["transcripts_bytes"] = transcripts_bytes;
  j["transcripts_dir"] = lossy_utf8(transcripts.string());
  return j;
}

Result<uint64_t> clear_temp() {
  auto base = app_data_dir();
  if (!base) return err("app_data_dir: " + base.error());
  uint64_t total = 0;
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
