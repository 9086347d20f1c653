// Webhook receivers: any POST to /hooks/{name} is recorded with its headers and body and
// answered 200 {"ok": true}, unless the receiver was told to refuse the next attempts.
//
//   POST /hooks/{name}                 a delivery
//   GET  /_control/hooks/{name}        {"deliveries": [{"headers": [[name, value], ...],
//                                       "body", "answered"}]}
//   POST /_control/hooks/{name}        {"fail_times", "status", "body"}: refuse the next
//                                       fail_times attempts with that status and body
#include "standin/integrations_state.h"

namespace standin {

namespace {

void install(StandIn& s) {
  auto& srv = s.server();
  const std::string name = R"(/hooks/([A-Za-z0-9_.-]+))";

  srv.Post(name, [&s](const httplib::Request& req, httplib::Response& res) {
    IntegrationsState& st = integrations_state(s);
    std::lock_guard<std::mutex> lk(st.m);
    HookReceiver& hook = st.hooks[req.matches[1]];
    HookDelivery d;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      d.headers.emplace_back(k, v);
    }
    d.body = req.body;
    if (hook.fail_times > 0) {
      --hook.fail_times;
      d.answered = hook.fail_status;
      hook.deliveries.push_back(std::move(d));
      res.status = hook.fail_status;
      res.set_content(hook.fail_body, "text/plain");
      return;
    }
    hook.deliveries.push_back(std::move(d));
    reply_json(res, 200, {{"ok", true}});
  });

  srv.Get("/_control" + name, [&s](const httplib::Request& req, httplib::Response& res) {
    IntegrationsState& st = integrations_state(s);
    std::lock_guard<std::mutex> lk(st.m);
    nlohmann::json list = nlohmann::json::array();
    auto it = st.hooks.find(req.matches[1]);
    if (it != st.hooks.end()) {
      for (const auto& d : it->second.deliveries) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [k, v] : d.headers) headers.push_back({k, v});
        list.push_back({{"headers", headers}, {"body", d.body}, {"answered", d.answered}});
      }
    }
    reply_json(res, 200, {{"deliveries", list}});
  });

  srv.Post("/_control" + name, [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req);
    if (!body || !body->is_object())
      return reply_json(res, 422, {{"detail", "a JSON object is expected"}});
    IntegrationsState& st = integrations_state(s);
    std::lock_guard<std::mutex> lk(st.m);
    HookReceiver& hook = st.hooks[req.matches[1]];
    const auto& b = *body;
    if (b.contains("fail_times") && b["fail_times"].is_number_integer())
      hook.fail_times = b["fail_times"];
    if (b.contains("status") && b["status"].is_number_integer()) hook.fail_status = b["status"];
    if (b.contains("body") && b["body"].is_string()) hook.fail_body = b["body"];
    reply_json(res, 200, {{"ok", true}});
  });
}

Registrar registrar("hooks", &install);

}  // namespace

}  // namespace standin
