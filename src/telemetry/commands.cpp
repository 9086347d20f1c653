// The page commands of telemetry: consent, identities, events and error reports. All are
// synchronous; none waits for the network.
#include "telemetry/commands.h"

#include "core/command_table.h"
#include "telemetry/consent.h"
#include "telemetry/crash.h"
#include "telemetry/events.h"

namespace tallow::telemetry {

namespace handlers {

// With no consent file the answer is an object whose two fields are null; only a folder or read
// failure becomes an error.
Answer telemetry_consent_state(const Args&) {
  auto c = load_consent();
  if (!c) return err(c.error());
  return c->to_answer();
}

Answer telemetry_set_consent(const Args& a) {
  bool opted_in = a.boolean("optedIn");
  Status saved = save_consent(opted_in);
  // The decision must be on disk before the lines below run: start_crash_reporting reads the file
  // again and would otherwise act on the old one. When saving fails, nothing is tracked or
  // started.
  if (!saved) return err(saved.error());
  if (opted_in) {
    track_event("telemetry_opt_in", Json::object());
    start_crash_reporting();
  }
  return Json(nullptr);
}

Answer telemetry_anon_id(const Args&) {
  auto id = get_anon_id();
  if (!id) return err(id.error());
  return Json(*id);
}

Answer telemetry_identify(const Args& a) {
  std::string id = a.text("id");
  Json props = a.value("props");
  // Storing comes first so that the event goes out under the new id, while anon carries the
  // anonymous one to link the two; anon is empty when no anonymous id could be read or made.
  std::string anon = store_identity(id);
  track_event(kIdentifyEvent, Json{{"$anon_distinct_id", anon}, {"$set", std::move(props)}});
  telemetry_flush_task();
  return Json(nullptr);
}

Answer telemetry_clear_identity(const Args&) {
  clear_identity();
  return Json(nullptr);
}

Answer telemetry_track(const Args& a) {
  std::string event = a.text("event");
  Json props = a.value("props");
  track_event(event, props);
  return Json(nullptr);
}

Answer telemetry_flush(const Args&) {
  telemetry_flush_task();
  return Json(nullptr);
}

Answer report_error(const Args& a) {
  std::string message = a.text("message");
  std::optional<std::string> stack = a.opt_text("stack");
  std::optional<std::string> source = a.opt_text("source");
  // The qualifier is needed: inside handlers the plain name finds this handler, which takes Args.
  telemetry::report_error(message, stack, source);
  return Json(nullptr);
}

}  // namespace handlers

}  // namespace tallow::telemetry

namespace tallow {

// The page reaches a handler by the string given here, so changing a string breaks the page while
// renaming a function does not.
void register_telemetry_commands(CommandTable& table) {
  table.add_sync("telemetry_consent_state", telemetry::handlers::telemetry_consent_state);
  table.add_sync("telemetry_set_consent", telemetry::handlers::telemetry_set_consent);
  table.add_sync("telemetry_anon_id", telemetry::handlers::telemetry_anon_id);
  table.add_sync("telemetry_identify", telemetry::handlers::telemetry_identify);
  table.add_sync("telemetry_clear_identity", telemetry::handlers::telemetry_clear_identity);
  table.add_sync("telemetry_track", telemetry::handlers::telemetry_track);
  table.add_sync("telemetry_flush", telemetry::handlers::telemetry_flush);
  table.add_sync("report_error", telemetry::handlers::report_error);
}

}  // namespace tallow
