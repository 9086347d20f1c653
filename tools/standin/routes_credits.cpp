// What the Credits screen reads besides the balance: the billing portal, a few finished
// recordings for its "Recent transcripts" list, and switches for the error and empty
// answers of its three sources.
//
//   GET /api/v1/me/billing-portal
//     401 without a valid bearer token; otherwise by the "portal" variant:
//       paddle (default)  200 {"url": "https://sandbox-customer-portal.paddle.com/..."}
//       no_customer       404 {"detail": {"code": "NO_PADDLE_CUSTOMER", "message": ...}}
//       error             503 {"detail": "Billing is unavailable right now."}
//       offsite           200 {"url": "https://billing.example.invalid/portal"} (not Paddle's)
//
//   POST /_control/credits {"skus": V, "recent": V, "portal": V}   (each key optional)
//     skus    default (the site's catalogue) | catalogue (other prices than the app's
//             defaults) | empty ({"skus": []}) | error (503)
//     recent  default (the job list) | empty (no jobs) | error (503 with a detail)
//     portal  as above
//     The skus and recent variants are standing scripted answers of GET
//     /pay/tallowmere/skus and GET /api/v1/jobs; setting any variant replaces every
//     scripted answer of the stand-in (this switch is for tests that drive it over HTTP).
//     422 for an unknown key or value.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "standin/identity.h"
#include "standin/jobs_store.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

struct CreditsVariants {
  std::mutex mu;
  std::string skus = "default";
  std::string recent = "default";
  std::string portal = "paddle";
};

CreditsVariants& variants(StandIn& s) {
  return s.state<CreditsVariants>("credits-variants");
}

const char* const kSkusPath = "/pay/tallowmere/skus";
const char* const kJobsPath = "/api/v1/jobs";

Scripted json_answer(int status, const json& body) {
  Scripted a;
  a.status = status;
  a.body = body.dump();
  return a;
}

// The scripted answers of the current skus and recent variants (none for "default").
void apply_scripts(StandIn& s, const std::string& skus, const std::string& recent) {
  s.clear_scripts();
  if (skus == "catalogue") {
    s.script(
        "GET", kSkusPath,
        json_answer(
            200,
            {{"skus",
              json::array(
                  {{{"sku", "basic-8"}, {"kind", "credits"}, {"hours", 20}, {"amount_usd", 9}},
                   {{"sku", "pro-monthly"}, {"kind", "credits"}, {"hours", 40}, {"amount_usd", 15}},
                   {{"sku", "team-monthly"},
                    {"kind", "credits"},
                    {"hours", 100},
                    {"amount_usd", 30}},
                   {{"sku", "workspace-monthly"},
                    {"kind", "plan"},
                    {"hours", 0},
                    {"amount_usd", 19}}})}}));
  } else if (skus == "empty") {
    s.script("GET", kSkusPath, json_answer(200, {{"skus", json::array()}}));
  } else if (skus == "error") {
    Scripted a;
    a.status = 503;
    a.body = "upstream unavailable";
    a.content_type = "text/plain";
    s.script("GET", kSkusPath, a);
  }
  if (recent == "empty") {
    s.script(
        "GET", kJobsPath,
        json_answer(200, {{"jobs", json::array()}, {"limit", 8}, {"offset", 0}, {"total", 0}}));
  } else if (recent == "error") {
    s.script("GET", kJobsPath,
             json_answer(503, {{"detail", "Job history is unavailable right now."}}));
  }
}

void billing_portal(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  std::string portal;
  {
    auto& v = variants(s);
    std::lock_guard<std::mutex> lk(v.mu);
    portal = v.portal;
  }
  if (portal == "no_customer") {
    reply_json(r, 404,
               {{"detail",
                 {{"code", "NO_PADDLE_CUSTOMER"},
                  {"message", "This account has no card payments on file."}}}});
  } else if (portal == "error") {
    reply_json(r, 503, {{"detail", "Billing is unavailable right now."}});
  } else if (portal == "offsite") {
    reply_json(r, 200, {{"url", "https://billing.example.invalid/portal"}});
  } else {
    reply_json(
        r, 200,
        {{"url", "https://sandbox-customer-portal.paddle.com/cpl_01standin?uid=" + user.uid}});
  }
}

