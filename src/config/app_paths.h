// Where the application keeps its files, as far as no setting decides it (the recordings
// folder the settings name: `resolve_recordings_dir` in settings/settings_store.h).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tallow {

// The bundle identifier, which names the application data folder and the keychain
// service.
inline constexpr const char* kBundleId = "com.brastane.tallowmere";

// The file of the running program (/proc/self/exe); fails with the system's error text.
Result<std::filesystem::path> running_program();

// The home folder: $HOME when set and not empty, else the user database's home of the
// current user when not empty; empty when there is none.
std::string home_dir();

// The application data folder, without creating it:
// $XDG_DATA_HOME/com.brastane.tallowmere when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/com.brastane.tallowmere. Fails with "no home folder" when neither
// gives a folder. settings.json, telemetry_consent.json, anon_id, distinct_id and the
// folders transcripts and audio live here.
Result<std::filesystem::path> app_data_dir();

// The same, creating the folder and its missing parents (mode 0777 before the umask).
// Failures: "no home folder", or "mkdir {path}: {os error}".
Result<std::filesystem::path> ensure_app_data_dir();

// The default recordings folder, neither created nor checked: $TMPDIR/tallowmere-recordings
// when TMPDIR is set and not empty, else /tmp/tallowmere-recordings-{uid}, a folder of the
// user's own in the shared temporary folder. The recorder keeps it private (mode 0700,
// owned by the user, not a link).
std::filesystem::path default_recordings_dir();

}  // namespace tallow
