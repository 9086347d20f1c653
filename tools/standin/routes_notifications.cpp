// Notifications the service's staff post to the account, with read marks kept here, so
// every device agrees.
//
//   GET  /api/v1/me/notifications            {"notifications": [...] newest first, "unread": n}
//   POST /api/v1/me/notifications/{id}/read  {"ok": true}; 404 for an unknown id
//   POST /api/v1/me/notifications/read-all   {"ok": true, "marked": n}
//   All three answer 401 without a valid bearer token.
//
//   POST /_control/notifications {"reset": true, "add_unread": n, "fail": "list" | "read" | null}
//     reset puts the seven seeded notifications back (three unread); add_unread posts n
//     more unread ones (at most 50), the first of them with a title that tries to be
//     markup; fail makes the list or the read marks (both kinds) answer 503 until cleared.
//   GET /_control/notifications  the notifications as stored.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

// Holds a list of notifications in memory and serves it to the account, along with read marks and
// a control route for tests. Handlers obtain the state through notes(), which seeds it on first
// use, and then lock its mutex for the rest of their work. The newest-first order comes purely
// from where items are inserted, as nothing sorts them. Unread means a null read_at, and the count
// is worked out from the items each time, so there is no separate counter to keep in step.
struct NotificationsState {
  std::mutex mu;
  bool seeded = false;
  std::vector<json> items;  // newest first
  int next = 1;
  // Compared with "list" by the list handler and with "read" by both read handlers. Reseeding
  // leaves it alone, so a reset on its own does not end a simulated failure.
  std::string fail;
};

long now_seconds() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The caller must hold st.mu, as both notes() and the control handler do. The site argument is the
// origin used to build the changelog links.
void seed(NotificationsState& st, const std::string& site) {
  const long now = now_seconds();
  st.items.clear();
  // Restarting the counter makes a reset reproduce the same ids, ntf-1 for the newest seed to
  // ntf-7 for the oldest.
  st.next = 1;
  auto add = [&](const char* kind, const char* title, const std::string& body, long ago, bool read,
                 const char* cta_label, const std::string& cta_url) {
    // The ago argument is in seconds, and a read item counts as read ten minutes after it was
    // posted. With ago 259200 (three days), created_at is now - 259200 and read_at is now -
    // 258600.
    json n = {{"id", "ntf-" + std::to_string(st.next++)},
              {"kind", kind},
              {"title", title},
              {"body", body},
              {"created_at", now - ago},
              {"read_at", read ? json(now - ago + 600) : json(nullptr)}};
    // A null label leaves out both button fields, so the URL passed with it is ignored.
    if (cta_label) {
      n["cta_label"] = cta_label;
      n["cta_url"] = cta_url;
    }
    st.items.push_back(std::move(n));
  };
  // These calls must stay ordered from newest to oldest, because add appends: 25 minutes, 5 hours,
  // 30 hours, then 3, 9, 40 and 400 days. The first three are the unread ones.
  add("product", "Speaker names now carry over",
      "Rename a speaker once and **every transcript in the folder** follows.\nSee the notes: [what "
      "changed](" +
          site + "/changelog).",
      25 * 60, false, "Read the notes", site + "/changelog");
  add("billing", "Your pack credit was topped up",
      "We added **120 minutes** after a failed upload last week. No action needed.", 5 * 3600,
      false, nullptr, "");
  add("recording", "A recording needs another look",
      "“Noisy cafe interview.m4a” will be reprocessed tonight to improve the transcript.",
      30 * 3600, false, nullptr, "");
  add("product", "Chat with your transcripts",
      "Ask any transcript for a summary, a decision or what someone said.", 3 * 86400, true,
      nullptr, "");
  add("service", "Scheduled maintenance",
      "Uploads pause for about 10 minutes on Sunday at 06:00 UTC.", 9 * 86400, true, nullptr, "");
  add("product", "Folders arrived", "Group recordings into folders and share them with your team.",
      40 * 86400, true, nullptr, "");
  add("welcome", "Welcome to TallowMere",
      "Drop a file or paste a link to start. Questions? Reply in **Chat support**.", 400 * 86400,
      true, nullptr, "");
}

// The lock is dropped on return, so each caller takes st.mu again. It must not be held when
// calling this, as the mutex is not recursive.
NotificationsState& notes(StandIn& s) {
  auto& st = s.state<NotificationsState>("notifications");
  std::lock_guard<std::mutex> lk(st.mu);
  if (!st.seeded) {
    st.seeded = true;
    seed(st, s.origin());
  }
  return st;
}

// The caller must hold st.mu. Every item needs a read_at field, even if null, because indexing a
// const JSON object by a missing key is not allowed.
size_t unread(const NotificationsState& st) {
  size_t n = 0;
  for (const auto& x : st.items)
    if (x["read_at"].is_null()) ++n;
  return n;
}

