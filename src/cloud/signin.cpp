/*
 * Turns an address and password, or an e-mailed code, into a stored token record, and ends the
 * session again. Requests go through `post_json`, which reports only transport failures as errors;
 * `identity_call` and `api_post` then turn a status outside 200 to 299 into a sentence for the
 * user. A provider answer is parsed, saved and only then announced, so a failure on the way leaves
 * the announcement unsent. Sign-up confirms the code at the service and finishes through the
 * ordinary `sign_in`. The session itself lives in the token store and its cache, not here.
 */
#include "cloud/signin.h"

#include "cloud/inflight.h"
#include "cloud/session_hooks.h"
#include "config/deployment.h"
#include "core/runtime.h"
#include "core/services.h"
#include "core/text_util.h"

namespace tallow::cloud {

namespace {

// The first string at the given JSON pointers, in order.
std::optional<std::string> first_string(const Json& body, std::initializer_list<const char*> ptrs) {
  for (const char* p : ptrs) {
    Json::json_pointer ptr(p);
    if (body.contains(ptr) && body.at(ptr).is_string()) return body.at(ptr).get<std::string>();
  }
  return std::nullopt;
}

// The pointer points into `j`, so it holds only while that value lives unchanged. Null covers both
// a missing key and a `j` that is no object, such as the null body of an answer that was not JSON.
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
  // Cuts only a colon after the last slash, which is the method's:
  // ".../v1/accounts:signInWithPassword" becomes ".../v1/accounts" and then takes the new method.
  // Without the slash test, a URL with no method would lose everything from its scheme or port
  // colon on.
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

void emit_signed_in() {
  SortedJson payload = {{"signed_in", true}};
  emit_event("auth-changed", Json(payload));
}

bool has_at(const std::string& s) {
  return s.find('@') != std::string::npos;
}

bool six_digits(const std::string& code) {
  // The size is in bytes and only ASCII digits pass, so "12345", "12 456" and digits of other
  // scripts are refused.
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

const char* kEnterEmail = "Enter your email address.";
const char* kEnterPassword = "Enter your password.";
const char* kEnterCode = "Enter the 6-digit code from the email.";
const char* kLongerPassword = "Choose a longer password (at least 8 characters).";

}  // namespace

std::string normalize_email(std::string_view email) {
  return unicode_lower(trim_unicode_whitespace(email, Utf8Rules::Strict));
}

AuthResult<Json> identity_call(const std::string& method, const Json& body) {
  std::string url =
      accounts_method_url(method) + "?key=" + http::form_encode(deployment().idp_api_key);
  auto answer = post_json(url, body);
  if (!answer) return std::move(answer).error();
  auto& [status, json] = *answer;
  if (status >= 200 && status <= 299) return json;
  // With no string at that pointer, as in a proxy's HTML page, the user reads "Sign-in failed
  // (UNKNOWN).".
  std::string code = first_string(json, {"/error/message"}).value_or("UNKNOWN");
  return AuthError::message(friendly_auth_error(code));
}

AuthResult<Json> api_post(const std::string& name, const Json& body) {
  auto answer = post_json(deployment().api_base() + "/auth/" + name, body);
  if (!answer) return std::move(answer).error();
  auto& [status, json] = *answer;
  if (status >= 200 && status <= 299) return json;
  // The first string wins: {"detail":{"error":"a"}} gives "a" and {"detail":"b"} gives "b", while
  // a list under "detail" matches nothing and leaves the status sentence.
  auto msg = first_string(json, {"/detail/error", "/detail/message", "/error", "/detail"});
  if (!msg) msg = "The server answered " + std::to_string(status) + ".";
  return AuthError::message(*msg);
}

AuthResult<StoredTokens> parse_sign_in_answer(const Json& answer) {
  auto id_token = string_member(answer, "idToken");
  if (!id_token) return AuthError::oauth("no idToken");
  StoredTokens t;
  t.access_token = *id_token;
  // A missing refresh token does not fail the sign-in, but the record then cannot be renewed once
  // its access token runs out.
  t.refresh_token = string_member(answer, "refreshToken").value_or("");
  int64_t lifetime = parse_lifetime(member(answer, "expiresIn"));
  // The expiry is counted on this machine's clock: at 1000 with "3600" it is 4600, and
  // `valid_id_token` starts renewing at 4540.
  t.expires_at = expiry_after(now_secs(), lifetime);
  t.email = unicode_lower(string_member(answer, "email").value_or(""));
  t.uid = string_member(answer, "localId").value_or("");
  return t;
}

AuthResult<StoredTokens> password_sign_in(const std::string& email, const std::string& password) {
  std::string normalized = normalize_email(email);
  if (!has_at(normalized)) return AuthError::message(kEnterEmail);
  // The password is sent exactly as typed, without trimming; only an empty one is stopped here.
  if (password.empty()) return AuthError::message(kEnterPassword);
  SortedJson body = {{"email", normalized}, {"password", password}, {"returnSecureToken", true}};
  auto answer = identity_call("signInWithPassword", Json(body));
  if (!answer) return std::move(answer).error();
  auto record = parse_sign_in_answer(*answer);
  if (!record) return record;
  // Filled in before saving, because `signed_in_email` reports nothing for a record without an
  // address.
  if (record->email.empty()) record->email = normalized;
  auto saved = save_tokens(*record);
  if (!saved) return std::move(saved).error();
  return record;
}

AuthResult<StoredTokens> sign_in(const std::string& email, const std::string& password) {
  auto record = password_sign_in(email, password);
  if (!record) return record;
  // Sent after the record is saved, so a page that reacts by asking for the account finds it.
  emit_signed_in();
  // The tray's account lines follow every sign-in; the command's answer does not wait.
  rt::spawn([] { run_signed_in_hook(); }, "auth");
  return record;
}

AuthResult<Json> start_sign_up(const std::string& email) {
  std::string normalized = normalize_email(email);
  if (!has_at(normalized)) return AuthError::message(kEnterEmail);
  SortedJson body = {{"email", normalized}};
  return api_post("signup-otp/start", Json(body));
}

AuthResult<StoredTokens> verify_sign_up(const std::string& email, const std::string& code,
                                        const std::string& password) {
  std::string normalized = normalize_email(email);
  std::string trimmed(trim_unicode_whitespace(code, Utf8Rules::Strict));
  if (!six_digits(trimmed)) return AuthError::message(kEnterCode);
  // This minimum applies to sign-up only; `password_sign_in` accepts any password that is not
  // empty.
  if (password.size() < 8) return AuthError::message(kLongerPassword);
  SortedJson body = {{"code", trimmed}, {"email", normalized}, {"password", password}};
  auto verified = api_post("signup-otp/verify", Json(body));
  if (!verified) return std::move(verified).error();
  // The verify answer is used only for its success; the tokens come from this sign-in. An error
  // here therefore arrives after the service has accepted the sign-up.
  return sign_in(normalized, password);
}

AuthResult<Done> request_password_reset(const std::string& email) {
  std::string normalized = normalize_email(email);
  if (!has_at(normalized)) return AuthError::message(kEnterEmail);
  SortedJson body = {{"email", normalized}};
  auto answer = api_post("send-reset", Json(body));
  if (!answer) return std::move(answer).error();
  return Done{};
}

AuthResult<Done> end_session() {
  // Counted first: a call the cancel ends must find the sign-out already counted, or it
  // would take its "cancelled" for the cancel command's and not wait for the next sign-in.
  count_sign_out();
  uint64_t n = cancel_all_in_flight();
  // Raises the sign-out count a second time, which also stops a renewal that began after the first
  // count from saving its record. A missing keychain item is success, so signing out twice still
  // sends the event.
  auto forgotten = forget_tokens();
  if (!forgotten) return forgotten;
  Json payload = Json::object();
  payload["cancelled_in_flight"] = n;
  payload["signed_in"] = false;
  emit_event("auth-changed", payload);
  return Done{};
}

std::optional<std::string> signed_in_email() {
  auto loaded = load_tokens();
  // A failed load, no record and a record without an address all give nothing, so a caller cannot
  // tell a keychain error from being signed out.
  if (!loaded || !*loaded || (**loaded).email.empty()) return std::nullopt;
  return (**loaded).email;
}

}  // namespace tallow::cloud
