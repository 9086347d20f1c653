// The page commands over the settings store.
#include "settings/settings_store.h"
#include "shell/command_registry.h"
#include "shell/command_table.h"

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

}  // namespace
}  // namespace commands

void register_settings_commands(CommandTable& table) {
  using namespace commands;
  table.add_sync("get_settings", get_settings);
  table.add_sync("set_settings", set_settings);
}

}  // namespace tallow
