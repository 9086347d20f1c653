// The support conversation: the visitor's messages, the staff's replies and the support
// configuration. No sign-in is needed for any of it; a conversation is its session id.
//
//   POST /api/v1/support/messages {"session_id", "text", ...}
//     200 {"ok": true}; 422 without a session id or text; with the "send" variant
//     "error": 503 {"detail": "Support is unavailable right now."}
//   GET  /api/v1/support/messages?session_id=S&since=MS&...
//     200 {"ok": true, "messages": [every message of S with ts above MS, oldest first]}
//   GET  /api/v1/support/config
//     200 {"ok": true, "slack_invite_url": "https://join.slack.example.invalid/tallowmere"}
//
//   POST /_control/support
//     {"reply": {"text", "text_en", "reach", "role"}, "session_id"}   a staff message (role
//        "admin" unless given) in that conversation, or in every known one
//     {"send": "ok" | "error"}                                        the delivery variant
//   GET  /_control/support   {"sessions": {id: [messages]}, "polls": [query texts]}
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

struct SupportState {
  std::mutex mu;
  std::map<std::string, std::vector<json>> sessions;
  std::vector<std::string> polls;  // the query of every poll, as sent
  std::string send = "ok";
  long long last_ts = 0;
};

SupportState& support(StandIn& s) {
  return s.state<SupportState>("support");
}

// Milliseconds now, strictly increasing, so every message has its own time.
long long next_ts(SupportState& st) {
  using namespace std::chrono;
  long long now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  st.last_ts = now > st.last_ts ? now : st.last_ts + 1;
  return st.last_ts;
}

void post_message(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto body = parse_body(q);
  auto& st = support(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.send == "error") {
    reply_json(r, 503, {{"detail", "Support is unavailable right now."}});
    return;
  }
  if (!body || !body->is_object() || !(*body)["session_id"].is_string() ||
      !(*body)["text"].is_string() || (*body)["session_id"].get<std::string>().empty()) {
    reply_json(r, 422, {{"detail", "session_id and text are required"}});
    return;
  }
  json msg = {{"role", "user"}, {"text", (*body)["text"]}, {"ts", next_ts(st)}};
  st.sessions[(*body)["session_id"].get<std::string>()].push_back(msg);
  reply_json(r, 200, {{"ok", true}});
}

void poll(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto& st = support(s);
  std::string session = q.get_param_value("session_id");
  long long since = 0;
  try {
    since = std::stoll(q.get_param_value("since"));
  } catch (...) {
    since = 0;
  }
  std::lock_guard<std::mutex> lk(st.mu);
  auto at = q.target.find('?');
  st.polls.push_back(at == std::string::npos ? "" : q.target.substr(at + 1));
  json out = json::array();
  if (auto it = st.sessions.find(session); it != st.sessions.end())
    for (const auto& m : it->second)
      if (m.value("ts", 0LL) > since) out.push_back(m);
  reply_json(r, 200, {{"ok", true}, {"messages", out}});
}

void control(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto body = parse_body(q);
  if (!body || !body->is_object()) {
    reply_json(r, 422, {{"detail", "a JSON object is expected"}});
    return;
  }
  auto& st = support(s);
  std::lock_guard<std::mutex> lk(st.mu);
  if (body->contains("send")) {
    const json& v = (*body)["send"];
    if (!v.is_string() || (v != "ok" && v != "error")) {
      reply_json(r, 422, {{"detail", "send is ok or error"}});
      return;
    }
    st.send = v.get<std::string>();
  }
  if (body->contains("reply")) {
    const json& rep = (*body)["reply"];
    if (!rep.is_object() || !rep["text"].is_string()) {
      reply_json(r, 422, {{"detail", "reply needs a text"}});
      return;
    }
    json msg = {{"role", rep.value("role", std::string("admin"))},
                {"text", rep["text"]},
                {"ts", next_ts(st)},
                {"author", "Sam from support"},
                {"reach", rep.value("reach", false)}};
    if (rep.contains("text_en")) msg["text_en"] = rep["text_en"];
    if (body->contains("session_id") && (*body)["session_id"].is_string()) {
      st.sessions[(*body)["session_id"].get<std::string>()].push_back(msg);
    } else {
      for (auto& [id, list] : st.sessions) list.push_back(msg);
    }
  }
  reply_json(r, 200, {{"send", st.send}});
}

void control_state(StandIn& s, httplib::Response& r) {
  auto& st = support(s);
  std::lock_guard<std::mutex> lk(st.mu);
  json sessions = json::object();
  for (const auto& [id, list] : st.sessions) sessions[id] = list;
  reply_json(r, 200, {{"sessions", sessions}, {"polls", st.polls}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post("/api/v1/support/messages",
           [&s](const httplib::Request& q, httplib::Response& r) { post_message(s, q, r); });
  srv.Get("/api/v1/support/messages",
          [&s](const httplib::Request& q, httplib::Response& r) { poll(s, q, r); });
  srv.Get("/api/v1/support/config", [](const httplib::Request&, httplib::Response& r) {
    reply_json(
        r, 200,
        {{"ok", true}, {"slack_invite_url", "https://join.slack.example.invalid/tallowmere"}});
  });
  srv.Post("/_control/support",
           [&s](const httplib::Request& q, httplib::Response& r) { control(s, q, r); });
  srv.Get("/_control/support",
          [&s](const httplib::Request&, httplib::Response& r) { control_state(s, r); });
}

Registrar reg("support", &install);

}  // namespace

}  // namespace standin
