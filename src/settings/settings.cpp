#include "settings/settings.h"

#include <limits>

#include "core/strict_json.h"

namespace tallow {

using sjson::Kind;
using sjson::Reader;

Settings normalise_settings(Settings s) {
  if (s.webhook.max_attempts == 0) s.webhook.max_attempts = 3;
  if (!s.obsidian.subfolder) s.obsidian.subfolder = "Transcripts";
  return s;
}

Settings default_settings() { return normalise_settings(Settings{}); }

namespace {

void once(Reader& r, bool& seen, const std::string& key) {
  if (seen) r.duplicate_field(key);
  seen = true;
}

void begin_record(Reader& r, const char* name) {
  if (r.peek() != Kind::Object) r.invalid_type(std::string("struct ") + name);
  r.begin_object();
}

WatchSettings read_watch(Reader& r) {
  begin_record(r, "WatchSettings");
  WatchSettings w;
  bool seen[4] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "folder") {
      once(r, seen[0], key);
      w.folder = sjson::read_opt_text(r);
    } else if (key == "delete_after") {
      once(r, seen[1], key);
      w.delete_after = sjson::read_boolean(r);
    } else if (key == "library_folder_id") {
      once(r, seen[2], key);
      w.library_folder_id = sjson::read_opt_text(r);
    } else if (key == "enabled") {
      once(r, seen[3], key);
      w.enabled = sjson::read_boolean(r);
    } else {
      r.skip_value();
    }
  }
  return w;
}

std::map<std::string, std::string> read_headers(Reader& r) {
  if (r.peek() != Kind::Object) r.invalid_type("a map");
  r.begin_object();
  std::map<std::string, std::string> out;
  std::string key;
  while (r.next_key(key)) out[key] = sjson::read_text(r);  // a later name replaces
  return out;
}

WebhookSettings read_webhook(Reader& r) {
  begin_record(r, "WebhookSettings");
  WebhookSettings w;
  bool seen[4] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "url") {
      once(r, seen[0], key);
      w.url = sjson::read_opt_text(r);
    } else if (key == "headers") {
      once(r, seen[1], key);
      w.headers = read_headers(r);
    } else if (key == "max_attempts") {
      once(r, seen[2], key);
      w.max_attempts = static_cast<uint32_t>(
          sjson::read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32"));
    } else if (key == "enabled") {
      once(r, seen[3], key);
      w.enabled = sjson::read_boolean(r);
    } else {
      r.skip_value();
    }
  }
  return w;
}

NotionSettings read_notion(Reader& r) {
  begin_record(r, "NotionSettings");
  NotionSettings n;
  bool seen[3] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "api_token") {
      once(r, seen[0], key);
      n.api_token = sjson::read_opt_text(r);
    } else if (key == "database_id") {
      once(r, seen[1], key);
      n.database_id = sjson::read_opt_text(r);
    } else if (key == "enabled") {
      once(r, seen[2], key);
      n.enabled = sjson::read_boolean(r);
    } else {
      r.skip_value();
    }
  }
  return n;
}

ObsidianSettings read_obsidian(Reader& r) {
  begin_record(r, "ObsidianSettings");
  ObsidianSettings o;
  bool seen[3] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "vault_path") {
      once(r, seen[0], key);
      o.vault_path = sjson::read_opt_text(r);
    } else if (key == "subfolder") {
      once(r, seen[1], key);
      o.subfolder = sjson::read_opt_text(r);
    } else if (key == "enabled") {
      once(r, seen[2], key);
      o.enabled = sjson::read_boolean(r);
    } else {
      r.skip_value();
    }
  }
  return o;
}

WebhookLogEntry read_log_entry(Reader& r) {
  begin_record(r, "WebhookLogEntry");
  WebhookLogEntry e;
  bool seen[5] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "at") {
      once(r, seen[0], key);
      e.at = sjson::read_i64(r);
    } else if (key == "url") {
      once(r, seen[1], key);
      e.url = sjson::read_text(r);
    } else if (key == "status") {
      once(r, seen[2], key);
      e.status = static_cast<uint16_t>(sjson::read_unsigned(r, 65535, "u16"));
    } else if (key == "ok") {
      once(r, seen[3], key);
      e.ok = sjson::read_boolean(r);
    } else if (key == "message") {
      once(r, seen[4], key);
      e.message = sjson::read_text(r);
    } else {
      r.skip_value();
    }
  }
  return e;
}

std::vector<WebhookLogEntry> read_log(Reader& r) {
  if (r.peek() != Kind::Array) r.invalid_type("a sequence");
  r.begin_array();
  std::vector<WebhookLogEntry> out;
  while (r.next_element()) out.push_back(read_log_entry(r));
  return out;
}

