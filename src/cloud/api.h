// The service client: the shared HTTP client of the service's REST API, the failure type
// `ApiError` with its texts, and the authenticated request runner.
//
// Every call below runs its request in a task of its own, registered in the in-flight
// registry before it starts (cloud/inflight.h), and waits for it: a sign-out or the
// cancel command ends the wait with `ApiError::Cancelled` at once. A bearer request gets
// the token with `valid_id_token`; after a 401 it renews once (`force_refresh`) and
// resends once, and the resend's answer stands whatever its status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.h"
#include "cloud/inflight.h"
#include "cloud/tokens.h"
#include "core/json.h"

namespace tallow::cloud {

struct ApiError {
  // Unauthorized: the session is over, and nothing else is: the service refused it after a
  // good renewal, or the identity provider refused the renewal (`AuthError::ends_session`).
  // Auth: the session could not be used now (not signed in, the keyring, a renewal the
  // provider could not answer or that could not reach it); it stays.
  // MayHaveArrived: a call that makes a job got no answer of the service after it was
  // sent whole (http::FailureKind::MayHaveArrived): the job may exist; it is never told as
  // the road failing (Http), and never sent again unasked.
  enum class Kind {
    Auth,
    Http,
    MayHaveArrived,
    Unauthorized,
    PaymentRequired,
    NotFound,
    Server,
    Io,
    Cancelled
  };
  Kind kind = Kind::Cancelled;
  AuthError auth;       // Auth; Unauthorized: the refused renewal, when there was one
  std::string text;     // Http, MayHaveArrived, Io
  uint16_t status = 0;  // Server
  std::string body;     // Server: the body text as received (decoded lossily)

  static ApiError from_auth(AuthError e) {
    ApiError a;
    a.kind = Kind::Auth;
    a.auth = std::move(e);
    return a;
  }
  static ApiError http(std::string t) { return make(Kind::Http, std::move(t)); }
  static ApiError io(std::string t) { return make(Kind::Io, std::move(t)); }
  static ApiError unauthorized() { return make(Kind::Unauthorized, {}); }
  static ApiError payment_required() { return make(Kind::PaymentRequired, {}); }
  static ApiError not_found() { return make(Kind::NotFound, {}); }
  static ApiError cancelled() { return make(Kind::Cancelled, {}); }
  static ApiError server(uint16_t status, std::string body) {
    ApiError a = make(Kind::Server, {});
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static ApiError may_have_arrived(std::string t) {
    return make(Kind::MayHaveArrived, std::move(t));
  }
  // The failure of a transfer: Send -> Http, MayHaveArrived -> MayHaveArrived, Io -> Io,
  // Cancelled -> Cancelled.
  static ApiError from_failure(const http::Failure& f);

 private:
  static ApiError make(Kind k, std::string t) {
    ApiError a;
    a.kind = k;
    a.text = std::move(t);
    return a;
  }
};

template <class T>
using ApiResult = Result<T, ApiError>;

// The start of a MayHaveArrived failure's text: the page tells the kind by it.
inline constexpr const char* kMayHaveArrivedPrefix = "may have arrived: ";

// "auth: {}", "http: {}", "may have arrived: {}", "unauthorized", "payment required", "not found",
// "server {}: {}", "io: {}", "cancelled".
std::string api_error_message(const ApiError& e);

// One path segment: A-Z a-z 0-9 "-._~" kept, every other byte "%XX" (upper case); the
// segments "." and ".." have their dots encoded ("%2E", "%2E%2E") so they stay one
// segment.
std::string percent_encode(std::string_view segment);

// The shared client of the service (pooled, user agent "Tallowmere-Desktop/2.2", idle
// connections closed after 60 s, no time limits). Also used by uploads and downloads.
const http::Client& api_client();

// The API base followed directly by `path` (which begins with "/" and may hold a query).
std::string api_url(const std::string& path);

// 2xx passes the answer through; 401 Unauthorized, 402 PaymentRequired, 404 NotFound,
// any other status Server with the body text.
ApiResult<http::Response> check_status(http::Response r);

// The body as one JSON value; "error decoding response body" when it is not.
ApiResult<Json> decode_json(const http::Response& r);

// ---- building blocks for request tasks (run inside a registered task) -------------------

// Gets the token, sends `request` with "authorization: Bearer {token}" on `api_client`,
// and applies the 401 rule: one `force_refresh` and one resend with the new token
// (a failed refresh writes "[api] force_refresh failed after 401: {}" to standard error;
// a refusal by the identity provider gives Unauthorized, any other failure Auth with that
// failure, since the session may be alive). A token whose renewal the provider refuses
// before anything is sent gives Unauthorized too ("[api] token renewal refused: {}").
// Any status is answered; the caller maps it.
ApiResult<http::Response> send_with_bearer(http::Request request);

// Starts `work` as a registered request task and waits for it (Cancelled when aborted).
template <class T>
ApiResult<T> run_request_task(std::function<ApiResult<T>()> work) {
  return run_registered<ApiResult<T>>(
      std::move(work), [] { return ApiResult<T>(ApiError::cancelled()); }, "api");
}

// ---- the runner's calls (each in its own registered task) -------------------------------

// GET of the API base + path with the bearer token; check_status, then JSON.
// `hold_secs`: how long the service may hold the request (a long poll).
ApiResult<Json> authed_request(const std::string& path, long hold_secs = 0);
// POST of `body` as compact JSON with the bearer token; check_status, then JSON.
ApiResult<Json> authed_post_json(const std::string& path, const Json& body);
// POST of `body` as JSON that makes a job at the service (a link's transcription, a file's
// announcement or commit): as `authed_post_json`, but an ending without the service's
// answer after the request went out whole, or a gateway's 502 or 504, is MayHaveArrived
// ("may have arrived: {text}"), never Http or Server.
ApiResult<Json> authed_create_job(const std::string& path, const Json& body);
// PATCH / PUT of `body` as JSON; check_status, then JSON.
ApiResult<Json> authed_patch_json(const std::string& path, const Json& body);
ApiResult<Json> authed_put_json(const std::string& path, const Json& body);
// DELETE: 2xx is success (body not read); any other status, 401/404 included, is Server
// with the status and the body text.
ApiResult<Done> authed_delete(const std::string& path);

// Any method with an optional JSON body; check_status, then JSON (the shape of the
// calls above).
ApiResult<Json> authed_call(const std::string& method, const std::string& path,
                            const std::optional<Json>& body, long hold_secs = 0);

}  // namespace tallow::cloud
