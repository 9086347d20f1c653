// Browser sign-in: the sign-in page of the service's web site opened in the default
// browser with a one-time state, and its completion when the web site opens
// "tallowmere://oauth/callback?state=...&code=..." (or "...&error=..."), which the
// single-instance hand-off of the shell delivers as the event "deep-link://new-url".
//
// The completion checks the state against the pending one (taken, so it is used once),
// trades the code at the service ("/auth/desktop-redeem") for a custom token, signs in with
// it at the identity provider and saves the token record. The pages hear "auth-changed"
// or "auth-error"; nothing is answered to them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/tokens.h"
#include "core/json.h"
#include "core/result.h"

namespace tallow::cloud {

inline constexpr const char* kOAuthCallbackUri = "tallowmere://oauth/callback";
inline constexpr size_t kLoginStateLength = 32;

// 32 characters of A-Z a-z 0-9, each from the top six bits of a 32-bit draw (62 and 63
// drawn again). `draw` defaults to the operating system's cryptographic source.
std::string make_login_state(const std::function<uint32_t()>& draw);
std::string make_login_state();

// "signup" for exactly "signup", else "signin".
std::string login_intent(const std::optional<std::string>& requested);

// origin + "/?auth=..&desktop=1&redirect_uri=..&state=..", form-encoded.
std::string signin_url(const std::string& origin, const std::string& intent,
                       const std::string& state);

// The pending state of the most recent start (replaced by each start, taken once).
void set_pending_login_state(std::string state);
std::optional<std::string> take_pending_login_state();

// True when a sign-in is pending with exactly this state (nothing taken).
bool pending_login_state_is(std::string_view state);
// Takes the pending state when it is exactly this one; false (nothing taken) otherwise.
bool take_pending_login_state_if(std::string_view state);

// Byte-for-byte equality in time that depends only on the lengths.
bool same_login_state(std::string_view a, std::string_view b);

// An absolute URL as the deep-link listener accepts it (scheme lower-cased); none when
// the text is not one.
std::optional<std::string> parse_absolute_url(std::string_view text);

// The URLs of a "deep-link://new-url" payload: a JSON array of strings that all parse as
// URLs; none otherwise (the whole event is then ignored).
std::optional<std::vector<std::string>> deep_link_payload_urls(const Json& payload);

// The callback's `state`, `error` and `code`, read from the URL's query as form pairs
// (the later of repeated keys wins; "+" is a space; invalid UTF-8 becomes U+FFFD).
struct CallbackQuery {
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> code;
};
CallbackQuery read_callback_query(std::string_view url);

// Starts a browser sign-in: a new pending state, then the sign-in page in the default
// browser. The opener's failure is the error text; the pending state stays set.
Status start_login(const std::optional<std::string>& intent);

// The most characters of a callback's `error` text that a failure quotes.
inline constexpr size_t kCallbackErrorMax = 200;

// Steps of one completion up to the saved record (no events). A link that does not carry
// the pending sign-in's state is not that sign-in's: it is logged and answered as none,
// and the pending sign-in stays as it was. Only a link with the right state reports a
// failure (its `error` text cut to `kCallbackErrorMax` characters, or a missing code).
AuthResult<std::optional<StoredTokens>> complete_browser_sign_in(std::string_view url);

// One completion with its events: "auth-changed" then the session's signed-in hook (the
// window shown and the tray refreshed, cloud/session_hooks.h) on success, "auth-error"
// {"message"} on failure, nothing for a link that is not the pending sign-in's.
void handle_auth_callback(const std::string& url);

// The listener of "deep-link://new-url": one task per URL, in order.
void on_deep_link(const Json& payload);

}  // namespace tallow::cloud
