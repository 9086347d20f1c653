// The stand-in identity provider (see identity.h).
#include <random>

#include "standin/identity.h"

namespace standin {

namespace {

// Answers sign-in, token refresh and control requests from one IdentityState, whose maps of
// accounts and tokens are guarded by its mutex. Handlers check the key, then the request's fields,
// then call the state. A token is good as long as it is a key in its map: issuing inserts it, and
// expiring, revoking or redeeming erases it. Each public method takes the lock for itself, so a
// handler calling several of them does not run as one atomic step. Other routes reach the same
// state through bearer_user and require_bearer. E-mail addresses are lower-cased here before
// lookup, so A@x and a@x are one account.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The provider's error answer: {"error": {"code": 400, "message": CODE, "errors": [...]}}.
void idp_error(httplib::Response& res, const std::string& code, int status = 400) {
  // The status goes into both the HTTP answer and the body's code member, so an outage of 429
  // shows as 429 in both.
  nlohmann::json e = {
      {"code", status},
      {"message", code},
      {"errors",
       nlohmann::json::array({{{"message", code}, {"domain", "global"}, {"reason", "invalid"}}})}};
  reply_json(res, status, {{"error", e}});
}

// False (and the provider's answer written) when the request lacks the web API key.
bool check_key(const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("key") && req.get_param_value("key") == kWebApiKey) return true;
  nlohmann::json e = {{"code", 400},
                      {"message", "API key not valid. Please pass a valid API key."},
                      {"status", "INVALID_ARGUMENT"}};
  reply_json(res, 400, {{"error", e}});
  return false;
}

// Form pairs of an application/x-www-form-urlencoded body.
std::map<std::string, std::string> form_pairs(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // For "a=1&b" the first pass takes "a=1" and moves i to 4; the second finds no '&', takes "b"
  // and sets i to 6, past the size of 5, which ends the loop.
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string piece = body.substr(i, amp - i);
    if (!piece.empty()) {
      // Only the first '=' splits, so "t=a=b" gives t the value "a=b"; a piece without '=' becomes
      // a key with an empty value.
      size_t eq = piece.find('=');
      std::string k = piece.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : piece.substr(eq + 1);
      // Decoding comes after splitting, so an encoded %26 or %3D stays part of its key or value.
      // The true argument turns '+' into a space. A repeated key keeps its last value.
      out[httplib::detail::decode_url(k, true)] = httplib::detail::decode_url(v, true);
    }
    i = amp + 1;
  }
  return out;
}

// A missing member and one that is not a string both give nullopt. An empty string is returned as
// it is, so callers that need text must test for that too.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The order of the checks decides which error a request with several faults gets: a missing e-mail
// is reported before a missing password, and both before any account is looked up.
void sign_in_with_password(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  auto body = parse_body(req);
  if (!body || !body->is_object()) return idp_error(res, "INVALID_JSON_PAYLOAD");
  auto email = text_member(*body, "email");
  auto password = text_member(*body, "password");
  if (!email || email->empty()) return idp_error(res, "MISSING_EMAIL");
  if (email->find('@') == std::string::npos) return idp_error(res, "INVALID_EMAIL");
  if (!password || password->empty()) return idp_error(res, "MISSING_PASSWORD");
  IdentityState& id = identity(s);
  std::string verdict = id.check_password(*email, *password);
  if (verdict != "ok") return idp_error(res, verdict);
  // Dereferenced without a test because the "ok" verdict means the account exists, and nothing
  // here erases accounts between the two calls. The user's email is the lower-cased form, not the
  // text that was sent.
  IdpUser user = *id.find_user(*email);
  IssuedTokens t = id.issue_tokens(user);
  reply_json(res, 200,
             {{"kind", "identitytoolkit#VerifyPasswordResponse"},
              {"localId", user.uid},
              {"email", user.email},
              {"displayName", ""},
              {"idToken", t.id_token},
              {"registered", true},
              {"refreshToken", t.refresh_token},
              {"expiresIn", id.expires_in()}});
}

