// Account routes of the stand-in service: sign-up with an e-mailed code, password-reset
// requests, the account and its credits, recipes, workflows, the jobs list, job notes
// and documents, and the web site's two public JSON documents.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "standin/account_state.h"
#include "standin/identity.h"
#include "standin/jobs_query.h"
#include "standin/jobs_store.h"
#include "standin/media_state.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

// Gives sign-up, verification and reset one spelling of an address. For "  AB c " b stops at 2 and
// e at 6, giving "ab c"; a text of spaces ends with b equal to e and comes back empty. The
// unsigned char casts are needed because isspace and tolower are undefined for negative values,
// which UTF-8 bytes can be.
std::string lower_trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text member `key` of a JSON body, or nullopt (and a 422 answer already given).
std::optional<std::string> body_text(const httplib::Request& req, httplib::Response& res,
                                     const char* key) {
  auto body = parse_body(req);
  // Indexing a missing member of a non-const JSON object adds a null, so missing and wrongly typed
  // members are refused alike. is_object has to come first, because indexing an array with a text
  // key throws.
  if (!body || !body->is_object() || !(*body)[key].is_string()) {
    reply_json(res, 422,
               {{"detail", json::array({{{"loc", {"body", key}}, {"msg", "field required"}}})}});
    return std::nullopt;
  }
  return (*body)[key].get<std::string>();
}

// What credits answers when account_state holds no document for the account. credits and balance
// carry the same number, so change them together.
json default_credits(const std::string& email) {
  return {{"email", email},
          {"payg_hours_remaining", 2.25},
          {"pro_active", false},
          {"pro_hours_remaining_in_period", 0},
          {"pro_plan", nullptr},
          {"pro_expires_at", nullptr},
          {"trial_hours_remaining", 0},
          {"bonus_hours_remaining", 0},
          {"credits", 135},
          {"balance", 135},
          {"hours_used_lifetime", 12.5},
          {"workspace",
           {{"active", false},
            {"period_hours_used", 0},
            {"soft_cap_hours", 0},
            {"period_end", nullptr},
            {"throttled", false},
            {"status", "none"}}}};
}

// First step of sign-up: the code that signup_verify compares with is made only after the checks
// pass. The refusals carry their text in different members (detail.error, detail.message, or error
// at the top level), so keep each shape: a client that reads only one would miss the others.
void signup_start(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto given = body_text(req, res, "email");
  if (!given) return;
  std::string email = lower_trim(*given);
  if (email.find('@') == std::string::npos) {
    reply_json(res, 400, {{"detail", {{"error", "That doesn’t look like an email address."}}}});
    return;
  }
  if (identity(s).find_user(email)) {
    reply_json(res, 409,
               {{"detail",
                 {{"message", "There is already an account for that email. Sign in instead."}}}});
    return;
  }
  // An address at nomail.test cannot receive mail: the service says so in a 200 answer.
  if (email.ends_with("@nomail.test")) {
    // This path makes no code, although the status is 200; a client has to look at sent.
    reply_json(res, 200, {{"sent", false}, {"error", "We could not send a code to that address."}});
    return;
  }
  account_state(s).new_signup_code(email);
  reply_json(res, 200, {{"sent", true}});
}

// Second step of sign-up: turns a pending code into an account. The order of the checks decides
// what is reported: a wrong code with a short password names only the code. No refusal calls
// forget_signup_code; that happens once the account has been added.
void signup_verify(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body || !body->is_object() || !(*body)["email"].is_string() ||
      !(*body)["code"].is_string() || !(*body)["password"].is_string()) {
    reply_json(res, 422, {{"detail", json::array({{{"msg", "field required"}}})}});
    return;
  }
  std::string email = lower_trim((*body)["email"].get<std::string>());
  std::string code = (*body)["code"].get<std::string>();
  std::string password = (*body)["password"].get<std::string>();
  auto& acc = account_state(s);
  auto pending = acc.signup_code(email);
  if (!pending) {
    reply_json(res, 400, {{"error", "Ask for a new code first."}});
    return;
  }
  if (*pending != code) {
    reply_json(res, 400, {{"detail", "That code is not right. Check the email and try again."}});
    return;
  }
  if (password.size() < 8) {
    reply_json(res, 400,
               {{"detail", {{"message", "Choose a longer password (at least 8 characters)."}}}});
    return;
  }
  // Asked again because the account may have been made after the code was sent, and add_user would
  // replace it, password included.
  if (identity(s).find_user(email)) {
    reply_json(
        res, 409,
        {{"detail", {{"error", "There is already an account for that email. Sign in instead."}}}});
    return;
  }
  // The new account signs in with its password at the identity provider at once.
  identity(s).add_user(email, password);
  acc.forget_signup_code(email);
  // add_user got no uid and makes one up, so it is read back from the stored account.
  reply_json(res, 200, {{"ok", true}, {"uid", identity(s).find_user(email)->uid}});
}

