// The error-tracking service's ingest endpoints, for the project of the stand-in's DSN
// ("http://standin@127.0.0.1:{port}/1").
//
//   POST /api/{project}/envelope/
//     an envelope: a header line of JSON, then items, each a header line of JSON (with
//     "type" and, optionally, "length" in bytes) followed by its payload (the next line
//     when no length is given). Event items are kept. 200 {"id": event id}.
//   POST /api/{project}/store/
//     one event as a JSON object; kept. 200 {"id": event id}.
//   Both answer 401 without the key "standin" in the x-sentry-auth header (or the
//   sentry_key query parameter), and 400 for a body they cannot read.
//   GET /crash/_control/reports
//     {"reports": [{"project", "event"}, ...]} in arrival order, for tests that drive the
//     binary.
#include <mutex>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

namespace {

constexpr const char* kPublicKey = "standin";

struct CrashState {
  std::mutex m;
  std::vector<nlohmann::json> reports;
};

bool authorised(const httplib::Request& req) {
  std::string auth = req.get_header_value("x-sentry-auth");
  if (auth.find(std::string("sentry_key=") + kPublicKey) != std::string::npos) {
    size_t end = auth.find("sentry_key=") + std::string("sentry_key=").size() +
                 std::string(kPublicKey).size();
    if (end == auth.size() || auth[end] == ',' || auth[end] == ' ') return true;
  }
  return req.get_param_value("sentry_key") == kPublicKey;
}

// The event payloads of an envelope; nullopt when it cannot be read.
std::optional<std::vector<nlohmann::json>> envelope_events(const std::string& body) {
  std::vector<nlohmann::json> out;
  size_t pos = body.find('\n');
  if (pos == std::string::npos) return std::nullopt;
  auto header = nlohmann::json::parse(body.substr(0, pos), nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::nullopt;
  ++pos;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? body.size() : nl + 1;
    if (line.empty()) continue;
    auto item = nlohmann::json::parse(line, nullptr, false);
    if (item.is_discarded() || !item.is_object()) return std::nullopt;
    std::string payload;
    if (item.contains("length") && item["length"].is_number_unsigned()) {
      size_t len = item["length"].get<size_t>();
      if (pos + len > body.size()) return std::nullopt;
      payload = body.substr(pos, len);
      pos += len;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      size_t end = body.find('\n', pos);
      payload = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? body.size() : end + 1;
    }
    if (item.value("type", "") == "event") {
      auto event = nlohmann::json::parse(payload, nullptr, false);
      if (event.is_discarded() || !event.is_object()) return std::nullopt;
      out.push_back(std::move(event));
    }
  }
  return out;
}

void keep(StandIn& s, const std::string& project, std::vector<nlohmann::json> events,
          httplib::Response& res) {
  auto& st = s.state<CrashState>("crash");
  std::string id;
  {
    std::lock_guard<std::mutex> lk(st.m);
    for (auto& e : events) {
      if (id.empty() && e.contains("event_id") && e["event_id"].is_string())
        id = e["event_id"].get<std::string>();
      st.reports.push_back({{"project", project}, {"event", std::move(e)}});
    }
  }
  reply_json(res, 200, {{"id", id}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post(R"(/api/(\d+)/envelope/?)", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return reply_json(res, 401, {{"detail", "missing authorization"}});
    auto events = envelope_events(req.body);
    if (!events) return reply_json(res, 400, {{"detail", "invalid envelope"}});
    keep(s, req.matches[1], std::move(*events), res);
  });
  srv.Post(R"(/api/(\d+)/store/?)", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return reply_json(res, 401, {{"detail", "missing authorization"}});
    auto event = parse_body(req);
    if (!event || !event->is_object()) return reply_json(res, 400, {{"detail", "invalid event"}});
    keep(s, req.matches[1], {std::move(*event)}, res);
  });
  srv.Get("/crash/_control/reports", [&s](const httplib::Request&, httplib::Response& res) {
    auto& st = s.state<CrashState>("crash");
    std::lock_guard<std::mutex> lk(st.m);
    reply_json(res, 200, {{"reports", st.reports}});
  });
}

Registrar registrar("crash", &install);

}  // namespace

}  // namespace standin