// GET /api/v1/me/notifications
void list_notifications(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = notes(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.fail == "list")
    return reply_json(r, 503, {{"detail", "Notifications are unavailable right now."}});
  reply_json(r, 200, {{"notifications", st.items}, {"unread", unread(st)}});
}

// POST /api/v1/me/notifications/read-all
void read_all(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = notes(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.fail == "read") return reply_json(r, 503, {{"detail", "Try again later."}});
  size_t marked = 0;
  const long now = now_seconds();
  // Items already read keep their earlier time and are not counted, so a second call in a row
  // answers marked 0.
  for (auto& x : st.items)
    if (x["read_at"].is_null()) {
      x["read_at"] = now;
      ++marked;
    }
  reply_json(r, 200, {{"ok", true}, {"marked", marked}});
}

// POST /api/v1/me/notifications/{id}/read
void read_one(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = notes(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.fail == "read") return reply_json(r, 503, {{"detail", "Try again later."}});
  const std::string id = q.matches[1];
  for (auto& x : st.items)
    if (x["id"] == id) {
      // Marking a read item again keeps the first read time and still answers ok, so a client can
      // repeat the request.
      if (x["read_at"].is_null()) x["read_at"] = now_seconds();
      return reply_json(r, 200, {{"ok", true}});
    }
  reply_json(r, 404, {{"detail", "notification not found"}});
}

// GET /_control/notifications
void stored_notifications(StandIn& s, const httplib::Request&, httplib::Response& r) {
  // Neither a bearer token nor the fail setting is checked here, so the stored items can be
  // inspected even while the list route answers 503.
  auto& st = notes(s);
  std::lock_guard<std::mutex> lk(st.mu);
  reply_json(r, 200, {{"notifications", st.items}, {"unread", unread(st)}});
}

// Posts `n` more unread notifications, newest first; the newest tries to be markup.
void add_unread(NotificationsState& st, int n) {
  const long now = now_seconds();
  // Counts down so that the newest item is inserted last and ends up in front. With n = 3 it
  // inserts "Update 3" at now - 120, "Update 2" at now - 60, then the markup item at now; ids rise
  // in the same order. With n = 0 nothing is added.
  for (int i = n - 1; i >= 0; --i) {
    json x = {{"id", "ntf-" + std::to_string(st.next++)},
              {"kind", "product"},
              {"title", i == 0 ? "<img src=x onerror=alert(1)> **not bold** & more"
                               : "Update " + std::to_string(i + 1)},
              {"body", i == 0 ? "<script>alert(1)</script> [click](javascript:alert(1))"
                              : "A short note from the team."},
              {"created_at", now - i * 60},
              {"read_at", nullptr}};
    st.items.insert(st.items.begin(), std::move(x));
  }
}

// POST /_control/notifications
void control_notifications(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto body = parse_body(q);
  if (!body || !body->is_object())
    return reply_json(r, 422, {{"detail", "a JSON object is expected"}});
  auto& st = notes(s);
  std::lock_guard<std::mutex> lk(st.mu);
  for (const auto& [key, value] : body->items()) {
    // Only true is accepted; "reset": false falls through to the 422 branch.
    if (key == "reset" && value == true) {
      seed(st, s.origin());
    } else if (key == "add_unread" && value.is_number_integer() && value.get<int>() >= 0 &&
               value.get<int>() <= 50) {
      // The integer and range tests above run before this call, so n is between 0 and 50 here.
      add_unread(st, value.get<int>());
    } else if (key == "fail" && (value.is_null() || value == "list" || value == "read")) {
      st.fail = value.is_null() ? "" : value.get<std::string>();
    } else {
      // Reached for a known key with an unaccepted value as well as for an unknown key:
      // "add_unread": 51 ends up here.
      return reply_json(r, 422, {{"detail", "unknown control: " + key}});
    }
  }
  reply_json(r, 200, {{"notifications", st.items.size()}, {"unread", unread(st)}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/api/v1/me/notifications", serve(s, list_notifications));
  srv.Post("/api/v1/me/notifications/read-all", serve(s, read_all));
  // The pattern needs a segment between "notifications/" and "/read", so it cannot match the
  // read-all path, and the order of these two routes does not matter.
  srv.Post(R"(/api/v1/me/notifications/([^/]+)/read)", serve(s, read_one));
  srv.Get("/_control/notifications", serve(s, stored_notifications));
  srv.Post("/_control/notifications", serve(s, control_notifications));
}

// Constructed during static initialisation, which is when install is handed over under this name.
Registrar reg("notifications", &install);

}  // namespace

}  // namespace standin
