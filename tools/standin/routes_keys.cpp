// The account's API keys and its usage figures. All need a valid bearer token. A key's
// secret is answered once, at creation or rotation, and never kept by the stand-in.
//
//   GET    /api/v1/keys                {"keys": [{id, name, created_at, last_used_at,
//                                      is_active}], "active": n, "max_active": 10}
//   POST   /api/v1/keys {"name"}       {"key", "id", "name"}; with the "create" variant
//                                      access_required or deposit_required a 402 whose
//                                      detail carries API_ACCESS_REQUIRED / DEPOSIT_REQUIRED
//   POST   /api/v1/keys/{id}/rotate    {"key", "id" (the replacement), "old_key_active_until"}
//   DELETE /api/v1/keys/{id}           {"ok": true} (the key is kept as revoked); 404 unknown
//   GET    /api/v1/usage               {"scope": "account", "today_minutes", ...}
//
//   POST /_control/keys {"create": V, "list": V, "usage": V}   (each optional)
//     create  ok | access_required | deposit_required | error (503)
//     list    ok | error (503)
//     usage   account | key (a usage answer of another scope) | error (503)
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

// Keeps an in-memory list of API keys and answers the key and usage routes from it, in variants a
// control route can switch. Each account handler checks the bearer token first, then fetches the
// shared state through keys(), which seeds it on first use, and only then locks the mutex. The
// control handler rewrites the three variant strings under that same lock, and the other handlers
// read them to choose between a normal answer and a refusal. Entries are appended or flagged
// inactive but never erased, so ids stay findable after revocation.
struct KeysState {
  std::mutex mu;
  std::vector<json> keys;
  // Starts above the seeded ids 4001 and 4002, so generated ids cannot collide with them. The
  // first created or rotated key gets "4100".
  long next_id = 4100;
  std::string create = "ok";
  std::string list = "ok";
  std::string usage = "account";
  bool seeded = false;
};

long now_s() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The prefix has 8 characters and 40 hex digits follow, so a secret is 48 characters long.
std::string secret() {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string out = "tm_live_";
  for (int i = 0; i < 40; ++i) out.push_back(hex[rd() % 16]);
  return out;
}

KeysState& keys(StandIn& s) {
  auto& st = s.state<KeysState>("keys");
  std::lock_guard<std::mutex> lk(st.mu);
  if (!st.seeded) {
    st.seeded = true;
    // Ages are relative to the first access. The two seeds cover both cases a client has to show:
    // an active key used two hours ago, and an inactive one whose last_used_at is null.
    st.keys.push_back({{"id", "4001"},
                       {"name", "production"},
                       {"created_at", now_s() - 60 * 86400},
                       {"last_used_at", now_s() - 2 * 3600},
                       {"is_active", true}});
    st.keys.push_back({{"id", "4002"},
                       {"name", "old laptop"},
                       {"created_at", now_s() - 200 * 86400},
                       {"last_used_at", nullptr},
                       {"is_active", false}});
  }
  return st;
}

// The caller must hold st.mu. The pointer goes into the vector, so a later push_back may
// invalidate it. Inactive keys are found too; callers that care must test is_active.
json* find_key(KeysState& st, const std::string& id) {
  for (auto& k : st.keys)
    if (k["id"] == id) return &k;
  return nullptr;
}

void list(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.list == "error") {
    reply_json(r, 503, {{"detail", "Keys are unavailable right now."}});
    return;
  }
  // Inactive keys stay in the answered list but are not counted: straight after seeding, two keys
  // are listed and active is 1.
  long active = std::count_if(st.keys.begin(), st.keys.end(),
                              [](const json& k) { return k["is_active"] == true; });
  reply_json(r, 200, {{"keys", st.keys}, {"active", active}, {"max_active", 10}});
}

