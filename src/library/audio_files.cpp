#include "library/audio_files.h"

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "config/app_paths.h"
#include "core/json.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// The removals per safe id (a few numbers per deleted transcript, for the process's life).
struct Removals {
  std::mutex mutex;
  std::unordered_map<std::string, uint64_t> counts;
};

Removals& removals() {
  static Removals* r = new Removals();
  return *r;
}

}  // namespace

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

Result<size_t> remove_transcript_audio(const std::string& id) {
  auto folder = audio_dir();
  if (!folder) return err(folder.error());
  const std::string safe = audio_safe_id(id);
  if (safe.empty()) return size_t{0};
  {
    auto& r = removals();
    std::lock_guard<std::mutex> lk(r.mutex);
    ++r.counts[safe];
  }
  return remove_audio_files(*folder, safe);
}

uint64_t audio_removals(const std::string& safe_id) {
  auto& r = removals();
  std::lock_guard<std::mutex> lk(r.mutex);
  auto it = r.counts.find(safe_id);
  return it == r.counts.end() ? 0 : it->second;
}

}  // namespace tallow
