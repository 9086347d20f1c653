// The analytics service's batch endpoint.
//
//   POST /analytics/batch and /analytics/batch/
//     a JSON object {"api_key": text, "batch": [{"event", "properties", "timestamp"}]};
//     200 {"status": 1} and kept; 400 for a body that is not such an object; 401 for an
//     api_key other than the stand-in's project key.
//   GET /analytics/_control/batches
//     {"batches": [every accepted body, in arrival order]}, for tests that drive the
//     binary (native tests read the request log instead).
#include <mutex>
#include <vector>

#include "standin/standin.h"

namespace standin {

namespace {

constexpr const char* kProjectKey = "standin-analytics-key";

struct AnalyticsState {
  std::mutex m;
  std::vector<nlohmann::json> batches;
};

void batch(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body || !body->is_object() || !body->contains("api_key") ||
      !(*body)["api_key"].is_string() || !body->contains("batch") || !(*body)["batch"].is_array()) {
    reply_json(res, 400, {{"type", "validation_error"}, {"detail", "invalid batch body"}});
    return;
  }
  if ((*body)["api_key"] != kProjectKey) {
    reply_json(res, 401, {{"type", "authentication_error"}, {"detail", "invalid api key"}});
    return;
  }
  auto& st = s.state<AnalyticsState>("analytics");
  {
    std::lock_guard<std::mutex> lk(st.m);
    st.batches.push_back(std::move(*body));
  }
  reply_json(res, 200, {{"status", 1}});
}

void install(StandIn& s) {
  auto h = [&s](const httplib::Request& q, httplib::Response& r) { batch(s, q, r); };
  s.server().Post("/analytics/batch/?", h);
  s.server().Get("/analytics/_control/batches",
                 [&s](const httplib::Request&, httplib::Response& r) {
                   auto& st = s.state<AnalyticsState>("analytics");
                   std::lock_guard<std::mutex> lk(st.m);
                   reply_json(r, 200, {{"batches", st.batches}});
                 });
}

Registrar registrar("analytics", &install);

}  // namespace

}  // namespace standin
