// Password sign-in at the identity provider, sign-up with an e-mailed code and the
// password-reset request at the service, sign-out and the account status.
//
// The sign-in calls run inside the calling command's task on a client of their own
// (`identity_client`); they are not registered as requests in flight, so a sign-out does
// not stop them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/tokens.h"
#include "core/json.h"

namespace tallow::cloud {

// The address with Unicode white space removed at both ends, then lower-cased with the
// full Unicode mapping.
std::string normalize_email(std::string_view email);

// POST of `body` to the identity provider's accounts endpoint ":{method}", keyed with the
// web API key, without authorization. A refusal becomes the sentence of
// `friendly_auth_error`.
AuthResult<Json> identity_call(const std::string& method, const Json& body);

// POST of `body` to the service's "/auth/{name}" without a bearer token. A refusal
// becomes the service's message (/detail/error, /detail/message, error, detail) or
// "The server answered {status}.".
AuthResult<Json> api_post(const std::string& name, const Json& body);

// The token record of an identity-provider sign-in answer; "oauth: no idToken".
AuthResult<StoredTokens> parse_sign_in_answer(const Json& answer);

// Checks the address and password, signs in at the identity provider and saves the
// record.
AuthResult<StoredTokens> password_sign_in(const std::string& email, const std::string& password);

// `password_sign_in`, then tells the pages ("auth-changed" {signed_in: true}) and, in a
// task of its own, the shell (the signed-in hook of cloud/session_hooks.h: the tray).
AuthResult<StoredTokens> sign_in(const std::string& email, const std::string& password);

// Asks the service to e-mail a sign-up code to the normalised address; answers the
// service's JSON.
AuthResult<Json> start_sign_up(const std::string& email);

// Checks the code (six digits once trimmed of white space) and the password (at least 8
// bytes), confirms the sign-up at the service, then signs in as `sign_in` does.
AuthResult<StoredTokens> verify_sign_up(const std::string& email, const std::string& code,
                                        const std::string& password);

// Asks the service to e-mail a password-reset link to the normalised address.
AuthResult<Done> request_password_reset(const std::string& email);

// The sign-out: counts it (`count_sign_out`), cancels every request in flight, forgets
// the tokens and tells the pages. Also what the tray's sign-out item runs.
AuthResult<Done> end_session();

// The address of the stored record; nothing when no one is signed in or it has none.
std::optional<std::string> signed_in_email();

}  // namespace tallow::cloud
