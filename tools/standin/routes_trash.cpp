// The library trash: folder entries the account removed from its cloud folders.
//
//   GET    /api/v1/library/trash                              {"items": [...]}, newest first
//   POST   /api/v1/library/folders/{id}/items/{index}/restore {"ok": true}; 404 when no
//                                                             such entry is in the trash
//   DELETE /api/v1/library/trash                              {"purged": n}
//   All three answer 401 without a valid bearer token.
//
//   POST /_control/trash {"reset": true, "fail": "list" | "restore" | "empty" | null}
//     reset puts the five seeded entries back; fail makes that request answer 503 until
//     cleared with null. Answers {"items": n}.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

// Serves a list of removed entries from one shared TrashState, which a control call can refill or
// set to fail for one kind of request. Each signed-in handler checks the bearer token, gets the
// state from trash(), asks failing() about its own name and then locks mu to work on the items.
// Both helpers lock the same non-recursive mutex themselves, so they must be called before the
// handler's own lock. Nothing here sorts: the items keep the order seed() gives them.
struct TrashState {
  std::mutex mu;
  bool seeded = false;
  std::vector<json> items;
  std::string fail;
};

long now_seconds() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Replaces the whole list, so it serves the first fill as well as a reset, and restored or purged
// entries come back. It does not lock, so the caller must hold mu. The fail setting stays as it
// is.
void seed(TrashState& t) {
  const long now = now_seconds();
  // The entries differ on purpose in shape: a title, a name, only a url, a null folder_name, an
  // empty item. The second deleted_at is in milliseconds, the others in seconds: with now at
  // 1800000000 it is (1800000000 - 93600) * 1000 = 1799906400000, so comparing the raw numbers
  // would not give the order by age.
  t.items = {
      {{"item", {{"title", "Team meeting.m4a"}, {"job_id", "job-demo-1"}}},
       {"folder_id", "fld-clients"},
       {"folder_name", "Clients"},
       {"item_index", 2},
       {"deleted_at", now - 3600}},
      {{"item", {{"name", "Interview.mp3"}, {"job_id", "job-demo-2"}}},
       {"folder_id", "fld-research"},
       {"folder_name", "Research interviews"},
       {"item_index", 0},
       {"deleted_at", (now - 26 * 3600) * 1000}},
      {{"item", {{"url", "https://videos.example.invalid/watch?v=a1B2c3D4e5F"}}},
       {"folder_id", "fld-research"},
       {"folder_name", "Research interviews"},
       {"item_index", 5},
       {"deleted_at", now - 3 * 86400}},
      {{"item", {{"title", "Old sprint notes"}, {"job_id", "job-recent-3"}}},
       {"folder_id", "fld-gone"},
       {"folder_name", nullptr},
       {"item_index", 1},
       {"deleted_at", now - 9 * 86400}},
      {{"item", json::object()},
       {"folder_id", "fld-clients"},
       {"folder_name", "Clients"},
       {"item_index", 7},
       {"deleted_at", now - 20 * 86400}},
  };
}

TrashState& trash(StandIn& s) {
  auto& t = s.state<TrashState>("trash");
  std::lock_guard<std::mutex> lk(t.mu);
  // An emptied trash is not seeded again, because the flag decides and not the size of the list;
  // only a reset refills it.
  if (!t.seeded) {
    t.seeded = true;
    seed(t);
  }
  return t;
}

// One text holds the setting, so a single kind of request fails at a time. The empty text equals
// none of the names the handlers ask about, which means no failure.
bool failing(TrashState& t, const char* what) {
  std::lock_guard<std::mutex> lk(t.mu);
  return t.fail == what;
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/api/v1/library/trash", [&s](const httplib::Request& q, httplib::Response& r) {
    if (!require_bearer(s, q, r)) return;
    auto& t = trash(s);
    if (failing(t, "list"))
      return reply_json(r, 503, {{"detail", "The trash is unavailable right now."}});
    std::lock_guard<std::mutex> lk(t.mu);
    reply_json(r, 200, {{"items", t.items}});
  });
  srv.Post(R"(/api/v1/library/folders/([^/]+)/items/([^/]+)/restore)",
           [&s](const httplib::Request& q, httplib::Response& r) {
             if (!require_bearer(s, q, r)) return;
             auto& t = trash(s);
             if (failing(t, "restore"))
               return reply_json(r, 503, {{"detail", "Restoring is unavailable right now."}});
             const std::string folder = q.matches[1];
             const std::string index = q.matches[2];
             std::lock_guard<std::mutex> lk(t.mu);
             for (auto it = t.items.begin(); it != t.items.end(); ++it) {
               const json& e = *it;
               // The index is compared as text with the number's JSON form, so the path needs no
               // parsing: "5" finds the entry with 5, while "05" or "x" matches nothing and ends
               // in the 404. The const lookup of item_index requires the key to exist, so each
               // seeded entry must have it.
               if (e.value("folder_id", "") == folder && e["item_index"].dump() == index) {
                 // After this, both the iterator and the reference e are invalid, hence the
                 // immediate return. Restoring only removes the entry from the trash; no folder is
                 // changed here.
                 t.items.erase(it);
                 return reply_json(r, 200, {{"ok", true}});
               }
             }
             reply_json(r, 404, {{"detail", "That entry is no longer in the trash."}});
           });
  srv.Delete("/api/v1/library/trash", [&s](const httplib::Request& q, httplib::Response& r) {
    if (!require_bearer(s, q, r)) return;
    auto& t = trash(s);
    if (failing(t, "empty")) return reply_json(r, 503, {{"detail", "Emptying the trash failed."}});
    std::lock_guard<std::mutex> lk(t.mu);
    // The count has to be taken before the clear: a freshly seeded trash answers 5, and a second
    // call answers 0.
    const size_t n = t.items.size();
    t.items.clear();
    reply_json(r, 200, {{"purged", n}});
  });
  srv.Post("/_control/trash", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    if (!body || !body->is_object())
      return reply_json(r, 422, {{"detail", "a JSON object is expected"}});
    auto& t = trash(s);
    std::lock_guard<std::mutex> lk(t.mu);
    for (const auto& [key, value] : body->items()) {
      // Only the JSON value true resets; false or 1 falls through to the 422. An empty object runs
      // no step and just gets the current count.
      if (key == "reset" && value == true) {
        seed(t);
      } else if (key == "fail" &&
                 (value.is_null() || value == "list" || value == "restore" || value == "empty")) {
        // Null is stored as the empty text, which ends the failure set before.
        t.fail = value.is_null() ? "" : value.get<std::string>();
      } else {
        return reply_json(r, 422, {{"detail", "unknown control: " + key}});
      }
    }
    reply_json(r, 200, {{"items", t.items.size()}});
  });
}

Registrar reg("trash", &install);

}  // namespace

}  // namespace standin
