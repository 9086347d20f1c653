// The user's configuration of the automation features, and its file settings.json.
//
// Every key is optional on reading (absent keys take their defaults), keys the records do
// not know are skipped, and a known key given twice in one object is an error. Records
// that leave the store are normalised: `webhook.max_attempts` 0 becomes 3 and an absent
// `obsidian.subfolder` becomes "Transcripts".
//
// A folder (`watch.folder`, `recordings_dir`, `obsidian.vault_path`) is kept as its path's
// handle (core/path_handle.h): a path whose bytes are valid UTF-8 as itself, as every file
// written before holds it, any other as its file URI, which keeps every byte in a JSON
// text. Whoever uses the folder takes its path with `path_from_handle`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

struct WatchSettings {
  std::optional<std::string> folder;
  bool delete_after = false;
  std::optional<std::string> library_folder_id;
  bool enabled = false;
  bool operator==(const WatchSettings&) const = default;
};

struct WebhookSettings {
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;  // by name, ascending byte order
  uint32_t max_attempts = 0;                   // 0 means 3
  bool enabled = false;
  bool operator==(const WebhookSettings&) const = default;
};

struct NotionSettings {
  // Kept in the keychain, never in settings.json (the file always holds null).
  std::optional<std::string> api_token;
  std::optional<std::string> database_id;
  bool enabled = false;
  bool operator==(const NotionSettings&) const = default;
};

struct ObsidianSettings {
  std::optional<std::string> vault_path;
  std::optional<std::string> subfolder;  // absent means "Transcripts"
  bool enabled = false;
  bool operator==(const ObsidianSettings&) const = default;
};

struct WebhookLogEntry {
  int64_t at = 0;  // Unix seconds
  std::string url;
  uint16_t status = 0;  // HTTP status of a successful delivery, 0 on failure
  bool ok = false;
  std::string message;
  bool operator==(const WebhookLogEntry&) const = default;
};

struct Settings {
  WatchSettings watch;
  WebhookSettings webhook;
  NotionSettings notion;
  ObsidianSettings obsidian;
  std::vector<WebhookLogEntry> webhook_log;  // oldest first
  std::optional<std::string> local_model;    // kept and returned, read by nothing
  std::optional<std::string> recordings_dir;
  bool operator==(const Settings&) const = default;
};

// The webhook log keeps this many newest entries (the delivery trims it).
inline constexpr size_t kWebhookLogLimit = 20;

Settings normalise_settings(Settings s);
Settings default_settings();  // normalised

// From the bytes of settings.json; the error is the reader's message with its line and
// column. No byte-order mark is skipped.
Result<Settings> read_settings_json(std::string_view bytes);

// From an untyped value (the settings the page hands over); the same rules, errors without a
// place.
Result<Settings> settings_from_json(const Json& value);

// Checks what the page may not store: webhook header names and values must be sendable
// as they are (the HTTP token characters for a name; no control character but the tab,
// so no CR or LF, in a value), as the upload ticket's headers must. The error names the
// fault, never the header's value.
Status check_settings_from_page(const Settings& s);

// The file form: pretty, two-space indentation, keys in declared order, every key
// present, `notion.api_token` always null, no line break at the end.
std::string write_settings_json(const Settings& s);

// The answer form of the commands: every key, absent texts as null, the token included,
// keys of every object in ascending byte order.
SortedJson settings_to_json(const Settings& s);

}  // namespace tallow
