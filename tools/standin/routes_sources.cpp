// Where the user imports from: the Google Drive connections the service keeps, and the
// state of the OBS recorder script. All need a valid bearer token.
//
//   GET    /api/v1/connectors/drive           {"connectors": [{id, email, nickname,
//                                             created_at, last_used_at}]}
//   POST   /api/v1/connectors/drive/start     {"authorize_url":
//   "{origin}/oauth/drive/consent?state=N"} DELETE /api/v1/connectors/drive/{id}      {"ok": true};
//   404 when unknown GET    /api/v1/transcribe/obs/me          {"connected", "recordings",
//   "last_recording_at"} GET    /oauth/drive/consent?state=N       plays Google's consent: the
//   connection of that
//                                             start appears in the list (a small HTML page)
//
//   POST /_control/sources {"drive": V, "obs": V, "start": V}   (each optional)
//     drive  default | empty | error (the list answers 503) | unauthorized (401, no body)
//     obs    default (connected, 3 recordings) | none (not connected) | error (503)
//     start  default | no_url (200 without authorize_url) | error (502 with a detail)
//     "empty" also forgets every connection.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

// Answers import-source requests from one shared SourcesState: a control call stores a variant for
// each area, and later requests choose their reply by it. A signed-in handler passes
// require_bearer, fetches the state through sources() and then locks mu. start() only hands out a
// link; consent() adds the connection, which list() and disconnect() then see. sources() locks and
// releases the same non-recursive mutex, so handlers must call it before taking their own lock.
struct SourcesState {
  std::mutex mu;
  std::vector<json> connectors;
  int next_id = 100;
  int next_state = 1;
  std::string drive = "default";
  std::string obs = "default";
  std::string start = "default";
  bool seeded = false;
};

long now_s() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The flag is tested and set under mu, so simultaneous first requests add the seeded connection
// once. Seeding depends on the flag and not on an empty list: once disconnected or cleared, that
// entry stays gone.
SourcesState& sources(StandIn& s) {
  auto& st = s.state<SourcesState>("sources");
  std::lock_guard<std::mutex> lk(st.mu);
  if (!st.seeded) {
    st.seeded = true;
    // Both times are in seconds and count back from the first use of the state: created 40 days
    // (3456000 s) ago, last used 3 days (259200 s) ago.
    st.connectors.push_back({{"id", "drv_1"},
                             {"email", "demo.drive@example.test"},
                             {"nickname", "my-drive"},
                             {"created_at", now_s() - 40 * 86400},
                             {"last_used_at", now_s() - 3 * 86400}});
  }
  return st;
}

void list(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = sources(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.drive == "error") {
    reply_json(r, 503, {{"detail", "Drive connections are unavailable right now."}});
  } else if (st.drive == "unauthorized") {
    // The bearer check has already passed here, so the caller gets a 401 despite a valid token.
    r.status = 401;
  } else {
    // Both "default" and "empty" end here. control() has already cleared the list for "empty", so
    // a connection added afterwards is shown even while that variant is still set.
    reply_json(r, 200, {{"connectors", st.connectors}});
  }
}

void start(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = sources(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.start == "error") {
    reply_json(r, 502, {{"detail", "Google could not be reached."}});
  } else if (st.start == "no_url") {
    reply_json(r, 200, {{"ok", true}});
  } else {
    // The number is read and advanced under mu, so no two links share one: the first ends in
    // state=1, the next in state=2. No connection is recorded yet.
    reply_json(r, 200,
               {{"authorize_url",
                 s.origin() + "/oauth/drive/consent?state=" + std::to_string(st.next_state++)}});
  }
}

// There is no bearer check, and the request is not passed in, so the state number is not compared
// with those handed out: each call adds one connection.
void consent(StandIn& s, httplib::Response& r) {
  auto& st = sources(s);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    int id = st.next_id++;
    st.connectors.push_back({{"id", "drv_" + std::to_string(id)},
                             {"email", "new.drive" + std::to_string(id) + "@example.test"},
                             {"nickname", "my-drive"},
                             {"created_at", now_s()},
                             {"last_used_at", nullptr}});
  }
  r.set_content("<!doctype html><title>Connected</title><p>Google Drive connected (stand-in).</p>",
                "text/html; charset=utf-8");
}

void disconnect(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = sources(s);
  std::lock_guard<std::mutex> lk(st.mu);
  std::string id = q.matches[1];
  for (auto it = st.connectors.begin(); it != st.connectors.end(); ++it) {
    if ((*it)["id"] == id) {
      // Erasing invalidates the iterator, so the handler has to return before the loop could
      // advance it.
      st.connectors.erase(it);
      reply_json(r, 200, {{"ok", true}});
      return;
    }
  }
  reply_json(r, 404, {{"detail", "No such connection."}});
}

void obs(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = sources(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.obs == "error") {
    // Here detail is an object holding an error text, while list() and start() send detail as
    // plain text, so a client meets both forms.
    reply_json(r, 503, {{"detail", {{"error", "The OBS status is unavailable right now."}}}});
  } else if (st.obs == "none") {
    reply_json(r, 200, {{"connected", false}, {"recordings", 0}, {"last_recording_at", nullptr}});
  } else {
    reply_json(r, 200,
               {{"connected", true}, {"recordings", 3}, {"last_recording_at", now_s() - 7200}});
  }
}

void control(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  const json allowed = {{"drive", {"default", "empty", "error", "unauthorized"}},
                        {"obs", {"default", "none", "error"}},
                        {"start", {"default", "no_url", "error"}}};
  auto body = parse_variants(q, r, allowed);
  if (!body) return;
  auto& st = sources(s);
  std::lock_guard<std::mutex> lk(st.mu);
  take_variant(*body, "drive", st.drive);
  take_variant(*body, "obs", st.obs);
  take_variant(*body, "start", st.start);
  // This tests the stored variant and not the request body, so the list is cleared again on each
  // accepted control call made while drive is still "empty".
  if (st.drive == "empty") st.connectors.clear();
  reply_json(r, 200, {{"drive", st.drive}, {"obs", st.obs}, {"start", st.start}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/api/v1/connectors/drive",
          [&s](const httplib::Request& q, httplib::Response& r) { list(s, q, r); });
  srv.Post("/api/v1/connectors/drive/start",
           [&s](const httplib::Request& q, httplib::Response& r) { start(s, q, r); });
  // The group matches a single path segment without a slash, which disconnect() reads as
  // matches[1].
  srv.Delete(R"(/api/v1/connectors/drive/([^/]+))",
             [&s](const httplib::Request& q, httplib::Response& r) { disconnect(s, q, r); });
  srv.Get("/api/v1/transcribe/obs/me",
          [&s](const httplib::Request& q, httplib::Response& r) { obs(s, q, r); });
  srv.Get("/oauth/drive/consent",
          [&s](const httplib::Request&, httplib::Response& r) { consent(s, r); });
  srv.Post("/_control/sources",
           [&s](const httplib::Request& q, httplib::Response& r) { control(s, q, r); });
}

// Constructing this object at static initialisation hands over install, so nothing in this file
// calls it directly.
Registrar reg("sources", &install);

}  // namespace

}  // namespace standin