void sign_in_with_custom_token(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  auto body = parse_body(req);
  if (!body || !body->is_object()) return idp_error(res, "INVALID_JSON_PAYLOAD");
  auto token = text_member(*body, "token");
  if (!token || token->empty()) return idp_error(res, "MISSING_CUSTOM_TOKEN");
  IdentityState& id = identity(s);
  // Redeeming erases the token, so sending it a second time gets INVALID_CUSTOM_TOKEN.
  auto user = id.redeem_custom_token(*token);
  if (!user) return idp_error(res, "INVALID_CUSTOM_TOKEN");
  IssuedTokens t = id.issue_tokens(*user);
  // Like the real provider, this answer names no e-mail address and no user id.
  reply_json(res, 200,
             {{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
              {"idToken", t.id_token},
              {"refreshToken", t.refresh_token},
              {"expiresIn", id.expires_in()},
              {"isNewUser", false}});
}

void token_refresh(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  // Taken after the key check but before the form is read, so even a malformed form uses up one
  // queued status. With 503 and 429 queued, the first request gets UNAVAILABLE, the second
  // TOO_MANY_ATTEMPTS_TRY_LATER, and the third is handled normally.
  if (auto down = identity(s).take_token_outage())
    return idp_error(res, *down == 429 ? "TOO_MANY_ATTEMPTS_TRY_LATER" : "UNAVAILABLE", *down);
  auto form = form_pairs(req.body);
  auto grant = form.find("grant_type");
  if (grant == form.end() || grant->second.empty()) return idp_error(res, "MISSING_GRANT_TYPE");
  if (grant->second != "refresh_token") return idp_error(res, "INVALID_GRANT_TYPE");
  auto rt = form.find("refresh_token");
  if (rt == form.end() || rt->second.empty()) return idp_error(res, "MISSING_REFRESH_TOKEN");
  IdentityState& id = identity(s);
  auto granted = id.refresh(rt->second);
  if (!granted) return idp_error(res, "INVALID_REFRESH_TOKEN");
  const auto& [user, t] = *granted;
  reply_json(res, 200,
             {{"access_token", t.id_token},
              {"expires_in", id.expires_in()},
              {"token_type", "Bearer"},
              {"refresh_token", t.refresh_token},
              {"id_token", t.id_token},
              {"user_id", user.uid},
              {"project_id", "tallowmere-standin"}});
}

void install(StandIn& s) {
  identity(s);  // seeds the demo account before any request
  auto& srv = s.server();
  srv.Post(
      "/idp/v1/accounts:signInWithPassword",
      [&s](const httplib::Request& q, httplib::Response& r) { sign_in_with_password(s, q, r); });
  srv.Post("/idp/v1/accounts:signInWithCustomToken",
           [&s](const httplib::Request& q, httplib::Response& r) {
             sign_in_with_custom_token(s, q, r);
           });
  srv.Post("/idp/v1/token",
           [&s](const httplib::Request& q, httplib::Response& r) { token_refresh(s, q, r); });

  srv.Post("/idp/_control/expire-id-tokens", [&s](const httplib::Request&, httplib::Response& r) {
    identity(s).expire_id_tokens();
    reply_json(r, 200, {{"ok", true}});
  });
  srv.Post("/idp/_control/revoke-refresh-tokens",
           [&s](const httplib::Request&, httplib::Response& r) {
             identity(s).revoke_refresh_tokens();
             reply_json(r, 200, {{"ok", true}});
           });
  srv.Post("/idp/_control/expires-in", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    if (!body || !body->is_object() || !text_member(*body, "expires_in")) {
      reply_json(r, 400, {{"error", "expected {\"expires_in\": text}"}});
      return;
    }
    identity(s).set_expires_in(*text_member(*body, "expires_in"));
    reply_json(r, 200, {{"ok", true}});
  });
  srv.Post("/idp/_control/token-outage", [&s](const httplib::Request& q, httplib::Response& r) {
    std::deque<int> statuses;
    bool valid = false;
    if (auto body = parse_body(q); body && body->is_object()) {
      auto it = body->find("statuses");
      valid = it != body->end() && it->is_array();
      // The loop stops at the first bad entry, and the queue is replaced only when the whole list
      // passed. An empty array is valid and ends a running outage.
      for (size_t i = 0; valid && i < it->size(); ++i) {
        const auto& v = (*it)[i];
        valid = v.is_number_integer() && v.get<int64_t>() >= 400 && v.get<int64_t>() <= 599;
        if (valid) statuses.push_back(v.get<int>());
      }
    }
    if (!valid) {
      reply_json(r, 400, {{"error", "expected {\"statuses\": [HTTP status 400-599, ...]}"}});
      return;
    }
    identity(s).set_token_outage(std::move(statuses));
    reply_json(r, 200, {{"ok", true}});
  });
  srv.Get("/idp/_control/token-outage", [&s](const httplib::Request&, httplib::Response& r) {
    reply_json(
        r, 200,
        {{"statuses", identity(s).token_outage()}, {"refreshes", identity(s).refresh_count()}});
  });
}

