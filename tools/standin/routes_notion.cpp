// Notion's page creation, as far as the application uses it:
//
//   POST /notion/v1/pages
//     401 {"object": "error", "code": "unauthorized"} without "authorization: Bearer
//     {token}" (or with another token than the one set through the control route);
//     400 {"code": "missing_version"} without "Notion-Version: 2022-06-28";
//     400 {"code": "validation_error"} unless the body is a JSON object with
//     parent.database_id (text), properties and children (list); else 200 with a page
//     object, the request body kept.
//   GET  /_control/notion                {"pages": [request bodies]}
//   POST /_control/notion                {"token": text, "fail_status": n}
#include <cstdio>

#include "standin/integrations_state.h"

namespace standin {

namespace {

void notion_error(httplib::Response& res, int status, const std::string& code,
                  const std::string& message) {
  reply_json(res, status,
             {{"object", "error"}, {"status", status}, {"code", code}, {"message", message}});
}

void install(StandIn& s) {
  auto& srv = s.server();

  srv.Post("/notion/v1/pages", [&s](const httplib::Request& req, httplib::Response& res) {
    IntegrationsState& st = integrations_state(s);
    std::string expected;
    int fail_status = 0;
    {
      std::lock_guard<std::mutex> lk(st.m);
      expected = st.notion_token;
      fail_status = st.notion_fail_status;
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.rfind(prefix, 0) != 0 || auth.size() == prefix.size() ||
        (!expected.empty() && auth.substr(prefix.size()) != expected))
      return notion_error(res, 401, "unauthorized", "API token is invalid.");
    if (req.get_header_value("Notion-Version") != "2022-06-28")
      return notion_error(res, 400, "missing_version", "Notion-Version header failed validation.");
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return notion_error(res, 400, "invalid_request", "Content-Type must be application/json.");
    auto body = parse_body(req);
    if (!body || !body->is_object())
      return notion_error(res, 400, "invalid_json", "Error parsing JSON body.");
    const auto& b = *body;
    bool ok = b.contains("parent") && b["parent"].is_object() &&
              b["parent"].contains("database_id") && b["parent"]["database_id"].is_string() &&
              b.contains("properties") && b["properties"].is_object() && b.contains("children") &&
              b["children"].is_array();
    if (!ok) return notion_error(res, 400, "validation_error", "body failed validation.");
    if (fail_status != 0)
      return notion_error(res, fail_status, "validation_error",
                          "Could not find database with ID: " +
                              b["parent"]["database_id"].get<std::string>() + ".");
    std::string id;
    {
      std::lock_guard<std::mutex> lk(st.m);
      st.notion_pages.push_back(b);
      char buf[48];
      std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", st.notion_pages.size());
      id = buf;
    }
    reply_json(res, 200, {{"object", "page"}, {"id", id}, {"parent", b["parent"]}});
  });

  srv.Get("/_control/notion", [&s](const httplib::Request&, httplib::Response& res) {
    IntegrationsState& st = integrations_state(s);
    std::lock_guard<std::mutex> lk(st.m);
    reply_json(res, 200, {{"pages", st.notion_pages}});
  });

  srv.Post("/_control/notion", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req);
    if (!body || !body->is_object())
      return reply_json(res, 422, {{"detail", "a JSON object is expected"}});
    IntegrationsState& st = integrations_state(s);
    std::lock_guard<std::mutex> lk(st.m);
    const auto& b = *body;
    if (b.contains("token") && b["token"].is_string()) st.notion_token = b["token"];
    if (b.contains("fail_status") && b["fail_status"].is_number_integer())
      st.notion_fail_status = b["fail_status"];
    reply_json(res, 200, {{"ok", true}});
  });
}

Registrar registrar("notion", &install);

}  // namespace

}  // namespace standin
