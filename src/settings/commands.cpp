// The page commands over the settings store.
#include "settings/commands.h"

#include <string>
#include <string_view>

#include "core/command_table.h"
#include "core/path_handle.h"
#include "core/text_util.h"
#include "settings/settings_store.h"

namespace tallow {

namespace commands {
namespace {

Answer get_settings(const Args&) {
  auto s = load_settings();
  if (!s) return err(s.error());
  return Json(settings_to_json(*s));
}

Answer set_settings(const Args& args) {
  Json value = args.value("settings");
  auto rec = settings_from_json(value);
  if (!rec) return err("invalid settings: " + rec.error());
  if (auto ok = check_settings_from_page(*rec); !ok) return err("invalid settings: " + ok.error());
  if (auto s = save_settings_keeping_log(*rec); !s) return err(s.error());
  std::optional<std::string> warning = restart_watcher();
  auto stored = load_settings();
  if (!stored) return err(stored.error());
  SortedJson answer = settings_to_json(*stored);
  if (warning) answer["watch_warning"] = *warning;
  return Json(answer);
}

// Sets (a path handle, as `pick_folder` answers it) or clears (null) the recordings folder
// alone, under the store's lock, so the page never handles the rest of the record (the
// Notion token among it) and a webhook delivery logged meanwhile is kept. The folder must
// be an absolute path; white space around it is dropped, as the recorder drops it. It is
// stored as its handle (settings.h), which is also the answer.
Answer set_recordings_dir(const Args& args) {
  args.value("path");  // the key is required; null means the default folder
  std::optional<std::string> given = args.opt_text("path");
  std::optional<std::string> dir;
  if (given) {
    const std::string path = path_from_handle(trim_unicode_whitespace(*given));
    std::string_view trimmed = trim_unicode_whitespace(path);
    if (trimmed.find('\0') != std::string_view::npos)
      throw ArgError{"path", "invalid value: the path holds a NUL byte"};
    if (trimmed.empty())
      throw ArgError{"path", "invalid value: an empty path, expected an absolute folder path"};
    if (trimmed.front() != '/')
      throw ArgError{"path", "invalid value: a relative path, expected an absolute folder path"};
    dir = path_handle(trimmed);
  }
  auto saved = modify_settings([&](Settings& s) { s.recordings_dir = dir; });
  if (!saved) return err(saved.error());
  return saved->recordings_dir ? Json(*saved->recordings_dir) : Json(nullptr);
}

}  // namespace
}  // namespace commands

void register_settings_commands(CommandTable& table) {
  using namespace commands;
  table.add_sync("get_settings", get_settings);
  table.add_sync("set_settings", set_settings);
  table.add_sync("set_recordings_dir", set_recordings_dir);
}

}  // namespace tallow