void send_reset(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto given = body_text(req, res, "email");
  if (!given) return;
  std::string email = lower_trim(*given);
  if (email.find('@') == std::string::npos) {
    reply_json(res, 400, {{"error", "That doesn’t look like an email address."}});
    return;
  }
  // Whether the address has an account is not told.
  account_state(s).note_reset_request(email);
  reply_json(res, 200, {{"sent", true}});
}

// The job id of a /jobs/{id}/... path, or nullopt with a 404 already answered.
std::optional<std::string> known_job(StandIn& s, const httplib::Request& req,
                                     httplib::Response& res, bool must_be_done) {
  std::string id = req.matches[1];
  bool found = false, done = false;
  // The flags are copied out under the JobsState lock, which is released before the MediaState
  // lock is taken below. The two are not held together here.
  jobs(s).with(id, [&](StandinJob& j) {
    found = true;
    done = j.status == "done";
  });
  if (!found) {
    // Jobs made by uploads and links on this stand-in.
    MediaState& m = media_state(s);
    std::lock_guard<std::mutex> lk(m.m);
    auto it = m.jobs.find(id);
    if (it != m.jobs.end()) {
      const StoredJob& j = it->second;
      found = true;
      // ready_at has a meaning only once started is set, so that is tested first. now() follows a
      // clock scripted by a test. With ready_at 1500 ms after the start, a request at 1499 ms
      // finds the job unfinished and one at 1500 ms finds it done.
      done = j.started && !j.never_finishes && !j.failure && m.now() >= j.ready_at;
    }
  }
  // Where must_be_done is set, an unfinished job looks like an unknown one: job-demo-3, still
  // processing, has notes but answers 404 for its overview.
  if (!found || (must_be_done && !done)) {
    reply_json(res, 404, {{"detail", "Job not found"}});
    return std::nullopt;
  }
  return id;
}

// Only job_id varies. The members stand at the top level, whereas faq_doc wraps its document in a
// "faq" member.
json overview_doc(const std::string& id) {
  return {
      {"job_id", id},
      {"title", "A canned meeting"},
      {"thesis", "The stand-in wrote this brief; it says nothing about the audio."},
      {"takeaways", json::array({{{"title", "Canned"}, {"line", "Every brief is the same."}}})},
      {"chapters", json::array({{{"start", 0}, {"title", "Start"}, {"line", "It begins."}},
                                {{"start", 95.5}, {"title", "Middle"}, {"line", "It goes on."}}})},
      {"entities",
       {{"people", json::array({"Ada"})},
        {"organizations", json::array({"Stand-in Ltd"})},
        {"numbers", json::array({"42"})},
        {"dates", json::array({"Monday"})}}},
      {"speakers", json::array({"Speaker 1", "Speaker 2"})},
      {"language", "en"},
      {"entitled", true},
      {"sample", false}};
}

json faq_doc() {
  return {{"faq",
           {{"items", json::array({{{"question", "What is this?"},
                                    {"answer", "A canned answer from the stand-in."},
                                    {"start", 12.5}}})},
            {"sample", false}}}};
}