void control(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  const json allowed = {{"skus", {"default", "catalogue", "empty", "error"}},
                        {"recent", {"default", "empty", "error"}},
                        {"portal", {"paddle", "no_customer", "error", "offsite"}}};
  auto body = parse_variants(q, r, allowed);
  if (!body) return;
  auto& v = variants(s);
  std::string skus, recent;
  json now;
  {
    std::lock_guard<std::mutex> lk(v.mu);
    take_variant(*body, "skus", v.skus);
    take_variant(*body, "recent", v.recent);
    take_variant(*body, "portal", v.portal);
    skus = v.skus;
    recent = v.recent;
    now = {{"skus", v.skus}, {"recent", v.recent}, {"portal", v.portal}};
  }
  apply_scripts(s, skus, recent);
  reply_json(r, 200, now);
}

// Finished recordings of the kinds the list meets: an upload, a link (whose file name is a
// placeholder), a short memo and a long video; and one that failed.
void seed_recent_jobs(StandIn& s) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const long now =
      static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  struct Seed {
    const char* id;
    const char* filename;
    const char* title;
    const char* source_url;
    const char* status;
    double seconds;
    long finished_ago;
  };
  const Seed seeds[] = {
      {"job-recent-4", "Quarterly all-hands.mp4", "Quarterly all-hands.mp4", nullptr, "done",
       5940.0, 6 * 86400},
      {"job-recent-3", "Voice memo 14.wav", "Voice memo 14.wav", nullptr, "done", 44.0, 3 * 86400},
      {"job-recent-x", "Corrupted upload.mp3", "Corrupted upload.mp3", nullptr, "failed", 0.0,
       2 * 86400},
      {"job-recent-2", "3f9a1c2e-7b6d4e0a91c2.url", "Design review: onboarding flow",
       "https://videos.example.invalid/watch?v=a1B2c3D4e5F", "done", 1520.0, 26 * 3600},
      {"job-recent-1", "Customer interview — Maya R.m4a", "Customer interview — Maya R.m4a",
       nullptr, "done", 2713.4, 2 * 3600},
  };
  for (const Seed& d : seeds) {
    StandinJob j;
    j.id = d.id;
    j.status = d.status;
    const long finished = now - d.finished_ago;
    j.doc = {
        {"job_id", d.id},
        {"id", d.id},
        {"filename", d.filename},
        {"title", d.title},
        {"status", d.status},
        {"created_at", finished - static_cast<long>(d.seconds) - 90},
        {"audio_duration_seconds", d.seconds},
        {"model", "standin-1"},
        {"transcript_text",
         std::string(d.status) == "done" ? "This is a canned transcript from the stand-in." : ""},
        {"options", json::object()}};
    if (d.source_url) {
      j.doc["source_url"] = d.source_url;
      j.doc["options"] = {{"url", d.source_url}};
    }
    if (std::string(d.status) == "done") j.doc["completed_at"] = finished;
    if (std::string(d.status) == "failed") j.doc["error"] = "The file could not be decoded.";
    jobs(s).add(std::move(j));
  }
}

void install(StandIn& s) {
  seed_recent_jobs(s);
  s.server().Get(
      "/api/v1/me/billing-portal",
      [&s](const httplib::Request& q, httplib::Response& r) { billing_portal(s, q, r); });
  s.server().Post("/_control/credits",
                  [&s](const httplib::Request& q, httplib::Response& r) { control(s, q, r); });
}

Registrar reg("credits", &install);

}  // namespace

}  // namespace standin