Registrar registrar("identity", &install);

// Held as state of the StandIn instead of a static flag, so seeding happens once for each StandIn,
// not once for the process.
struct Seeded {
  std::once_flag once;
};

}  // namespace

// ---- IdentityState ------------------------------------------------------------------------

std::string IdentityState::next_token(const char* prefix) {
  // Takes no lock itself: callers must already hold m_, which guards counter_, and std::mutex
  // cannot be locked again by the same thread. The counter keeps tokens distinct and the random
  // part makes them hard to predict; a count of 7 with prefix "rt" gives "rt-7-" and 16 hex
  // digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%llu-%016llx", prefix,
                static_cast<unsigned long long>(++counter_),
                static_cast<unsigned long long>(rng()));
  return buf;
}

void IdentityState::add_user(const std::string& email, const std::string& password,
                             std::string uid) {
  std::lock_guard<std::mutex> lk(m_);
  std::string key = lower_ascii(email);
  if (uid.empty()) {
    uid = "uid-";
    // The cast matters because std::isalnum is undefined for negative char values. Ann.B@host
    // without a given uid becomes "uid-ann-b-host".
    for (char c : key) uid += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  }
  // Adding an address again replaces the whole account, password and uid included, and enables it
  // again.
  users_[key] = Account{password, IdpUser{uid, key}, false};
}

// Only check_password reads this flag, so tokens issued earlier stay in their maps. An unknown
// address is ignored.
void IdentityState::disable_user(const std::string& email) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = users_.find(lower_ascii(email));
  if (it != users_.end()) it->second.disabled = true;
}

std::optional<IdpUser> IdentityState::find_user(const std::string& email) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = users_.find(lower_ascii(email));
  if (it == users_.end()) return std::nullopt;
  return it->second.user;
}

std::string IdentityState::check_password(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = users_.find(lower_ascii(email));
  // An unknown address and a wrong password share one verdict; USER_DISABLED is reported only when
  // the password is right.
  if (it == users_.end() || it->second.password != password) return "INVALID_LOGIN_CREDENTIALS";
  if (it->second.disabled) return "USER_DISABLED";
  return "ok";
}

std::string IdentityState::issue_custom_token(const std::string& email) {
  std::lock_guard<std::mutex> lk(m_);
  std::string key = lower_ascii(email);
  IdpUser user;
  auto it = users_.find(key);
  if (it != users_.end()) {
    user = it->second.user;
  } else {
    // An address without an account gets a user that lives only in the token maps, not in users_.
    // The number matches the token made next: with counter_ at 4, the uid is "uid-custom-5" and
    // the token starts with "ct-5-".
    user = IdpUser{"uid-custom-" + std::to_string(counter_ + 1), key};
  }
  std::string t = next_token("ct");
  custom_tokens_[t] = user;
  return t;
}

IssuedTokens IdentityState::issue_tokens(const IdpUser& user) {
  std::lock_guard<std::mutex> lk(m_);
  // Braced initialisers run left to right, so the ID token always gets the lower number of the
  // pair.
  IssuedTokens t{next_token("idt"), next_token("rt")};
  id_tokens_[t.id_token] = user;
  refresh_tokens_[t.refresh_token] = user;
  return t;
}

// Refresh tokens are left alone, so a client can still get a new ID token through refresh.
void IdentityState::expire_id_tokens() {
  std::lock_guard<std::mutex> lk(m_);
  id_tokens_.clear();
}

