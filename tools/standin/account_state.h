// The stand-in service's account-side state that the identity provider does not keep:
// pending sign-up codes, password-reset requests and the credits documents tests set.
// The accounts themselves, and their tokens, live in the identity provider's state
// (standin/identity.h): a finished sign-up adds its account there, so the password
// sign-in accepts it at once.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

class AccountState {
 public:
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

 private:
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, std::string> signup_codes_;
  std::vector<std::string> reset_requests_;
  std::map<std::string, nlohmann::json> credits_;
};

inline AccountState& account_state(StandIn& s) {
  return s.state<AccountState>("account");
}

}  // namespace standin
