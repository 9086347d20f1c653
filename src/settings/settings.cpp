/*
 * Converts the settings between their structs and JSON, in both directions. Reading goes down from
 * the outer record through one function per nested record, each with a table that ties a key to
 * the code filling its field; a failure anywhere below is thrown and becomes an error result at a
 * single point. Writing has two forms, one for the file, which leaves the token out, and one for
 * answers, which includes it. Defaults that depend on a stored value are filled in by a separate
 * normalising step, which neither reading nor writing runs by itself.
 */
#include "settings/settings.h"

#include <limits>

#include "core/http_headers.h"
#include "core/record_reader.h"
#include "core/strict_json.h"

namespace tallow {

using sjson::Field;
using sjson::Kind;
using sjson::Reader;

// Running this twice changes nothing more. Only an absent subfolder is replaced: an empty text
// stays empty, and a max_attempts of 1 stays 1.
Settings normalise_settings(Settings s) {
  if (s.webhook.max_attempts == 0) s.webhook.max_attempts = 3;
  if (!s.obsidian.subfolder) s.obsidian.subfolder = "Transcripts";
  return s;
}

Settings default_settings() {
  return normalise_settings(Settings{});
}

namespace {

// The kind is checked before the object is opened, so that a wrong value is reported with the
// record that was expected, for example "struct WatchSettings".
void begin_record(Reader& r, const char* name) {
  if (r.peek() != Kind::Object) r.invalid_type(std::string("struct ") + name);
  r.begin_object();
}

// The record starts from the defaults of its struct and the table entries overwrite single fields,
// so a key that is absent leaves its default in place. The table is static and its lambdas capture
// nothing, so all calls share it. The other record readers work the same way.
WatchSettings read_watch(Reader& r) {
  static const Field<WatchSettings> fields[] = {
      {"folder", [](Reader& r, WatchSettings& w) { w.folder = sjson::read_opt_text(r); }},
      {"delete_after",
       [](Reader& r, WatchSettings& w) { w.delete_after = sjson::read_boolean(r); }},
      {"library_folder_id",
       [](Reader& r, WatchSettings& w) { w.library_folder_id = sjson::read_opt_text(r); }},
      {"enabled", [](Reader& r, WatchSettings& w) { w.enabled = sjson::read_boolean(r); }},
  };
  begin_record(r, "WatchSettings");
  WatchSettings w;
  sjson::read_fields(r, w, fields);
  return w;
}

// Header names are free text and not a fixed set of keys, so this loops over the keys itself
// instead of using a field table. A repeated name is therefore no error here: {"A":"1","A":"2"}
// gives A the value "2".
std::map<std::string, std::string> read_headers(Reader& r) {
  if (r.peek() != Kind::Object) r.invalid_type("a map");
  r.begin_object();
  std::map<std::string, std::string> out;
  std::string key;
  while (r.next_key(key)) out[key] = sjson::read_text(r);  // a later name replaces
  return out;
}

WebhookSettings read_webhook(Reader& r) {
  static const Field<WebhookSettings> fields[] = {
      {"url", [](Reader& r, WebhookSettings& w) { w.url = sjson::read_opt_text(r); }},
      {"headers", [](Reader& r, WebhookSettings& w) { w.headers = read_headers(r); }},
      {"max_attempts",
       [](Reader& r, WebhookSettings& w) {
         // The limit handed to the reader is the largest uint32_t, matching the field, so the cast
         // does not cut off a number that was accepted.
         w.max_attempts = static_cast<uint32_t>(
             sjson::read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32"));
       }},
      {"enabled", [](Reader& r, WebhookSettings& w) { w.enabled = sjson::read_boolean(r); }},
  };
  begin_record(r, "WebhookSettings");
  WebhookSettings w;
  sjson::read_fields(r, w, fields);
  return w;
}

NotionSettings read_notion(Reader& r) {
  static const Field<NotionSettings> fields[] = {
      {"api_token", [](Reader& r, NotionSettings& n) { n.api_token = sjson::read_opt_text(r); }},
      {"database_id",
       [](Reader& r, NotionSettings& n) { n.database_id = sjson::read_opt_text(r); }},
      {"enabled", [](Reader& r, NotionSettings& n) { n.enabled = sjson::read_boolean(r); }},
  };
  begin_record(r, "NotionSettings");
  NotionSettings n;
  sjson::read_fields(r, n, fields);
  return n;
}

ObsidianSettings read_obsidian(Reader& r) {
  static const Field<ObsidianSettings> fields[] = {
      {"vault_path",
       [](Reader& r, ObsidianSettings& o) { o.vault_path = sjson::read_opt_text(r); }},
      {"subfolder", [](Reader& r, ObsidianSettings& o) { o.subfolder = sjson::read_opt_text(r); }},
      {"enabled", [](Reader& r, ObsidianSettings& o) { o.enabled = sjson::read_boolean(r); }},
  };
  begin_record(r, "ObsidianSettings");
  ObsidianSettings o;
  sjson::read_fields(r, o, fields);
  return o;
}

WebhookLogEntry read_log_entry(Reader& r) {
  static const Field<WebhookLogEntry> fields[] = {
      {"at", [](Reader& r, WebhookLogEntry& e) { e.at = sjson::read_i64(r); }},
      {"url", [](Reader& r, WebhookLogEntry& e) { e.url = sjson::read_text(r); }},
      {"status",
       [](Reader& r, WebhookLogEntry& e) {
         // 65535 is the largest uint16_t, so the limit and the cast must change together if the
         // field's type does.
         e.status = static_cast<uint16_t>(sjson::read_unsigned(r, 65535, "u16"));
       }},
      {"ok", [](Reader& r, WebhookLogEntry& e) { e.ok = sjson::read_boolean(r); }},
      {"message", [](Reader& r, WebhookLogEntry& e) { e.message = sjson::read_text(r); }},
  };
  begin_record(r, "WebhookLogEntry");
  WebhookLogEntry e;
  sjson::read_fields(r, e, fields);
  return e;
}

// Entries keep the order of the array, which the rest of the code takes as oldest first. The
// length is not limited here; a longer log is read whole.
std::vector<WebhookLogEntry> read_log(Reader& r) {
  if (r.peek() != Kind::Array) r.invalid_type("a sequence");
  r.begin_array();
  std::vector<WebhookLogEntry> out;
  while (r.next_element()) out.push_back(read_log_entry(r));
  return out;
}

// Reads the outermost record. finish() is called here and not in the nested readers, because they
// return while the enclosing object is still being read.
Settings read_settings(Reader& r) {
  static const Field<Settings> fields[] = {
      {"watch", [](Reader& r, Settings& s) { s.watch = read_watch(r); }},
      {"webhook", [](Reader& r, Settings& s) { s.webhook = read_webhook(r); }},
      {"notion", [](Reader& r, Settings& s) { s.notion = read_notion(r); }},
      {"obsidian", [](Reader& r, Settings& s) { s.obsidian = read_obsidian(r); }},
      {"webhook_log", [](Reader& r, Settings& s) { s.webhook_log = read_log(r); }},
      {"local_model", [](Reader& r, Settings& s) { s.local_model = sjson::read_opt_text(r); }},
      {"recordings_dir",
       [](Reader& r, Settings& s) { s.recordings_dir = sjson::read_opt_text(r); }},
  };
  begin_record(r, "Settings");
  Settings s;
  sjson::read_fields(r, s, fields);
  r.finish();
  return s;
}

// Turns a thrown ReadFailure into an error result, which is why the readers above have no error
// paths of their own. Other exceptions pass through. `text` must stay alive until this returns, as
// the reader works on it.
Result<Settings> read_from(std::string_view text, bool with_positions) {
  try {
    Reader r(text, with_positions);
    return read_settings(r);
  } catch (const sjson::ReadFailure& f) {
    return err(f.error().text());
  }
}

// Gives null for an absent text, so its key is still written. An empty text stays an empty text
// and is not turned into null.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The record comes back as the text gives it, not normalised: a max_attempts of 0 is still 0 until
// the store handles it.
Result<Settings> read_settings_json(std::string_view bytes) {
  return read_from(bytes, true);
}

Result<Settings> settings_from_json(const Json& value) {
  // The value is written out and read back by the same rules as the file; it came parsed,
  // so it holds no key twice, and its errors carry no place.
  return read_from(to_compact(value), false);
}

// Stops at the first bad pair. Nothing but the headers is checked, so an accepted record may still
// hold, for example, a relative recordings folder.
Status check_settings_from_page(const Settings& s) {
  for (const auto& [name, value] : s.webhook.headers) {
    if (!valid_header_name(name)) return err("invalid HTTP header name in webhook headers");
    if (!valid_header_value(value)) return err("invalid HTTP header value in webhook headers");
  }
  return {};
}

// The order of the assignments is the order of the keys in the file. A new field needs a line
// here, an entry in its reader's table and a line in settings_to_json; without the line here its
// value is lost at the next save and restart.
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
  // Written as null even when the record holds a token, so the caller must have put the token in
  // the keychain before it relies on this text.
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

// Unlike the file form, this carries the real token, so the result is meant for an answer and must
// not be written to settings.json.
SortedJson settings_to_json(const Settings& s) {
  // Does the work of opt() for SortedJson, which is a separate type from the Json used for the
  // file.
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
  // The log goes out in stored order, oldest first; only the keys inside each entry are sorted.
  for (const auto& e : s.webhook_log)
    log.push_back(
        {{"at", e.at}, {"url", e.url}, {"status", e.status}, {"ok", e.ok}, {"message", e.message}});
  j["webhook_log"] = log;
  j["local_model"] = o(s.local_model);
  j["recordings_dir"] = o(s.recordings_dir);
  return j;
}

}  // namespace tallow
