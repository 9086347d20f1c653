// The stand-in's accounts: shared by the identity provider's routes (password sign-in,
// token refresh), the service's sign-up and reset routes and every route that wants a
// bearer token. Reach it with `accounts(standin)`; it starts with the demo account.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin.h"

namespace standin {

struct Account {
  std::string email;  // lower case
  std::string password;
  std::string uid;
  bool disabled = false;
};

class AccountsState {
 public:
  // The account of an e-mail address (looked up as given).
  std::optional<Account> find(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
  }

  // Creates (or replaces) an account and answers it.
  Account create(const std::string& email, const std::string& password) {
    std::lock_guard<std::mutex> lk(mu_);
    Account a;
    a.email = email;
    a.password = password;
    a.uid = "uid-" + std::to_string(next_id_++);
    accounts_[email] = a;
    return a;
  }

  void set_disabled(const std::string& email, bool disabled) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = accounts_.find(email);
    if (it != accounts_.end()) it->second.disabled = disabled;
  }

  // Makes a fresh six-digit sign-up code for the address, remembers it and writes it to
  // standard error, as the e-mail would bring it.
  std::string new_signup_code(const std::string& email) {
    std::string code;
    {
      std::lock_guard<std::mutex> lk(mu_);
      std::uniform_int_distribution<int> digit(0, 9);
      for (int i = 0; i < 6; ++i) code.push_back(static_cast<char>('0' + digit(rng_)));
      signup_codes_[email] = code;
    }
    std::fprintf(stderr, "[standin] sign-up code for %s: %s\n", email.c_str(), code.c_str());
    return code;
  }

  // The pending sign-up code of the address, if one was sent.
  std::optional<std::string> signup_code(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = signup_codes_.find(email);
    if (it == signup_codes_.end()) return std::nullopt;
    return it->second;
  }

  void forget_signup_code(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    signup_codes_.erase(email);
  }

  void note_reset_request(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    reset_requests_.push_back(email);
  }

  std::vector<std::string> reset_requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return reset_requests_;
  }

  // Issues a new ID token and refresh token for the account: {id_token, refresh_token}.
  std::pair<std::string, std::string> issue_tokens(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t n = next_id_++;
    std::string id = "sid-" + std::to_string(n) + "-" + std::to_string(rng_());
    std::string refresh = "srt-" + std::to_string(n) + "-" + std::to_string(rng_());
    id_tokens_[id] = email;
    refresh_tokens_[refresh] = email;
    return {id, refresh};
  }

  // Accepts `token` as an ID token of the account (tests that seed a token record).
  void grant_id_token(const std::string& token, const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    id_tokens_[token] = email;
  }

  void grant_refresh_token(const std::string& token, const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    refresh_tokens_[token] = email;
  }

  // Stops accepting an ID token (as if it had run out at the service).
  void revoke_id_token(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    id_tokens_.erase(token);
  }

  void revoke_refresh_token(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    refresh_tokens_.erase(token);
  }

  // The account e-mail behind an ID token, when the token is accepted.
  std::optional<std::string> email_for_id_token(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = id_tokens_.find(token);
    if (it == id_tokens_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> email_for_refresh_token(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) return std::nullopt;
    return it->second;
  }

  // The credits document GET /credits answers for the account, when a test set one.
  std::optional<nlohmann::json> credits(const std::string& email) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = credits_.find(email);
    if (it == credits_.end()) return std::nullopt;
    return it->second;
  }

  void set_credits(const std::string& email, nlohmann::json doc) {
    std::lock_guard<std::mutex> lk(mu_);
    credits_[email] = std::move(doc);
  }

  // Seeds the demo account once (called by `accounts()`).
  void seed_once(const Options& o) {
    std::lock_guard<std::mutex> lk(mu_);
    if (seeded_) return;
    seeded_ = true;
    Account a;
    a.email = o.demo_email;
    a.password = o.demo_password;
    a.uid = "uid-demo";
    accounts_[a.email] = a;
  }

 private:
  std::mutex mu_;
  bool seeded_ = false;
  uint64_t next_id_ = 1;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> signup_codes_;
  std::vector<std::string> reset_requests_;
  std::map<std::string, std::string> id_tokens_;
  std::map<std::string, std::string> refresh_tokens_;
  std::map<std::string, nlohmann::json> credits_;
};

inline AccountsState& accounts(StandIn& s) {
  auto& a = s.state<AccountsState>("accounts");
  a.seed_once(s.options());
  return a;
}

// The e-mail of the account whose accepted ID token the request carries as
// "authorization: Bearer {token}".
inline std::optional<std::string> bearer_email(StandIn& s, const httplib::Request& req) {
  std::string h = req.get_header_value("authorization");
  const std::string prefix = "Bearer ";
  if (h.rfind(prefix, 0) != 0) return std::nullopt;
  return accounts(s).email_for_id_token(h.substr(prefix.size()));
}

// Like `bearer_email`, but answers 401 {"detail": "invalid_token"} itself when the token
// is missing or not accepted.
inline std::optional<std::string> require_bearer(StandIn& s, const httplib::Request& req,
                                                 httplib::Response& res) {
  auto email = bearer_email(s, req);
  if (!email) reply_json(res, 401, {{"detail", "invalid_token"}});
  return email;
}

}  // namespace standin