void create(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto body = parse_body(q);
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.create == "access_required" || st.create == "deposit_required") {
    std::string code = st.create == "access_required" ? "API_ACCESS_REQUIRED" : "DEPOSIT_REQUIRED";
    // Here detail is an object with a code and a message, while the 503 answers carry a plain
    // string, so a client has to handle both shapes.
    reply_json(r, 402,
               {{"detail", {{"code", code}, {"message", "API access needs a deposit first."}}}});
    return;
  }
  if (st.create == "error") {
    reply_json(r, 503, {{"detail", "Keys are unavailable right now."}});
    return;
  }
  // A missing or unparsable body, a body that is not an object, and a name that is absent or not a
  // string all fall back to "default". The is_object test must come first, because indexing
  // another JSON type by a string key throws.
  std::string name = body && body->is_object() && (*body)["name"].is_string()
                         ? (*body)["name"].get<std::string>()
                         : "default";
  std::string id = std::to_string(st.next_id++);
  st.keys.push_back({{"id", id},
                     {"name", name},
                     {"created_at", now_s()},
                     {"last_used_at", nullptr},
                     {"is_active", true}});
  reply_json(r, 200, {{"key", secret()}, {"id", id}, {"name", name}});
}

// Adds a new entry under the same name and leaves the old one as it was. Rotating 4001 right after
// seeding therefore gives 4100, with both keys listed as active.
void rotate(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  json* old = find_key(st, q.matches[1]);
  // An inactive key is refused just like an unknown id. The null test has to stay first, since the
  // second operand dereferences the pointer.
  if (!old || (*old)["is_active"] != true) {
    reply_json(r, 404, {{"detail", "No such active key."}});
    return;
  }
  // Copied out before the push_back below, which may reallocate the vector and leave old dangling.
  std::string name = (*old)["name"].is_string() ? (*old)["name"].get<std::string>() : "";
  long until = now_s() + 24 * 3600;
  std::string id = std::to_string(st.next_id++);
  st.keys.push_back({{"id", id},
                     {"name", name},
                     {"created_at", now_s()},
                     {"last_used_at", nullptr},
                     {"is_active", true}});
  reply_json(r, 200, {{"key", secret()}, {"id", id}, {"old_key_active_until", until}});
}

void revoke(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  // Inactive keys are found as well, so deleting the same key twice answers ok both times.
  json* k = find_key(st, q.matches[1]);
  if (!k) {
    reply_json(r, 404, {{"detail", "No such key."}});
    return;
  }
  (*k)["is_active"] = false;
  reply_json(r, 200, {{"ok", true}});
}

void usage(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.usage == "error") {
    reply_json(r, 503, {{"detail", "Usage is unavailable right now."}});
  } else if (st.usage == "key") {
    // This answer has only two fields, so the monthly, job and queue figures are absent as well as
    // the scope being different.
    reply_json(r, 200, {{"scope", "key"}, {"today_minutes", 1}});
  } else {
    reply_json(r, 200,
               {{"scope", "account"},
                {"today_minutes", 90},
                {"this_month_minutes", 1234.4},
                {"total_jobs", 1873},
                {"queue_depth", 2},
                {"avg_processing_time_seconds", 41.6}});
  }
}

void control(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  // These lists must stay in step with the strings the handlers compare against; a value added
  // here without a matching branch would act like the default.
  const json allowed = {{"create", {"ok", "access_required", "deposit_required", "error"}},
                        {"list", {"ok", "error"}},
                        {"usage", {"account", "key", "error"}}};
  auto body = parse_variants(q, r, allowed);
  if (!body) return;
  auto& st = keys(s);
  std::lock_guard<std::mutex> lk(st.mu);
  // All three are taken under one lock, so no other handler sees a half-applied change.
  take_variant(*body, "create", st.create);
  take_variant(*body, "list", st.list);
  take_variant(*body, "usage", st.usage);
  reply_json(r, 200, {{"create", st.create}, {"list", st.list}, {"usage", st.usage}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/api/v1/keys", [&s](const httplib::Request& q, httplib::Response& r) { list(s, q, r); });
  srv.Post("/api/v1/keys",
           [&s](const httplib::Request& q, httplib::Response& r) { create(s, q, r); });
  // The digits captured here are what the handler reads as q.matches[1]; an id with other
  // characters does not match the route at all.
  srv.Post(R"(/api/v1/keys/(\d+)/rotate)",
           [&s](const httplib::Request& q, httplib::Response& r) { rotate(s, q, r); });
  srv.Delete(R"(/api/v1/keys/(\d+))",
             [&s](const httplib::Request& q, httplib::Response& r) { revoke(s, q, r); });
  srv.Get("/api/v1/usage",
          [&s](const httplib::Request& q, httplib::Response& r) { usage(s, q, r); });
  srv.Post("/_control/keys",
           [&s](const httplib::Request& q, httplib::Response& r) { control(s, q, r); });
}

Registrar reg("keys", &install);

}  // namespace

}  // namespace standin
