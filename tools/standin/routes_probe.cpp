// An authenticated probe of the service's API, for the tests of the request runner.
//
//   any method /api/v1/probe[?status=N&body=TEXT]
//     401 {"detail": ...} without a valid bearer token; otherwise the scripted status
//     and body when given (body as text), else 200 {"ok": true, "uid", "email",
//     "method", "body"} with the request body as it came.
//   GET /api/v1/probe/redirect?to=URL
//     302 to URL, without looking at the token (tests of redirect handling).
// Fixed answers per call are also available through StandIn::script on these paths.
#include "standin/identity.h"

namespace standin {

namespace {

void probe(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  IdpUser user;
  if (!require_bearer(s, req, res, &user)) return;
  if (req.has_param("status")) {
    res.status = std::atoi(req.get_param_value("status").c_str());
    res.set_content(req.has_param("body") ? req.get_param_value("body") : "", "text/plain");
    return;
  }
  reply_json(res, 200,
             {{"ok", true},
              {"uid", user.uid},
              {"email", user.email},
              {"method", req.method},
              {"body", req.body}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  auto h = [&s](const httplib::Request& q, httplib::Response& r) { probe(s, q, r); };
  srv.Get("/api/v1/probe", h);
  srv.Post("/api/v1/probe", h);
  srv.Put("/api/v1/probe", h);
  srv.Patch("/api/v1/probe", h);
  srv.Delete("/api/v1/probe", h);
  srv.Get("/api/v1/probe/redirect", [](const httplib::Request& q, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", q.get_param_value("to"));
  });
}

Registrar registrar("probe", &install);

}  // namespace

}  // namespace standin