// Overview and FAQ: with nowait, 202 {"pending": true} while the document is being
// written (the first nowait request starts it, the next finds it written), or
// {"pending": false, "on_demand": true} for a job whose documents are written only when
// asked for; without nowait the document is written at once.
void job_document(StandIn& s, const httplib::Request& req, httplib::Response& res, bool faq) {
  auto id = known_job(s, req, res, true);
  if (!id) return;
  // Only the exact text "true" counts; nowait=1 is treated like no nowait at all.
  bool nowait = req.get_param_value("nowait") == "true";
  int status = 200;
  json body;
  jobs(s).with(*id, [&](StandinJob& j) {
    // A reference into the stored job, so the changes below last until the next request. Overview
    // and FAQ progress separately.
    int& state = faq ? j.faq_state : j.overview_state;
    if (!nowait) {
      state = 2;
    } else if (state == 0 && j.on_demand) {
      // The state stays 0, so nowait requests alone never start the writing: job-demo-2 keeps
      // getting this answer until a request without nowait sets the state to 2.
      body = {{"pending", false}, {"on_demand", true}};
      return;
    } else if (state < 2) {
      // For job-demo-1 the first nowait request goes from 0 to 1 and answers 202; the second goes
      // from 1 to 2, passes the inner return and gets the document with 200. Progress is counted
      // in requests, not in time.
      ++state;
      if (state == 1) {
        status = 202;
        body = {{"pending", true}};
        return;
      }
    }
    body = faq ? faq_doc() : overview_doc(*id);
  });
  reply_json(res, status, body);
}

// GET /api/v1/me
void me(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  // display_name is the part before the '@'. Without one, find gives npos and substr keeps the
  // whole text.
  reply_json(r, 200,
             {{"email", user.email},
              {"uid", user.uid},
              {"display_name", user.email.substr(0, user.email.find('@'))},
              {"pro_active", false},
              {"created_at", 1690000000}});
}

// GET /api/v1/credits
void credits(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  auto doc = account_state(s).credits(user.email);
  reply_json(r, 200, doc ? *doc : default_credits(user.email));
}

// GET /api/v1/recipes
void recipes(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  reply_json(r, 200,
             {{"recipes", json::array({{{"id", "recipe-meeting"},
                                        {"name", "Meeting notes"},
                                        {"description", "Decisions and action items."}},
                                       {{"id", "recipe-interview"},
                                        {"name", "Interview summary"},
                                        {"description", "Questions and answers."}}})}});
}

// GET /api/v1/workflows
void workflows(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  // recipe_id has to match an id that recipes lists, or a client cannot resolve it.
  reply_json(r, 200,
             {{"workflows", json::array({{{"id", "wf-standup"},
                                          {"name", "Daily stand-up"},
                                          {"recipe_id", "recipe-meeting"}}})}});
}

// GET /api/v1/jobs?limit=N&...: the jobs the account made through uploads and links,
// and the canned and preset ones, newest first.
void list_jobs(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  size_t limit = 20;
  if (q.has_param("limit")) {
    const std::string v = q.get_param_value("limit");
    // Ten digits at most keep stoull from overflowing. An empty value, a sign or a space leads to
    // 422, while limit=0 passes and gives an empty page whose total still counts the matches.
    bool digits = !v.empty() && v.size() <= 10;
    for (char c : v) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits) {
      reply_json(r, 422, {{"detail", "limit must be a whole number"}});
      return;
    }
    limit = static_cast<size_t>(std::stoull(v));
  }
  // The canned and preset jobs are kept in the order they were added, not by date: the
  // rows are sorted here, the made ones first among rows of the same second.
  const std::vector<json> made = media_job_rows(s, user.uid);
  // made is fetched before the JobsState lock is taken and must outlive this call, since the rows
  // are pointers into it. The callback runs under the lock, which keeps the listed pointers valid;
  // query_jobs copies the rows of the page, so its result may leave the lock.
  auto page = jobs(s).read_docs([&](std::vector<const json*> listed) {
    auto created = [](const json* j) {
      auto it = j->find("created_at");
      // A missing or non-numeric created_at counts as 0 and so sorts last.
      return it != j->end() && it->is_number() ? it->get<double>() : 0.0;
    };
    std::vector<std::pair<double, const json*>> rows;
    rows.reserve(made.size() + listed.size());
    for (const json& j : made) rows.emplace_back(created(&j), &j);
    for (const json* j : listed) rows.emplace_back(created(j), j);
    // Keep the comparison strict: stable_sort requires it, and equal times then stay in the order
    // added above. The canned jobs come out as 1700000000, 1699900000, 1699800000.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const json*> sorted;
    sorted.reserve(rows.size());
    for (const auto& [when, j] : rows) sorted.push_back(j);
    // query_jobs filters and may sort again; its sort is stable too, so rows with equal keys stay
    // newest first.
    return query_jobs(std::move(sorted), q, limit);
  });
  if (!page) return reply_json(r, 422, {{"detail", "offset must be a whole number"}});
  reply_json(r, 200, *page);
}

