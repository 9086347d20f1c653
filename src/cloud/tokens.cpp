#include "cloud/tokens.h"

#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "config/deployment.h"
#include "core/json.h"
#include "core/text_util.h"

namespace tallow::cloud {

namespace {

// ---- the stored form ---------------------------------------------------------------------

// Thrown inside the parser callback to stop at a key given twice.
struct DuplicateKey {
  std::string key;
};

std::string describe(const Json& v) {
  std::string t = json_type_name(v);
  if (v.is_string() || v.is_number() || v.is_boolean()) t += " " + to_compact(v);
  return t;
}

// ---- the store lock and the cache ----------------------------------------------------

std::mutex& store_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

struct CacheSlot {
  std::mutex m;
  TokenCache cache;
};

CacheSlot& cache_slot() {
  static CacheSlot* s = new CacheSlot();
  return *s;
}

uint64_t current_generation() {
  auto c = lock_token_cache();
  return c->sign_out_generation;
}

// The identity provider's codes that have a sentence of their own, and whether the code is
// the provider's verdict that the session is over (the refresh token refused or expired,
// the account deleted or disabled). "{support}" stands for the support e-mail address.
// The provider writes its codes at `/error/message`; OAuth's "invalid_grant" comes at
// `/error`.
struct ProviderCode {
  std::string_view code;
  std::string_view sentence;
  bool ends_session;
  bool oauth;  // the code is OAuth's, written at `/error`
};

constexpr std::string_view kSessionEnded = "Your session has ended. Sign in again.";
constexpr std::string_view kMismatch =
    "That email and password don\u2019t match. Check them, or use \u201CForgot password\u201D.";
constexpr std::string_view kLinkExpired = "The sign-in link has expired. Try again.";

// {code, sentence, ends the session, OAuth's code}
constexpr ProviderCode kProviderCodes[] = {
    {"EMAIL_EXISTS", "There is already an account for that email. Sign in instead.", false, false},
    {"INVALID_EMAIL", "That doesn\u2019t look like an email address.", false, false},
    {"USER_DISABLED", "This account is disabled. Write to {support}.", true, false},
    {"WEAK_PASSWORD", "Choose a longer password (at least 6 characters).", false, false},
    {"TOKEN_EXPIRED", kSessionEnded, true, false},
    {"USER_NOT_FOUND", kSessionEnded, true, false},
    {"INVALID_REFRESH_TOKEN", kSessionEnded, true, false},
    {"invalid_grant", kSessionEnded, true, true},
    {"EMAIL_NOT_FOUND", kMismatch, false, false},
    {"INVALID_PASSWORD", kMismatch, false, false},
    {"INVALID_LOGIN_CREDENTIALS", kMismatch, false, false},
    {"CREDENTIAL_MISMATCH", kLinkExpired, false, false},
    {"INVALID_CUSTOM_TOKEN", kLinkExpired, false, false},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many tries. Wait a few minutes and try again.", false,
     false},
};

// The code of a provider's error text: the part before its first ":", trimmed of Unicode
// white space (a code may be followed by " : " and an explanation).
std::string_view provider_code(std::string_view provider_text) {
  std::string_view head = provider_text.substr(0, provider_text.find(':'));
  return trim_unicode_whitespace(head, Utf8Rules::Strict);
}

const ProviderCode* find_provider_code(std::string_view code) {
  for (const ProviderCode& c : kProviderCodes)
    if (c.code == code) return &c;
  return nullptr;
}

// The entry of a code met in a renewal's error answer, where its kind of code is written.
const ProviderCode* find_renewal_code(std::string_view code, bool oauth) {
  const ProviderCode* c = find_provider_code(code);
  return c && c->oauth == oauth ? c : nullptr;
}

std::string sentence_of(const ProviderCode& c) {
  std::string out(c.sentence);
  if (auto at = out.find("{support}"); at != std::string::npos)
    out.replace(at, 9, deployment().support_email);
  return out;
}

// A renewal the provider could not answer now, told with one diagnostic line: what the
// provider did and its error code, no token. The session is kept.
AuthError renewal_unavailable(std::string what, const std::string& code) {
  std::string line = what;
  if (!code.empty() && code != "UNKNOWN") line += " (" + quote_input(code) + ")";
  std::fprintf(stderr, "[auth] token renewal: %s; the session is kept\n", line.c_str());
  std::fflush(stderr);
  return AuthError::unavailable(std::move(what));
}

}  // namespace

