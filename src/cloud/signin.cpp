#include "cloud/signin.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "cloud/inflight.h"
#include "cloud/relay.h"
#include "core/services.h"
#include "shell/command_table.h"
#include "shell/deployment.h"

namespace tallow::cloud {

namespace {

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The first string at the given JSON pointers, in order.
std::optional<std::string> first_string(const Json& body, std::initializer_list<const char*> ptrs) {
  for (const char* p : ptrs) {
    Json::json_pointer ptr(p);
    if (body.contains(ptr) && body.at(ptr).is_string()) return body.at(ptr).get<std::string>();
  }
  return std::nullopt;
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The accounts endpoint's URL for a method, from the deployment's sign-in URLs
// (".../v1/accounts:signInWithPassword").
std::string accounts_method_url(const std::string& method) {
  const Deployment& d = deployment();
  if (method == "signInWithPassword") return d.idp_password_url;
  if (method == "signInWithCustomToken") return d.idp_custom_token_url;
  std::string base = d.idp_password_url;
  auto colon = base.rfind(':');
  if (colon != std::string::npos && colon > base.rfind('/')) base.resize(colon);
  return base + ":" + method;
}

// POST of JSON on a fresh sign-in client: the answer's status and body (null when the
// body is not JSON), or the transport failure.
AuthResult<std::pair<long, Json>> post_json(const std::string& url, const Json& body) {
  auto client = identity_client();
  if (!client) return std::move(client).error();
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.json(body);
  http::Outcome out = client->send(req);
  if (!out) return AuthError::http(out.failure().text);
  const http::Response& resp = out.response();
  return std::make_pair(resp.status, resp.json().value_or(Json()));
}

Json email_answer(const StoredTokens& t) {
  Json j = Json::object();
  j["email"] = t.email;
  return j;
}

void emit_signed_in() {
  SortedJson payload = {{"signed_in", true}};
  emit_event("auth-changed", Json(payload));
}

bool has_at(const std::string& s) { return s.find('@') != std::string::npos; }

const char* kEnterEmail = "Enter your email address.";
const char* kEnterPassword = "Enter your password.";
const char* kEnterCode = "Enter the 6-digit code from the email.";
const char* kLongerPassword = "Choose a longer password (at least 8 characters).";

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_email(std::string_view email) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
  int32_t begin = 0, end = u.length();
  while (begin < end && is_white(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!is_white(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(u, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

AuthResult<Json> identity_call(const std::string& method, const Json& body) {
  std::string url =
      accounts_method_url(method) + "?key=" + http::form_encode(deployment().idp_api_key);
  auto answer = post_json(url, body);
  if (!answer) return std::move(answer).error();
  auto& [status, json] = *answer;
  if (status >= 200 && status <= 299) return json;
  std::string code = first_string(json, {"/error/message"}).value_or("UNKNOWN");
  return AuthError::message(friendly_auth_error(code));
}

AuthResult<Json> api_post(const std::string& name, const Json& body) {
  auto answer = post_json(deployment().api_base() + "/auth/" + name, body);
  if (!answer) return std::move(answer).error();
  auto& [status, json] = *answer;
  if (status >= 200 && status <= 299) return json;
  auto msg = first_string(json, {"/detail/error", "/detail/message", "/error", "/detail"});
  if (!msg) msg = "The server answered " + std::to_string(status) + ".";
  return AuthError::message(*msg);
}

AuthResult<StoredTokens> parse_sign_in_answer(const Json& answer) {
  auto id_token = string_member(answer, "idToken");
  if (!id_token) return AuthError::oauth("no idToken");
  StoredTokens t;
  t.access_token = *id_token;
  t.refresh_token = string_member(answer, "refreshToken").value_or("");
  int64_t lifetime = parse_lifetime(member(answer, "expiresIn"));
  t.expires_at = expiry_after(now_secs(), lifetime);
  t.email = unicode_lower(string_member(answer, "email").value_or(""));
  t.uid = string_member(answer, "localId").value_or("");
  return t;
}

AuthResult<StoredTokens> password_sign_in(const std::string& email, const std::string& password) {
  std::string normalized = normalize_email(email);
  if (!has_at(normalized)) return AuthError::message(kEnterEmail);
  if (password.empty()) return AuthError::message(kEnterPassword);
  SortedJson body = {{"email", normalized}, {"password", password}, {"returnSecureToken", true}};
  auto answer = identity_call("signInWithPassword", Json(body));
  if (!answer) return std::move(answer).error();
  auto record = parse_sign_in_answer(*answer);
  if (!record) return record;
  if (record->email.empty()) record->email = normalized;
  auto saved = save_tokens(*record);
  if (!saved) return std::move(saved).error();
  return record;
}

AuthResult<Done> sign_out() {
  uint64_t n = cancel_in_flight_cloud_requests();
  auto forgotten = forget_tokens();
  if (!forgotten) return forgotten;
  Json payload = Json::object();
  payload["cancelled_in_flight"] = n;
  payload["signed_in"] = false;
  emit_event("auth-changed", payload);
  return Done{};
}

namespace {

Answer sign_in_password_cmd(const Args& a) {
  std::string email = a.text("email");
  std::string password = a.text("password");
  auto record = password_sign_in(email, password);
  if (!record) return err(record.error().text());
  emit_signed_in();
  return email_answer(*record);
}

Answer sign_up_start_cmd(const Args& a) {
  std::string email = normalize_email(a.text("email"));
  if (!has_at(email)) return err(kEnterEmail);
  SortedJson body = {{"email", email}};
  auto answer = api_post("signup-otp/start", Json(body));
  if (!answer) return err(answer.error().text());
  return with_sorted_keys(*answer);
}

bool six_digits(const std::string& code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// White space at both ends, in the Unicode sense.
std::string trim_white(const std::string& s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  int32_t begin = 0, end = u.length();
  while (begin < end && is_white(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!is_white(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  icu::UnicodeString(u, begin, end - begin).toUTF8String(out);
  return out;
}

Answer sign_up_verify_cmd(const Args& a) {
  std::string raw_email = a.text("email");
  std::string raw_code = a.text("code");
  std::string password = a.text("password");
  std::string email = normalize_email(raw_email);
  std::string code = trim_white(raw_code);
  if (!six_digits(code)) return err(kEnterCode);
  if (password.size() < 8) return err(kLongerPassword);
  SortedJson body = {{"code", code}, {"email", email}, {"password", password}};
  auto verified = api_post("signup-otp/verify", Json(body));
  if (!verified) return err(verified.error().text());
  auto record = password_sign_in(email, password);
  if (!record) return err(record.error().text());
  emit_signed_in();
  return email_answer(*record);
}

Answer send_password_reset_cmd(const Args& a) {
  std::string email = normalize_email(a.text("email"));
  if (!has_at(email)) return err(kEnterEmail);
  SortedJson body = {{"email", email}};
  auto answer = api_post("send-reset", Json(body));
  if (!answer) return err(answer.error().text());
  return Json();
}

Answer sign_out_cmd(const Args&) {
  auto r = sign_out();
  if (!r) return err(r.error().text());
  // TRAY HOOK: the tray's own "Sign out" item calls `sign_out()` and then refreshes its
  // account lines; the page's sign-out leaves the tray until its next rebuild.
  return Json();
}

Answer auth_status_cmd(const Args&) { return Json(is_signed_in()); }

Answer auth_account_cmd(const Args&) {
  auto loaded = load_tokens();
  if (!loaded || !*loaded || (**loaded).email.empty()) return Json();
  return Json((**loaded).email);
}

}  // namespace

void register_signin_commands(CommandTable& table) {
  table.add_async("sign_in_password", sign_in_password_cmd);
  table.add_async("sign_up_start", sign_up_start_cmd);
  table.add_async("sign_up_verify", sign_up_verify_cmd);
  table.add_async("send_password_reset", send_password_reset_cmd);
  table.add_sync("sign_out", sign_out_cmd);
  table.add_sync("auth_status", auth_status_cmd);
  table.add_sync("auth_account", auth_account_cmd);
}

}  // namespace tallow::cloud
