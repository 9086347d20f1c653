/*
 * Carries a browser sign-in from opening the page to the saved token record. start_login puts a
 * fresh random state in a process-wide slot guarded by a mutex, then opens the page. on_deep_link
 * gives each arriving link a task of its own, where handle_auth_callback completes it and tells
 * the pages the outcome. complete_browser_sign_in matches the link's state with the slot and takes
 * it, then trades the code for a custom token and that token for the record it saves. A link
 * therefore works only after a start in the same process.
 */
#include "cloud/browser_signin.h"

#include <sodium.h>

#include <cstdio>
#include <mutex>

#include "cloud/http.h"
#include "cloud/session_hooks.h"
#include "cloud/signin.h"
#include "config/deployment.h"
#include "core/runtime.h"
#include "core/services.h"
#include "core/text_util.h"

namespace tallow::cloud {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One slot for the whole process; an empty state means that no browser sign-in is waiting for its
// link. Read or change it only while holding m.
struct PendingLoginState {
  std::mutex m;
  std::optional<std::string> state;
};

PendingLoginState& pending() {
  // Allocated once and never deleted, so a callback task still running while the process exits
  // finds a live mutex.
  static PendingLoginState* p = new PendingLoginState();
  return *p;
}

// "+" as a space and %XX as a byte; a "%" without two hexadecimal digits stays as it is.
std::string form_decode(std::string_view in) {
  // Bytes are decoded before the UTF-8 repair, because one character can span several escapes:
  // "%C3%A9" is a single "é".
  return lossy_utf8(*percent_decode(in, {.plus_is_space = true}));
}

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The first `n` characters of a UTF-8 text, "…" added when it was longer.
std::string cut_chars(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size(); ++count) {
    // Tested only while bytes remain, so a text of exactly n characters comes back whole: with n =
    // 2, "ab" stays "ab" and "abc" becomes "ab…".
    if (count == n) return text.substr(0, i) + "\u2026";
    char32_t cp;
    size_t len = decode_utf8_at(text, i, cp);
    // A byte that does not decode counts as one character. Without the step of 1, i would stand
    // still until count reached n and the text would be cut there.
    i += len == 0 ? 1 : len;
  }
  return text;
}

void emit_auth_error(const std::string& message) {
  SortedJson payload = {{"message", message}};
  emit_event("auth-error", Json(payload));
}

}  // namespace

std::string make_login_state(const std::function<uint32_t()>& draw) {
  std::string out;
  out.reserve(kLoginStateLength);
  while (out.size() < kLoginStateLength) {
    uint32_t index = draw() >> 26;
    // Drawing again keeps the 62 characters equally likely; a modulo would map 62 and 63 back to
    // "A" and "B" and favour them. A draw of 0x08000000 gives index 2, "C". A draw that only
    // yields 62 or 63 would never let the loop end.
    if (index >= kAlphabet.size()) continue;
    out += kAlphabet[index];
  }
  return out;
}

std::string make_login_state() {
  // libsodium wants sodium_init called before its other functions; the static runs it once, even
  // when threads arrive here together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  return make_login_state([] { return randombytes_random(); });
}

std::string login_intent(const std::optional<std::string>& requested) {
  return requested && *requested == "signup" ? "signup" : "signin";
}

std::string signin_url(const std::string& origin, const std::string& intent,
                       const std::string& state) {
  return origin + "/?" +
         http::form_body({{"auth", intent},
                          {"desktop", "1"},
                          {"redirect_uri", kOAuthCallbackUri},
                          {"state", state}});
}

void set_pending_login_state(std::string state) {
  std::lock_guard<std::mutex> lk(pending().m);
  pending().state = std::move(state);
}

std::optional<std::string> take_pending_login_state() {
  std::lock_guard<std::mutex> lk(pending().m);
  std::optional<std::string> out = std::move(pending().state);
  // A moved-from optional still holds a value, so without this reset a sign-in would still seem
  // pending.
  pending().state.reset();
  return out;
}

bool pending_login_state_is(std::string_view state) {
  std::lock_guard<std::mutex> lk(pending().m);
  return pending().state && same_login_state(*pending().state, state);
}

// Compares and clears within one lock, so no other task can take the state in between. It cannot
// call pending_login_state_is while holding the lock, since std::mutex is not recursive.
bool take_pending_login_state_if(std::string_view state) {
  std::lock_guard<std::mutex> lk(pending().m);
  if (!pending().state || !same_login_state(*pending().state, state)) return false;
  pending().state.reset();
  return true;
}