Settings read_settings(Reader& r) {
  begin_record(r, "Settings");
  Settings s;
  bool seen[7] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "watch") {
      once(r, seen[0], key);
      s.watch = read_watch(r);
    } else if (key == "webhook") {
      once(r, seen[1], key);
      s.webhook = read_webhook(r);
    } else if (key == "notion") {
      once(r, seen[2], key);
      s.notion = read_notion(r);
    } else if (key == "obsidian") {
      once(r, seen[3], key);
      s.obsidian = read_obsidian(r);
    } else if (key == "webhook_log") {
      once(r, seen[4], key);
      s.webhook_log = read_log(r);
    } else if (key == "local_model") {
      once(r, seen[5], key);
      s.local_model = sjson::read_opt_text(r);
    } else if (key == "recordings_dir") {
      once(r, seen[6], key);
      s.recordings_dir = sjson::read_opt_text(r);
    } else {
      r.skip_value();
    }
  }
  r.finish();
  return s;
}

Result<Settings> read_from(std::string_view text, bool with_positions) {
  try {
    Reader r(text, with_positions);
    return read_settings(r);
  } catch (const sjson::ReadFailure& f) {
    return err(f.error().text());
  }
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Settings> read_settings_json(std::string_view bytes) { return read_from(bytes, true); }

Result<Settings> settings_from_json(const Json& value) {
  // The value is written out and read back by the same rules as the file; it came parsed,
  // so it holds no key twice, and its errors carry no place.
  return read_from(to_compact(value), false);
}

std::string write_settings_json(const Settings& s) {
  Json doc = Json::object();
  doc["watch"] = Json::object();
  doc["watch"]["folder"] = opt(s.watch.folder);
  doc["watch"]["delete_after"] = s.watch.delete_after;
  doc["watch"]["library_folder_id"] = opt(s.watch.library_folder_id);
  doc["watch"]["enabled"] = s.watch.enabled;
  Json headers = Json::object();
  for (const auto& [k, v] : s.webhook.headers) headers[k] = v;
  doc["webhook"] = Json::object();
  doc["webhook"]["url"] = opt(s.webhook.url);
  doc["webhook"]["headers"] = std::move(headers);
  doc["webhook"]["max_attempts"] = s.webhook.max_attempts;
  doc["webhook"]["enabled"] = s.webhook.enabled;
  doc["notion"] = Json::object();
  doc["notion"]["api_token"] = nullptr;  // the token lives in the keychain
  doc["notion"]["database_id"] = opt(s.notion.database_id);
  doc["notion"]["enabled"] = s.notion.enabled;
  doc["obsidian"] = Json::object();
  doc["obsidian"]["vault_path"] = opt(s.obsidian.vault_path);
  doc["obsidian"]["subfolder"] = opt(s.obsidian.subfolder);
  doc["obsidian"]["enabled"] = s.obsidian.enabled;
  Json log = Json::array();
  for (const auto& e : s.webhook_log) {
    Json entry = Json::object();
    entry["at"] = e.at;
    entry["url"] = e.url;
    entry["status"] = e.status;
    entry["ok"] = e.ok;
    entry["message"] = e.message;
    log.push_back(std::move(entry));
  }
  doc["webhook_log"] = std::move(log);
  doc["local_model"] = opt(s.local_model);
  doc["recordings_dir"] = opt(s.recordings_dir);
  return to_pretty(doc);
}

SortedJson settings_to_json(const Settings& s) {
  auto o = [](const std::optional<std::string>& v) {
    return v ? SortedJson(*v) : SortedJson(nullptr);
  };
  SortedJson j = SortedJson::object();
  j["watch"] = {{"folder", o(s.watch.folder)},
                {"delete_after", s.watch.delete_after},
                {"library_folder_id", o(s.watch.library_folder_id)},
                {"enabled", s.watch.enabled}};
  SortedJson headers = SortedJson::object();
  for (const auto& [k, v] : s.webhook.headers) headers[k] = v;
  j["webhook"] = {{"url", o(s.webhook.url)},
                  {"headers", headers},
                  {"max_attempts", s.webhook.max_attempts},
                  {"enabled", s.webhook.enabled}};
  j["notion"] = {{"api_token", o(s.notion.api_token)},
                 {"database_id", o(s.notion.database_id)},
                 {"enabled", s.notion.enabled}};
  j["obsidian"] = {{"vault_path", o(s.obsidian.vault_path)},
                   {"subfolder", o(s.obsidian.subfolder)},
                   {"enabled", s.obsidian.enabled}};
  SortedJson log = SortedJson::array();
  for (const auto& e : s.webhook_log)
    log.push_back({{"at", e.at}, {"url", e.url}, {"status", e.status}, {"ok", e.ok}, {"message", e.message}});
  j["webhook_log"] = log;
  j["local_model"] = o(s.local_model);
  j["recordings_dir"] = o(s.recordings_dir);
  return j;
}

}  // namespace tallow