// GET /api/v1/jobs/{id}/notes
void get_notes(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto id = known_job(s, q, r, false);
  if (!id) return;
  std::string text;
  jobs(s).with(*id, [&](StandinJob& j) { text = j.notes; });
  reply_json(r, 200, {{"job_id", *id}, {"text", text}});
}

// PUT /api/v1/jobs/{id}/notes
void put_notes(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  auto id = known_job(s, q, r, false);
  if (!id) return;
  // Read after the token and job checks, so an unknown job answers 404 even when the body is bad.
  // An empty string is accepted and clears the notes.
  auto text = body_text(q, r, "text");
  if (!text) return;
  jobs(s).with(*id, [&](StandinJob& j) { j.notes = *text; });
  reply_json(r, 200, {{"job_id", *id}, {"ok", true}, {"text", *text}});
}

// GET /api/v1/jobs/{id}/overview
void overview(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  job_document(s, q, r, false);
}

// GET /api/v1/jobs/{id}/faq
void faq(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  job_document(s, q, r, true);
}

// GET /api/v1/jobs/{id}/insights
void insights(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  // Insights have no pending stage: an unfinished job gets 404 and a finished one the document at
  // once.
  auto id = known_job(s, q, r, true);
  if (!id) return;
  reply_json(r, 200,
             {{"job_id", *id},
              {"insights",
               {{"talk_time", {{"Speaker 1", 0.6}, {"Speaker 2", 0.4}}},
                {"sentiment", "neutral"},
                {"keywords", json::array({"canned", "stand-in"})}}}});
}

// GET /pay/tallowmere/skus (public)
void skus(StandIn&, const httplib::Request&, httplib::Response& r) {
  reply_json(
      r, 200,
      {{"skus",
        json::array(
            {{{"sku", "basic-8"}, {"kind", "credits"}, {"hours", 16.6667}, {"amount_usd", 8}},
             {{"sku", "pro-monthly"}, {"kind", "credits"}, {"hours", 33.3333}, {"amount_usd", 12}},
             {{"sku", "team-monthly"}, {"kind", "credits"}, {"hours", 83.3333}, {"amount_usd", 24}},
             {{"sku", "workspace-monthly"},
              {"kind", "plan"},
              {"hours", 100},
              {"amount_usd", 49}}})}});
}

// GET /api/region-status?lang=.. (public)
void region_status(StandIn&, const httplib::Request& q, httplib::Response& r) {
  // lang is echoed as given, even when empty; only an absent one becomes "en".
  reply_json(r, 200,
             {{"region", "standin"},
              {"available", true},
              {"lang", q.has_param("lang") ? q.get_param_value("lang") : "en"},
              {"message", nullptr}});
}

// Binds each handler to its path. The (.+) group in the job patterns is what known_job reads as
// matches[1], so a new job route needs it as its first group. httplib matches a pattern against
// the whole path, so /jobs does not catch /jobs/{id}/notes.
void install(StandIn& s) {
  auto& srv = s.server();
  const std::string api = "/api/v1";

  srv.Post(api + "/auth/signup-otp/start", serve(s, signup_start));
  srv.Post(api + "/auth/signup-otp/verify", serve(s, signup_verify));
  srv.Post(api + "/auth/send-reset", serve(s, send_reset));

  srv.Get(api + "/me", serve(s, me));
  srv.Get(api + "/credits", serve(s, credits));
  srv.Get(api + "/recipes", serve(s, recipes));
  srv.Get(api + "/workflows", serve(s, workflows));
  srv.Get(api + "/jobs", serve(s, list_jobs));
  srv.Get(api + R"(/jobs/(.+)/notes)", serve(s, get_notes));
  srv.Put(api + R"(/jobs/(.+)/notes)", serve(s, put_notes));
  srv.Get(api + R"(/jobs/(.+)/overview)", serve(s, overview));
  srv.Get(api + R"(/jobs/(.+)/faq)", serve(s, faq));
  srv.Get(api + R"(/jobs/(.+)/insights)", serve(s, insights));

  // The web site's public documents (no token).
  srv.Get("/pay/tallowmere/skus", serve(s, skus));
  srv.Get("/api/region-status", serve(s, region_status));
}

// Constructed during static initialization, it passes install on under the name "account". install
// has internal linkage, so this pointer is how code elsewhere reaches it.
Registrar reg("account", &install);

}  // namespace

}  // namespace standin
