// The signed-in user's tokens: the record, its keychain item, the process-wide cache and
// the renewal through the identity provider's token endpoint. Also what every sign-in
// step shares: `AuthError`, `friendly_auth_error` and `identity_client`.
//
// Locks: the token cache (`lock_token_cache`) is held only to copy a record in or out.
// Writes and deletions of the keychain item, and reads that fill the cache, are
// serialised by the item's own store lock (internal), which is always taken before the
// cache lock and never while the cache lock is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.h"
#include "core/result.h"
#include "core/services.h"

namespace tallow::cloud {

// What a cloud result carries when it succeeds with no value.
using ::tallow::Done;

// The keychain account of the token record (service: the bundle identifier, chosen by
// the key store).
inline constexpr const char* kTokenAccount = "tumgctft-ijxjkxi-e3";

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;  // may be empty: the record then cannot be renewed
  int64_t expires_at = 0;     // Unix seconds
  std::string email;
  std::string uid;

  bool operator==(const StoredTokens&) const = default;
};

// The stored form: compact JSON, keys access_token, refresh_token, expires_at, email, uid.
std::string write_tokens_json(const StoredTokens& t);

// The strict reader of the stored form. `access_token`, `refresh_token` (strings) and
// `expires_at` (a JSON integer in the signed 64-bit range; no fraction, no exponent)
// are required; `email` and `uid` default to empty; other keys are ignored; a key given
// twice is an error. The error is the reader's description (without "json: ").
Result<StoredTokens> read_tokens_json(std::string_view text);

// ---- AuthError ----------------------------------------------------------------------

struct AuthError {
  enum class Kind { Keychain, Http, Unavailable, Message, Ended, OAuth, NotSignedIn };
  Kind kind = Kind::NotSignedIn;
  std::string detail;  // the carried text (empty for NotSignedIn)

  static AuthError keychain(std::string d) { return {Kind::Keychain, std::move(d)}; }
  static AuthError http(std::string d) { return {Kind::Http, std::move(d)}; }
  static AuthError unavailable(std::string d) { return {Kind::Unavailable, std::move(d)}; }
  static AuthError message(std::string d) { return {Kind::Message, std::move(d)}; }
  static AuthError ended(std::string d) { return {Kind::Ended, std::move(d)}; }
  static AuthError oauth(std::string d) { return {Kind::OAuth, std::move(d)}; }
  static AuthError not_signed_in() { return {Kind::NotSignedIn, {}}; }

  // "keychain: {}", "http: {}", "unavailable: {}", the sentence itself (Message, Ended),
  // "oauth: {}", "not signed in".
  std::string text() const;
  // True when the renewal could not happen now and says nothing about the session: the
  // identity provider could not be reached (Http: a transport failure, its text begins
  // "http: "), or it gave no answer it could have meant (Unavailable: 5xx, 408, 429, a
  // success without a token, a proxy's page, any code that is not a verdict on the
  // session; its text begins "unavailable: "). The session stays; the next call renews
  // again.
  bool provider_unavailable() const { return kind == Kind::Http || kind == Kind::Unavailable; }
  // True for the identity provider's own verdict that the session is over (the refresh
  // token refused or expired, the account deleted or disabled), and for a stored record
  // that holds no refresh token, which nothing can renew. The only failure of a renewal
  // after which the service client reports "unauthorized".
  bool ends_session() const { return kind == Kind::Ended; }
  bool operator==(const AuthError& o) const { return kind == o.kind && detail == o.detail; }
};

template <class T>
using AuthResult = Result<T, AuthError>;

// The sentence for the user of an identity-provider error text (the code before the
// first ":", trimmed of Unicode white space), from the one table of provider codes that
// also says which codes end a session; "Sign-in failed ({code})." for any other code.
std::string friendly_auth_error(std::string_view provider_text);

// A fresh client for one identity-provider or sign-in call: the service's user agent,
// no time limits, no pooling, and redirects followed only within the origin of each
// request's URL (a refresh token, a password or an e-mail address never goes to another
// server; a redirect elsewhere fails the call as a transport failure, "http: ...").
AuthResult<http::Client> identity_client();

// Also re-exported for the cloud client: `tallow::now_secs()` (services.h).
using tallow::now_secs;

// ---- keychain item and cache ----------------------------------------------------------

