// The stand-in identity provider: password sign-in, custom-token sign-in and token
// refresh under /idp/v1/..., keyed with the stand-in's web API key, plus the bearer
// check that the stand-in service's own routes use.
//
// Tokens it issues stay valid until a test says otherwise (`expire_id_tokens`,
// `revoke_refresh_tokens`, or the control routes below for tests that drive the binary):
//   POST /idp/_control/expire-id-tokens       every ID token issued so far is refused
//   POST /idp/_control/revoke-refresh-tokens  every refresh token issued so far is refused
//   POST /idp/_control/expires-in             {"expires_in": "3600"} lifetime given out
//   POST /idp/_control/token-outage           {"statuses": [503, 429]}: the next token
//                                             requests answer these statuses, in order
//   GET  /idp/_control/token-outage           {statuses: those still to come, refreshes:
//                                             the renewals granted so far}
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

inline constexpr const char* kWebApiKey = "standin-web-api-key";

struct IdpUser {
  std::string uid;
  std::string email;
};

struct IssuedTokens {
  std::string id_token;
  std::string refresh_token;
};

class IdentityState {
 public:
  // Adds (or replaces) an account. An empty uid gets one made up from the e-mail.
  void add_user(const std::string& email, const std::string& password, std::string uid = "");
  void disable_user(const std::string& email);
  std::optional<IdpUser> find_user(const std::string& email);
  // "ok", "INVALID_LOGIN_CREDENTIALS" or "USER_DISABLED".
  std::string check_password(const std::string& email, const std::string& password);

  // A one-use custom token for the account (what the service's desktop redeem hands out).
  std::string issue_custom_token(const std::string& email);
  // A fresh ID token and refresh token for the account, as a sign-in would give.
  IssuedTokens issue_tokens(const IdpUser& user);

  // Every ID token issued so far stops being accepted by `bearer_user`.
  void expire_id_tokens();
  void expire_id_token(const std::string& id_token);
  // Every refresh token issued so far stops being accepted by the token endpoint.
  void revoke_refresh_tokens();
  // The `expiresIn` / `expires_in` text given out (default "3600").
  void set_expires_in(const std::string& seconds);
  std::string expires_in();
  // When true, a refresh hands out a new refresh token (default: the same one back).
  void set_rotate_refresh_tokens(bool rotate);
  // An outage of the token endpoint: the next requests answer these HTTP statuses (one
  // each, in order) instead of renewing; an empty list ends it.
  void set_token_outage(std::deque<int> statuses);
  // The status the next token request answers, when the outage holds one (taken).
  std::optional<int> take_token_outage();
  // The statuses still to come.
  std::vector<int> token_outage();

  std::optional<IdpUser> user_for_id_token(const std::string& id_token);
  std::optional<IdpUser> user_for_refresh_token(const std::string& refresh_token);
  // Answers a new ID token (and refresh token) for a valid refresh token.
  std::optional<std::pair<IdpUser, IssuedTokens>> refresh(const std::string& refresh_token);
  std::optional<IdpUser> redeem_custom_token(const std::string& token);

  // How many refreshes the token endpoint granted.
  int refresh_count();

 private:
  std::string next_token(const char* prefix);

  std::mutex m_;
  struct Account {
    std::string password;
    IdpUser user;
    bool disabled = false;
  };
  std::map<std::string, Account> users_;  // by lower-case e-mail
  std::map<std::string, IdpUser> id_tokens_;
  std::map<std::string, IdpUser> refresh_tokens_;
  std::map<std::string, IdpUser> custom_tokens_;
  std::string expires_in_ = "3600";
  bool rotate_ = false;
  std::deque<int> token_outage_;
  int refreshes_ = 0;
  uint64_t counter_ = 0;
};

// The identity provider's state of this stand-in (the demo account already added).
IdentityState& identity(StandIn& s);

// The account of the request's "authorization: Bearer {token}", when the token is valid.
std::optional<IdpUser> bearer_user(StandIn& s, const httplib::Request& req);

// For service routes: answers 401 {"detail": "invalid or expired token"} and false when
// the request carries no valid bearer token.
bool require_bearer(StandIn& s, const httplib::Request& req, httplib::Response& res,
                    IdpUser* user = nullptr);

}  // namespace standin
