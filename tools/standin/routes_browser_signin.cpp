// The stand-in web site's browser sign-in page and the service's desktop redeem (see
// browser_signin.h).
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "standin/browser_signin.h"
#include "standin/identity.h"

namespace standin {

namespace {

using nlohmann::json;

// One instance is shared by the page, redeem and control handlers and by issue_desktop_code. Every
// access to a field is made holding mu, which is not recursive: code that holds it must not call
// issue_desktop_code.
struct BrowserSignin {
  std::mutex mu;
  // issue_desktop_code adds an entry and redeem erases it, so a code works once.
  std::map<std::string, std::string> codes;  // unused code -> account e-mail
  std::vector<json> requests;
  std::optional<std::string> email;         // the signing-in account (demo when unset)
  std::optional<std::string> redeem_email;  // the redeem answer's e-mail (the account's)
  uint64_t counter = 0;
};

BrowserSignin& state(StandIn& s) {
  return s.state<BrowserSignin>("browser-signin");
}

// Works on one input character at a time, so the ampersand of an entity it has just written is not
// escaped again. Both quote marks are covered, which lets the result stand inside an attribute
// value such as href.
std::string html_escape(const std::string& in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

void sign_in_page(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  // Without both parameters a plain page is served, and no code is issued or request recorded.
  if (!req.has_param("state") || !req.has_param("redirect_uri")) {
    res.set_content("<!doctype html><title>Tallowmere (stand-in)</title><p>Stand-in web site.</p>",
                    "text/html; charset=utf-8");
    return;
  }
  BrowserSignin& b = state(s);
  std::string email;
  {
    // The block ends the lock before issue_desktop_code takes the same mutex; holding it across
    // that call would deadlock.
    std::lock_guard<std::mutex> lk(b.mu);
    email = b.email.value_or(s.options().demo_email);
  }
  std::string code = issue_desktop_code(s, email);
  std::string redirect = param(req, "redirect_uri");
  // Percent-encoding keeps a state such as "a&b" in one parameter, as "a%26b". The bare ampersand
  // before "state=" is later escaped for the href, and the browser turns it back when it reads the
  // link.
  std::string back = redirect + "?code=" + httplib::detail::encode_query_param(code) +
                     "&state=" + httplib::detail::encode_query_param(param(req, "state"));
  {
    std::lock_guard<std::mutex> lk(b.mu);
    b.requests.push_back({{"auth", param(req, "auth")},
                          {"desktop", param(req, "desktop")},
                          {"redirect_uri", redirect},
                          {"state", param(req, "state")},
                          {"code", code}});
  }
  res.set_content(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Signed in (stand-in)</title></head><body>"
      "<p>Signed in as " +
          html_escape(email) +
          ".</p>"
          "<p><a id=\"back\" href=\"" +
          html_escape(back) + "\">Return to Tallowmere</a></p></body></html>",
      "text/html; charset=utf-8");
}

void redeem(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  // Points into body, so body must stay alive and unchanged while code is used.
  const json* code = nullptr;
  if (body && body->is_object() && body->contains("code") && (*body)["code"].is_string())
    code = &(*body)["code"];
  if (!code) {
    reply_json(res, 422, {{"detail", "code is required"}});
    return;
  }
  BrowserSignin& b = state(s);
  std::string email;
  std::optional<std::string> named;
  {
    // Lookup and erase share one lock, so of two simultaneous requests with the same code one gets
    // the token and the other a 400.
    std::lock_guard<std::mutex> lk(b.mu);
    auto it = b.codes.find(code->get<std::string>());
    if (it == b.codes.end()) {
      reply_json(res, 400, {{"detail", "Invalid or expired sign-in code."}});
      return;
    }
    email = it->second;
    b.codes.erase(it);
    named = b.redeem_email;
  }
  // The token is made for the account the code was issued to; redeem_email changes just the
  // address shown. An empty redeem_email still counts as set, so the answer then has no "email"
  // field.
  json answer = {{"custom_token", identity(s).issue_custom_token(email)}};
  std::string shown = named.value_or(email);
  if (!shown.empty()) answer["email"] = shown;
  reply_json(res, 200, answer);
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/", [&s](const httplib::Request& q, httplib::Response& r) { sign_in_page(s, q, r); });
  srv.Post("/api/v1/auth/desktop-redeem",
           [&s](const httplib::Request& q, httplib::Response& r) { redeem(s, q, r); });
  srv.Get("/_control/browser-signin", [&s](const httplib::Request&, httplib::Response& r) {
    BrowserSignin& b = state(s);
    std::lock_guard<std::mutex> lk(b.mu);
    reply_json(r, 200, {{"requests", b.requests}});
  });
  srv.Post("/_control/browser-signin", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    if (!body || !body->is_object()) {
      reply_json(r, 422, {{"error", "expected {\"email\": text, \"redeem_email\": text}"}});
      return;
    }
    BrowserSignin& b = state(s);
    std::lock_guard<std::mutex> lk(b.mu);
    // A key that is absent or not a string leaves the earlier setting in place.
    if (body->contains("email") && (*body)["email"].is_string()) b.email = (*body)["email"];
    if (body->contains("redeem_email") && (*body)["redeem_email"].is_string())
      b.redeem_email = (*body)["redeem_email"];
    reply_json(r, 200, {{"ok", true}});
  });
}

Registrar registrar("browser-signin", &install);

}  // namespace

// Takes the state's lock itself, so callers must not hold it.
std::string issue_desktop_code(StandIn& s, const std::string& email) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  BrowserSignin& b = state(s);
  std::lock_guard<std::mutex> lk(b.mu);
  char buf[64];
  // The counter keeps codes distinct even if the random part repeats. The mask leaves 48 bits,
  // exactly 12 hex digits, so the first code is "dc-1-" plus 12 digits; the longest possible is 36
  // characters, well within buf.
  std::snprintf(buf, sizeof buf, "dc-%llu-%012llx", static_cast<unsigned long long>(++b.counter),
                static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  b.codes[buf] = email;
  return buf;
}

}  // namespace standin