std::string write_tokens_json(const StoredTokens& t) {
  Json j = Json::object();
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expires_at"] = t.expires_at;
  j["email"] = t.email;
  j["uid"] = t.uid;
  return to_compact(j);
}

Result<StoredTokens> read_tokens_json(std::string_view text) {
  if (!json_text_within_depth(text)) return err(json_depth_error());
  Json j;
  try {
    std::vector<std::set<std::string>> seen;
    Json::parser_callback_t cb = [&seen](int, Json::parse_event_t ev, Json& parsed) {
      switch (ev) {
        case Json::parse_event_t::object_start:
          seen.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!seen.empty()) seen.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            throw DuplicateKey{parsed.get<std::string>()};
          break;
        default:
          break;
      }
      return true;
    };
    j = Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return err("duplicate field `" + lossy_utf8(d.key) + "`");
  } catch (const Json::exception& e) {
    return err(lossy_utf8(e.what()));
  }
  if (!j.is_object()) return err("invalid type: " + describe(j) + ", expected a token record");

  StoredTokens t;
  auto text_field = [&](const char* key, std::string& out, bool required) -> Status {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return err(std::string("missing field `") + key + "`");
      return {};
    }
    if (!it->is_string())
      return err(std::string("invalid type: ") + describe(*it) + " at `" + key +
                 "`, expected a string");
    out = it->get<std::string>();
    return {};
  };
  if (Status s = text_field("access_token", t.access_token, true); !s) return err(s.error());
  if (Status s = text_field("refresh_token", t.refresh_token, true); !s) return err(s.error());
  auto exp = j.find("expires_at");
  if (exp == j.end()) return err("missing field `expires_at`");
  if (exp->is_number_integer() && !exp->is_number_unsigned()) {
    t.expires_at = exp->get<int64_t>();
  } else if (exp->is_number_unsigned()) {
    uint64_t u = exp->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return err("invalid value: integer `" + std::to_string(u) +
                 "` at `expires_at`, expected a signed 64-bit integer");
    t.expires_at = static_cast<int64_t>(u);
  } else {
    return err("invalid type: " + describe(*exp) +
               " at `expires_at`, expected a signed 64-bit integer");
  }
  if (Status s = text_field("email", t.email, false); !s) return err(s.error());
  if (Status s = text_field("uid", t.uid, false); !s) return err(s.error());
  return t;
}

// ---- AuthError ------------------------------------------------------------------------

std::string AuthError::text() const {
  switch (kind) {
    case Kind::Keychain:
      return "keychain: " + detail;
    case Kind::Http:
      return "http: " + detail;
    case Kind::Unavailable:
      return "unavailable: " + detail;
    case Kind::Message:
      return detail;
    case Kind::Ended:
      return detail;
    case Kind::OAuth:
      return "oauth: " + detail;
    case Kind::NotSignedIn:
      return "not signed in";
  }
  return detail;
}

std::string friendly_auth_error(std::string_view provider_text) {
  std::string_view code = provider_code(provider_text);
  if (const ProviderCode* c = find_provider_code(code)) return sentence_of(*c);
  return "Sign-in failed (" + lossy_utf8(code) + ").";
}

AuthResult<http::Client> identity_client() {
  http::ClientOptions o;
  o.user_agent = http::kServiceUserAgent;
  o.pooled = false;
  o.same_origin_redirects = true;
  return http::Client(std::move(o));
}

// ---- keychain item ----------------------------------------------------------------------

AuthResult<std::optional<std::string>> KeychainEntry::get_password() const {
  Result<std::optional<std::string>> r = store_->get(kTokenAccount);
  if (!r) return AuthError::keychain(r.error());
  if (*r && !is_valid_utf8(**r)) return AuthError::keychain("Data is not UTF-8 encoded");
  return std::move(*r);
}

AuthResult<Done> KeychainEntry::set_password(const std::string& text) const {
  Status s = store_->set(kTokenAccount, text);
  if (!s) return AuthError::keychain(s.error());
  return Done{};
}

AuthResult<Done> KeychainEntry::delete_credential() const {
  Result<bool> r = store_->remove(kTokenAccount);
  if (!r) return AuthError::keychain(r.error());
  return Done{};
}

AuthResult<KeychainEntry> keychain_entry() {
  KeyStore* store = services().keys;
  if (!store)
    return AuthError::keychain(
        "Couldn't access platform secure storage: no secret service is available");
  return KeychainEntry(store);
}

TokenCacheLock lock_token_cache() {
  CacheSlot& s = cache_slot();
  return TokenCacheLock(s.m, s.cache);
}