bool same_login_state(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR instead of returning at the first one, so the time does not
  // show how many leading characters matched.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> parse_absolute_url(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return std::nullopt;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < colon; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

std::optional<std::vector<std::string>> deep_link_payload_urls(const Json& payload) {
  // An empty array is a valid payload and gives an empty list, not none.
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const Json& v : payload) {
    if (!v.is_string()) return std::nullopt;
    auto url = parse_absolute_url(v.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

CallbackQuery read_callback_query(std::string_view url) {
  CallbackQuery q;
  size_t mark = url.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view query = url.substr(mark + 1);
  // Drops the fragment; without a "#", find gives npos and the whole query is kept. From
  // "?state=a&&code=b%2B#x" the loop reads state "a" and code "b+".
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // A piece without "=" is all key and gets an empty value, so a bare "code" counts as present.
    std::string key = form_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "state")
      q.state = std::move(value);
    else if (key == "error")
      q.error = std::move(value);
    else if (key == "code")
      q.code = std::move(value);
  }
  return q;
}

Status start_login(const std::optional<std::string>& intent) {
  std::string chosen = login_intent(intent);
  std::string state = make_login_state();
  // Stored before the browser opens, because the callback runs in another task and may look for
  // the state at once.
  set_pending_login_state(state);
  std::string url = signin_url(deployment().site_origin, chosen, state);
  UrlOpener* opener = services().opener;
  if (!opener) return err("no URL opener available");
  if (auto st = opener->open(url); !st) return err(st.error());
  return {};
}

AuthResult<std::optional<StoredTokens>> complete_browser_sign_in(std::string_view url) {
  // A link is read as the pending sign-in's only when it carries that sign-in's state.
  // Any other link (none pending, a forged or stale state, no state) is dropped with one
  // line in the log, which never quotes the link (its query may carry a code), so the
  // right link that follows still completes the sign-in.
  auto ignore = [](const char* why) -> AuthResult<std::optional<StoredTokens>> {
    std::fprintf(stderr, "[auth] callback link ignored: %s\n", why);
    return std::optional<StoredTokens>();
  };
  auto parsed = parse_absolute_url(url);
  if (!parsed) return ignore("not an absolute URL");
  CallbackQuery q = read_callback_query(*parsed);
  if (!q.state) return ignore("it carries no state");
  if (!pending_login_state_is(*q.state))
    return ignore("its state is not the one of a browser sign-in in progress");
  // Neither this ending nor the missing code below takes the pending state, so a later link with
  // the same state and a code can still complete.
  if (q.error)
    return AuthError::message("Sign-in did not finish (" + cut_chars(*q.error, kCallbackErrorMax) +
                              ").");
  if (!q.code) return AuthError::oauth("missing code");
  // Taken under the lock: of two links with the same state only the first goes on.
  if (!take_pending_login_state_if(*q.state)) return ignore("its sign-in is already completing");

  Json redeem_body = Json::object();
  redeem_body["code"] = *q.code;
  // The state is spent by now, so after a failure from here on the user must start a new sign-in.
  auto redeemed = api_post("desktop-redeem", redeem_body);
  if (!redeemed) return std::move(redeemed).error();
  const Json& answer = *redeemed;
  auto token = answer.is_object() ? answer.find("custom_token") : answer.end();
  if (!answer.is_object() || token == answer.end() || !token->is_string())
    return AuthError::oauth("no custom_token in redeem answer");
  std::string redeem_email;
  if (auto e = answer.find("email"); e != answer.end() && e->is_string()) redeem_email = *e;

  Json body = Json::object();
  body["returnSecureToken"] = true;
  body["token"] = token->get<std::string>();
  auto provider = identity_call("signInWithCustomToken", body);
  if (!provider) return std::move(provider).error();
  auto record = parse_sign_in_answer(*provider);
  if (!record) return std::move(record).error();
  StoredTokens tokens = *record;
  // The provider's email wins; the one from the redeem answer only fills a gap, and having neither
  // is not a failure here.
  if (tokens.email.empty()) tokens.email = normalize_email(redeem_email);
  if (auto saved = save_tokens(tokens); !saved) return std::move(saved).error();
  return std::optional<StoredTokens>(std::move(tokens));
}

void handle_auth_callback(const std::string& url) {
  auto done = complete_browser_sign_in(url);
  if (!done) {
    emit_auth_error(done.error().text());
    return;
  }
  // Success with an empty optional is an ignored link, so the pages hear nothing.
  if (!*done) return;
  SortedJson payload = {{"signed_in", true}};
  emit_event("auth-changed", Json(payload));
  run_browser_signed_in_hook();
  run_signed_in_hook();
}

void on_deep_link(const Json& payload) {
  auto urls = deep_link_payload_urls(payload);
  if (!urls) return;
  // The task owns its URL, since the list is gone once this listener returns.
  for (auto& url : *urls) rt::spawn([url = std::move(url)] { handle_auth_callback(url); }, "auth");
}

}  // namespace tallow::cloud
