// Filing into the service's library folders:
//
//   POST /api/v1/library/folders/{id}/items   (bearer) keeps the JSON body as an item of
//                                             the folder; 200 {"ok": true, "folder_id"}
//   GET  /_control/folders/{id}               {"items": [bodies]}
#include "standin/integrations_state.h"
#include "standin/media_state.h"

namespace standin {

namespace {

// Registers two routes over one map from folder id to JSON bodies, guarded by the state's mutex.
// The POST checks the bearer token, then the body, and takes the lock only after both pass, so a
// refused request stores nothing. The control GET reads the same map and asks for no token.
void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post(R"(/api/v1/library/folders/([^/]+)/items)",
           [&s](const httplib::Request& req, httplib::Response& res) {
             if (!bearer_account(s, req))
               return reply_json(res, 401, {{"detail", "invalid or missing bearer token"}});
             auto body = parse_body(req);
             if (!body || !body->is_object())
               return reply_json(res, 422, {{"detail", "body must be a JSON object"}});
             const std::string id = req.matches[1];
             IntegrationsState& st = integrations_state(s);
             std::lock_guard<std::mutex> lk(st.m);
             // Indexing creates the folder on its first item, so no folder has to be set up
             // beforehand.
             st.folder_items[id].push_back(*body);
             reply_json(res, 200, {{"ok", true}, {"folder_id", id}});
           });
  srv.Get(R"(/_control/folders/([^/]+))",
          [&s](const httplib::Request& req, httplib::Response& res) {
            IntegrationsState& st = integrations_state(s);
            std::lock_guard<std::mutex> lk(st.m);
            // Looking up with find keeps a read from creating a folder; an unknown id gets 200
            // with an empty array.
            auto it = st.folder_items.find(req.matches[1]);
            reply_json(res, 200,
                       {{"items", it == st.folder_items.end() ? nlohmann::json::array()
                                                              : nlohmann::json(it->second)}});
          });
}

Registrar registrar("folders", &install);

}  // namespace

}  // namespace standin