// The token record's keychain item.
class KeychainEntry {
 public:
  explicit KeychainEntry(KeyStore* store) : store_(store) {}
  // The item's text; none when there is no item. Data that is not UTF-8 fails with
  // "Data is not UTF-8 encoded".
  AuthResult<std::optional<std::string>> get_password() const;
  AuthResult<Done> set_password(const std::string& text) const;
  // Deletes the item; a missing item counts as success.
  AuthResult<Done> delete_credential() const;

 private:
  KeyStore* store_;
};

// The item's handle; fails with "keychain: Couldn't access platform secure storage: ..."
// when no key store is installed.
AuthResult<KeychainEntry> keychain_entry();

struct TokenCache {
  std::optional<StoredTokens> tokens;
  // Raised as a sign-out begins (`count_sign_out`) and again as its tokens are forgotten
  // (`forget_tokens`). A renewal that started before either never saves after it; a wait
  // that finds it moved was ended by a sign-out.
  uint64_t sign_out_generation = 0;
};

class TokenCacheLock {
 public:
  TokenCacheLock(std::mutex& m, TokenCache& c) : lk_(m), cache_(&c) {}
  TokenCache& operator*() { return *cache_; }
  TokenCache* operator->() { return cache_; }

 private:
  std::unique_lock<std::mutex> lk_;
  TokenCache* cache_;
};

// The process-wide cache under its lock, held until the returned object goes away.
TokenCacheLock lock_token_cache();

// ---- operations -------------------------------------------------------------------------

// The current record: from the cache, else from the keychain (then cached). None when
// nobody is signed in. Failures: "keychain: ...", "oauth: json: ...".
AuthResult<std::optional<StoredTokens>> load_tokens();

// Writes the record to the keychain item, then (only after that succeeded) to the cache.
// Used by every sign-in.
AuthResult<Done> save_tokens(const StoredTokens& tokens);

// True exactly when `load_tokens` answers a record.
bool is_signed_in();

// The first step of a sign-out: counts it (under the cache lock) before anything is
// cancelled, so that a caller whose request the sign-out cancels finds it counted already
// and can tell it from the cancel command's.
void count_sign_out();

// The sign-out's part of the tokens, in this order: empty the cache and count the
// sign-out (under the cache lock), then delete the keychain item (a missing item is
// success). A renewal in flight will not bring the record back.
AuthResult<Done> forget_tokens();

// The access token; renewed first when 60 seconds or less remain. Runs inside the
// calling task (an abort abandons the renewal).
AuthResult<std::string> valid_id_token();

// Renews whatever the remaining lifetime; answers the new access token.
AuthResult<std::string> force_refresh();

// Renews with the given refresh token through the token endpoint and saves the result,
// unless a sign-out happened since `load_tokens` gave that token ("not signed in") or
// the stored record no longer holds that refresh token (another sign-in: the current
// record is answered, nothing saved).
//
// Only the provider's verdict ends the session (`AuthError::Ended`, its sentence): an
// error answer whose code the table of provider codes marks as ending the session
// (INVALID_REFRESH_TOKEN, TOKEN_EXPIRED, USER_NOT_FOUND, USER_DISABLED at `/error/message`,
// OAuth's "invalid_grant" at `/error`). Every other
// answer is one the provider could not give (a server error, 408, 429, a proxy's page,
// another code, a success without a non-empty `id_token`): `AuthError::Unavailable` with
// "the identity provider answered {status}" or "the identity provider's answer holds no
// id_token", logged as "[auth] ..." once. Nothing is saved or deleted either way.
//
// Whether the provider answered goes to the page first, as the event `sign-in-service`:
// {answering: false} after AuthError::Unavailable, {answering: true} after any other answer
// of the provider (a new token, its verdict on the session); nothing when the renewal did
// not reach it (AuthError::Http).
AuthResult<StoredTokens> refresh_tokens(const std::string& refresh_token);

// Reads an identity-provider `expires_in`/`expiresIn` value: a JSON string holding an
// optional sign and decimal digits in the signed 64-bit range; anything else is 3600.
int64_t parse_lifetime(const Json* value);

// now + lifetime without overflow (saturating).
int64_t expiry_after(int64_t now, int64_t lifetime);

// Testing: empties the cache without counting a sign-out.
void reset_token_cache_for_tests();

}  // namespace tallow::cloud
