#include "library/audio_files.h"

#include <system_error>

#include "config/app_paths.h"
#include "core/json.h"

namespace tallow {

namespace fs = std::filesystem;

std::string audio_safe_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out += c;
  }
  return out;
}

Result<fs::path> audio_dir() {
  auto base = app_data_dir();
  if (!base) return err("app_data_dir: " + base.error());
  return *base / "audio";
}

size_t remove_audio_files(const fs::path& folder, const std::string& safe_id) {
  if (safe_id.empty()) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    // The stem: everything before the last dot (a name that is only ".x" has no stem
    // of its own, as the file system library reads it).
    std::string stem = it->path().stem().string();
    if (stem != safe_id) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace tallow