void IdentityState::expire_id_token(const std::string& id_token) {
  std::lock_guard<std::mutex> lk(m_);
  id_tokens_.erase(id_token);
}

// ID tokens already issued keep working until they are expired separately.
void IdentityState::revoke_refresh_tokens() {
  std::lock_guard<std::mutex> lk(m_);
  refresh_tokens_.clear();
}

// Changes only the text reported to clients; ID tokens are not aged by it and leave their map
// through the expire methods.
void IdentityState::set_expires_in(const std::string& seconds) {
  std::lock_guard<std::mutex> lk(m_);
  expires_in_ = seconds;
}

std::string IdentityState::expires_in() {
  std::lock_guard<std::mutex> lk(m_);
  return expires_in_;
}

void IdentityState::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard<std::mutex> lk(m_);
  rotate_ = rotate;
}

void IdentityState::set_token_outage(std::deque<int> statuses) {
  std::lock_guard<std::mutex> lk(m_);
  token_outage_ = std::move(statuses);
}

// Returns a copy and leaves the queue as it is, unlike take_token_outage, which removes the front
// entry.
std::vector<int> IdentityState::token_outage() {
  std::lock_guard<std::mutex> lk(m_);
  return {token_outage_.begin(), token_outage_.end()};
}

std::optional<int> IdentityState::take_token_outage() {
  std::lock_guard<std::mutex> lk(m_);
  if (token_outage_.empty()) return std::nullopt;
  int status = token_outage_.front();
  token_outage_.pop_front();
  return status;
}

std::optional<IdpUser> IdentityState::user_for_id_token(const std::string& id_token) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = id_tokens_.find(id_token);
  if (it == id_tokens_.end()) return std::nullopt;
  return it->second;
}

std::optional<IdpUser> IdentityState::user_for_refresh_token(const std::string& refresh_token) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<IdpUser, IssuedTokens>> IdentityState::refresh(
    const std::string& refresh_token) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) return std::nullopt;
  // Copied first, because the erase below invalidates the iterator.
  IdpUser user = it->second;
  IssuedTokens t{next_token("idt"), refresh_token};
  // Without rotation the caller gets the same refresh token back and it stays valid; with rotation
  // the old one is erased and works only once.
  if (rotate_) {
    refresh_tokens_.erase(it);
    t.refresh_token = next_token("rt");
    refresh_tokens_[t.refresh_token] = user;
  }
  id_tokens_[t.id_token] = user;
  // Counts successful refreshes only; unknown tokens and outage answers do not reach this line.
  ++refreshes_;
  return std::make_pair(user, t);
}

std::optional<IdpUser> IdentityState::redeem_custom_token(const std::string& token) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = custom_tokens_.find(token);
  if (it == custom_tokens_.end()) return std::nullopt;
  IdpUser user = it->second;
  custom_tokens_.erase(it);
  return user;
}

int IdentityState::refresh_count() {
  std::lock_guard<std::mutex> lk(m_);
  return refreshes_;
}

IdentityState& identity(StandIn& s) {
  IdentityState& id = s.state<IdentityState>("identity");
  Seeded& seeded = s.state<Seeded>("identity-seeded");
  // Concurrent first callers wait here until the account is added, so none of them sees the state
  // without it.
  std::call_once(seeded.once, [&] {
    id.add_user(s.options().demo_email, s.options().demo_password, "uid-demo");
  });
  return id;
}

std::optional<IdpUser> bearer_user(StandIn& s, const httplib::Request& req) {
  std::string auth = req.get_header_value("authorization");
  const std::string prefix = "Bearer ";
  // The scheme is matched case-sensitively, and "Bearer " with nothing after it is refused by the
  // <= test. The token starts at offset 7.
  if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return identity(s).user_for_id_token(auth.substr(prefix.size()));
}

// On false the 401 is already written and the caller must just return; *user is then untouched.
// Pass null for user when only the check matters.
bool require_bearer(StandIn& s, const httplib::Request& req, httplib::Response& res,
                    IdpUser* user) {
  auto u = bearer_user(s, req);
  if (!u) {
    reply_json(res, 401, {{"detail", "invalid or expired token"}});
    return false;
  }
  if (user) *user = *u;
  return true;
}

}  // namespace standin