void reset_token_cache_for_tests() {
  auto c = lock_token_cache();
  c->tokens.reset();
}

// ---- operations ---------------------------------------------------------------------------

AuthResult<std::optional<StoredTokens>> load_tokens() {
  {
    auto c = lock_token_cache();
    if (c->tokens) return std::optional<StoredTokens>(*c->tokens);
  }
  std::lock_guard<std::mutex> store(store_mutex());
  {
    // A save or another load may have filled the cache while we waited for the store.
    auto c = lock_token_cache();
    if (c->tokens) return std::optional<StoredTokens>(*c->tokens);
  }
  auto entry = keychain_entry();
  if (!entry) return std::move(entry).error();
  auto text = entry->get_password();
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<StoredTokens>();
  Result<StoredTokens> rec = read_tokens_json(**text);
  if (!rec) return AuthError::oauth("json: " + rec.error());
  auto c = lock_token_cache();
  c->tokens = *rec;
  return std::optional<StoredTokens>(std::move(*rec));
}

AuthResult<Done> save_tokens(const StoredTokens& tokens) {
  std::string text = write_tokens_json(tokens);
  std::lock_guard<std::mutex> store(store_mutex());
  auto entry = keychain_entry();
  if (!entry) return std::move(entry).error();
  if (auto w = entry->set_password(text); !w) return std::move(w).error();
  auto c = lock_token_cache();
  c->tokens = tokens;
  return Done{};
}

bool is_signed_in() {
  auto r = load_tokens();
  return r.ok() && r->has_value();
}

void count_sign_out() {
  ++lock_token_cache()->sign_out_generation;
}

AuthResult<Done> forget_tokens() {
  std::lock_guard<std::mutex> store(store_mutex());
  {
    auto c = lock_token_cache();
    c->tokens.reset();
    ++c->sign_out_generation;
  }
  auto entry = keychain_entry();
  if (!entry) return std::move(entry).error();
  return entry->delete_credential();
}

int64_t parse_lifetime(const Json* value) {
  constexpr int64_t kDefault = 3600;
  if (!value || !value->is_string()) return kDefault;
  const std::string& s = value->get_ref<const std::string&>();
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return kDefault;
  // Accumulate negatively so that the minimum of the range reads too.
  int64_t acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return kDefault;
    int d = c - '0';
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return kDefault;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == std::numeric_limits<int64_t>::min()) return kDefault;
  return -acc;
}

