// The settings store: one cached `Settings` record, settings.json in the application
// data folder, and the Notion token in the keychain.
//
// Reads after the first are copies of the cache. Saves write the file atomically (0600),
// then replace the cache. One save lock is held across every save and every
// load-change-save (`modify_settings`), so two writers never interleave and a change is
// never undone by a writer that loaded before it. The cache lock is never held across
// file or keychain work.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/settings.h"

namespace tallow {

// The keychain account of the Notion token item (service: the bundle identifier).
inline constexpr const char* kNotionTokenAccount = "notion-api-token";

struct SettingsError {
  enum class Kind { Io, Json, NoConfigDir, Keychain } kind;
  std::string detail;  // the cause; empty for NoConfigDir
};

// "io: {}", "json: {}", "config dir not available", "keychain: {}".
std::string settings_error_message(const SettingsError& e);

// <application data folder>/settings.json; fails with NoConfigDir's text.
Result<std::filesystem::path> settings_path();

// A copy of the current record (normalised). Errors are `settings_error_message` texts.
// Only a missing settings.json (or an empty one) means the defaults; every other
// failure to read it is "io: {}".
Result<Settings> load_settings();

// Stores the normalised record in the keychain (token), settings.json and the cache. On
// failure the cache keeps its previous record. Errors are `settings_error_message` texts.
Status save_settings(const Settings& s);

// Load, change, save under the save lock; answers the record saved. `change` must not
// call back into the store. Used by the webhook delivery to append to its log.
Result<Settings> modify_settings(const std::function<void(Settings&)>& change);

// Saves a whole record that came from the page, keeping the stored `webhook_log` (the page
// has no control for it, and a delivery may have appended to it since the page read it),
// under the save lock. When the stored record cannot be read, the given log is kept, so a
// damaged settings.json can still be replaced.
Status save_settings_keeping_log(const Settings& s);

// The folder new recordings go to: the path of the settings' `recordings_dir` (a handle,
// settings.h) trimmed of white space at both ends when that leaves text, else
// `default_recordings_dir` (config/app_paths.h; also when the settings cannot be loaded). Neither
// creates nor checks the folder.
std::filesystem::path resolve_recordings_dir();

// Restarts the folder watcher from the stored settings (installed by the watcher; the
// default does nothing and succeeds). After a save from the page, its error text becomes
// the answer's `watch_warning`.
using WatcherRestartHook = std::function<Status()>;
void set_watcher_restart_hook(WatcherRestartHook hook);

// Runs the installed hook; answers its error text, nothing when it succeeded or none is
// installed.
std::optional<std::string> restart_watcher();

// Tests only: forgets the cached record, as a fresh start would.
void reset_settings_cache_for_tests();

}  // namespace tallow