int64_t expiry_after(int64_t now, int64_t lifetime) {
  int64_t out = 0;
  if (__builtin_add_overflow(now, lifetime, &out))
    return lifetime > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

namespace {

// Renewal, step 1: the refresh token goes to the token endpoint (the web API key in the
// query). No answer at all is a transport failure, "http: ...".
AuthResult<http::Response> send_renewal(const std::string& refresh_token) {
  const Deployment& dep = deployment();
  auto client = identity_client();
  if (!client) return std::move(client).error();
  http::Request req;
  req.method = "POST";
  req.url = dep.idp_refresh_url + "?key=" + http::form_encode(dep.idp_api_key);
  req.header("content-type", "application/x-www-form-urlencoded");
  req.body = http::form_body({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  http::Outcome out = client->send(req);
  if (!out) return AuthError::http(out.failure().text);
  return std::move(out.response());
}

// Renewal, step 2: an error answer. The provider's verdict on the session ends it, with the
// code's sentence; any other answer is one the provider could not give now.
AuthError renewal_refused(const http::Response& resp, const Json& body) {
  // The provider's code (`/error/message`), or OAuth's (`/error` as a text).
  std::string code;
  std::string oauth_code;
  if (body.is_object()) {
    auto p = Json::json_pointer("/error/message");
    if (body.contains(p) && body.at(p).is_string()) code = body.at(p).get<std::string>();
    auto e = body.find("error");
    if (e != body.end() && e->is_string()) oauth_code = e->get<std::string>();
  }
  for (const ProviderCode* c :
       {find_renewal_code(provider_code(code), false), find_renewal_code(oauth_code, true)}) {
    if (c && c->ends_session) return AuthError::ended(sentence_of(*c));
  }
  return renewal_unavailable("the identity provider answered " + std::to_string(resp.status),
                             !code.empty() ? code : oauth_code);
}

// Renewal, step 3: the record a successful answer gives, from the current one (`current`:
// its e-mail address and user id are kept unless the answer names another user id).
AuthResult<StoredTokens> renewed_record(const Json& body, const std::string& refresh_token,
                                        const StoredTokens& current) {
  auto field = [&](const char* key) -> const Json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* id_token = field("id_token");
  if (!id_token || !id_token->is_string() || id_token->get_ref<const std::string&>().empty())
    return renewal_unavailable("the identity provider's answer holds no id_token", {});

  StoredTokens next;
  next.access_token = id_token->get<std::string>();
  const Json* new_refresh = field("refresh_token");
  next.refresh_token =
      (new_refresh && new_refresh->is_string()) ? new_refresh->get<std::string>() : refresh_token;
  const Json* user_id = field("user_id");
  next.uid = (user_id && user_id->is_string()) ? user_id->get<std::string>() : current.uid;
  next.email = current.email;
  next.expires_at = expiry_after(now_secs(), parse_lifetime(field("expires_in")));
  return next;
}

// Renewal, step 4: the new record is saved only when nobody signed out meanwhile and the
// stored record is still the one whose refresh token was sent; otherwise a sign-in
// happened, and its record is answered.
AuthResult<StoredTokens> save_renewal(const StoredTokens& next, const std::string& refresh_token,
                                      uint64_t generation) {
  std::lock_guard<std::mutex> store(store_mutex());
  {
    auto c = lock_token_cache();
    if (!c->tokens) return AuthError::not_signed_in();
    if (c->sign_out_generation != generation || c->tokens->refresh_token != refresh_token)
      return StoredTokens(*c->tokens);
  }
  auto entry = keychain_entry();
  if (!entry) return std::move(entry).error();
  if (auto w = entry->set_password(write_tokens_json(next)); !w) return std::move(w).error();
  auto c = lock_token_cache();
  c->tokens = next;
  return next;
}

// Tells the page whether the identity provider answered a renewal, by the event
// `sign-in-service`: {answering: false} when it gave no answer it could have meant
// (AuthError::Unavailable), {answering: true} when it did (a new token, its verdict that the
// session is over; also when this side then failed to keep the token, or a sign-out came
// first). A renewal that never reached it (AuthError::Http) says nothing of it. Emitted
// before the renewing call answers, through the same queue, so the page hears it first.
void tell_sign_in_service(const AuthResult<StoredTokens>& renewal) {
  if (!renewal.ok() && renewal.error().kind == AuthError::Kind::Http) return;
  Json payload = Json::object();
  payload["answering"] = renewal.ok() || renewal.error().kind != AuthError::Kind::Unavailable;
  emit_event("sign-in-service", payload);
}

AuthResult<StoredTokens> renew(const std::string& refresh_token) {
  const uint64_t generation = current_generation();
  auto resp = send_renewal(refresh_token);
  if (!resp) return std::move(resp).error();
  Json body = resp->json().value_or(Json());
  if (!resp->success()) return renewal_refused(*resp, body);

  auto current = load_tokens();
  if (!current) return std::move(current).error();
  // A sign-out since the renewal began: never sign the user back in.
  if (!*current) return AuthError::not_signed_in();

  auto next = renewed_record(body, refresh_token, **current);
  if (!next) return std::move(next).error();
  return save_renewal(*next, refresh_token, generation);
}

}  // namespace

AuthResult<StoredTokens> refresh_tokens(const std::string& refresh_token) {
  auto renewed = renew(refresh_token);
  tell_sign_in_service(renewed);
  return renewed;
}

namespace {

AuthResult<std::string> renew_from(const StoredTokens& rec) {
  if (rec.refresh_token.empty()) {
    // Nothing can renew this record: the session ends with its access token.
    std::fprintf(stderr,
                 "[auth] the stored sign-in holds no refresh token; it cannot be renewed\n");
    std::fflush(stderr);
    return AuthError::ended(std::string(kSessionEnded));
  }
  auto fresh = refresh_tokens(rec.refresh_token);
  if (!fresh) return std::move(fresh).error();
  return fresh->access_token;
}

}  // namespace

AuthResult<std::string> valid_id_token() {
  auto loaded = load_tokens();
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return AuthError::not_signed_in();
  const StoredTokens& rec = **loaded;
  int64_t left = 0;
  bool overflow = __builtin_sub_overflow(rec.expires_at, now_secs(), &left);
  if ((overflow && rec.expires_at > 0) || (!overflow && left >= 61)) return rec.access_token;
  return renew_from(rec);
}

AuthResult<std::string> force_refresh() {
  auto loaded = load_tokens();
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return AuthError::not_signed_in();
  return renew_from(**loaded);
}

}  // namespace tallow::cloud
