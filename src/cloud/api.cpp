#include "cloud/api.h"

#include <cstdio>

#include "config/deployment.h"
#include "core/runtime.h"

namespace tallow::cloud {

ApiError ApiError::from_failure(const http::Failure& f) {
  switch (f.kind) {
    case http::FailureKind::Cancelled:
      return cancelled();
    case http::FailureKind::Io:
      return io(f.text);
    case http::FailureKind::MayHaveArrived:
      return may_have_arrived(f.text);
    case http::FailureKind::Send:
      break;
  }
  return http(f.text);
}

std::string api_error_message(const ApiError& e) {
  using K = ApiError::Kind;
  switch (e.kind) {
    case K::Auth:
      return "auth: " + e.auth.text();
    case K::Http:
      return "http: " + e.text;
    case K::MayHaveArrived:
      return kMayHaveArrivedPrefix + e.text;
    case K::Unauthorized:
      return "unauthorized";
    case K::PaymentRequired:
      return "payment required";
    case K::NotFound:
      return "not found";
    case K::Server:
      return "server " + std::to_string(e.status) + ": " + e.body;
    case K::Io:
      return "io: " + e.text;
    case K::Cancelled:
      return "cancelled";
  }
  return "cancelled";
}

std::string percent_encode(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." would be dot-segments, which move up the path rather than name a thing.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const http::Client& api_client() {
  static const http::Client* client = [] {
    http::ClientOptions o;
    o.user_agent = http::kServiceUserAgent;
    o.pooled = true;
    o.idle_secs = 60;
    return new http::Client(std::move(o));  // lives until exit
  }();
  return *client;
}

std::string api_url(const std::string& path) {
  return deployment().api_base() + path;
}

ApiResult<http::Response> check_status(http::Response r) {
  if (r.success()) return r;
  switch (r.status) {
    case 401:
      return ApiError::unauthorized();
    case 402:
      return ApiError::payment_required();
    case 404:
      return ApiError::not_found();
    default:
      return ApiError::server(static_cast<uint16_t>(r.status), r.text());
  }
}

ApiResult<Json> decode_json(const http::Response& r) {
  Result<Json> j = parse_outside_json(r.body);
  if (!j) {
    // Too deep is named; any other fault keeps the one plain text.
    if (j.error() == json_depth_error())
      return ApiError::http("error decoding response body: " + json_depth_error());
    return ApiError::http("error decoding response body");
  }
  return std::move(j).value();
}

namespace {

// The session is over: the service refused it after a good renewal, or the identity
// provider refused the renewal (`renewal`, kept for whoever inspects the error).
ApiError session_ended(AuthError renewal) {
  ApiError e = ApiError::unauthorized();
  e.auth = std::move(renewal);
  return e;
}

}  // namespace

ApiResult<http::Response> send_with_bearer(http::Request request) {
  auto token = valid_id_token();
  if (!token) {
    if (rt::cancelled()) return ApiError::cancelled();
    // The identity provider's verdict on the session is told as the service's refusal
    // would be: "unauthorized" is the one text the pages take for an ended session.
    if (token.error().ends_session()) {
      std::fprintf(stderr, "[api] token renewal refused: %s\n", token.error().text().c_str());
      std::fflush(stderr);
      return session_ended(std::move(token).error());
    }
    return ApiError::from_auth(std::move(token).error());
  }
  // The bearer and the answer stay with the service: a redirect elsewhere is refused.
  request.same_origin_redirects = true;
  http::Request first = request;
  first.bearer(*token);
  http::Outcome out = api_client().send(first);
  if (!out) return ApiError::from_failure(out.failure());
  if (out->status != 401) return std::move(out.response());

  auto fresh = force_refresh();
  if (!fresh) {
    if (rt::cancelled()) return ApiError::cancelled();
    std::fprintf(stderr, "[api] force_refresh failed after 401: %s\n",
                 fresh.error().text().c_str());
    std::fflush(stderr);
    // Only the provider's verdict ends the session. A renewal that could not happen (the
    // provider out of reach or not answering, a keyring failure) says nothing about it:
    // the caller sees the renewal's own failure ("auth: http: ...", "auth: unavailable:
    // ..."), never "unauthorized".
    if (!fresh.error().ends_session()) return ApiError::from_auth(std::move(fresh).error());
    return session_ended(std::move(fresh).error());
  }
  http::Request again = std::move(request);
  again.bearer(*fresh);
  http::Outcome second = api_client().send(again);
  if (!second) return ApiError::from_failure(second.failure());
  return std::move(second.response());
}

namespace {

http::Request build(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body_bytes, long hold_secs = 0,
                    bool creates = false) {
  http::Request req;
  req.method = method;
  req.url = api_url(path);
  req.hold_secs = hold_secs;
  req.creates = creates;
  if (body_bytes) {
    req.body = *body_bytes;
    req.header("content-type", "application/json");
  }
  return req;
}

}  // namespace

namespace {

ApiResult<Json> call_json(const std::string& method, const std::string& path,
                          const std::optional<Json>& body, long hold_secs, bool creates) {
  std::optional<std::string> bytes;
  if (body) bytes = to_compact(*body);  // written once by the starter
  http::Request req = build(method, path, bytes, hold_secs, creates);
  return run_request_task<Json>([req]() -> ApiResult<Json> {
    auto r = send_with_bearer(req);
    if (!r) return std::move(r).error();
    auto checked = check_status(std::move(*r));
    if (!checked) return std::move(checked).error();
    return decode_json(*checked);
  });
}

}  // namespace

ApiResult<Json> authed_call(const std::string& method, const std::string& path,
                            const std::optional<Json>& body, long hold_secs) {
  return call_json(method, path, body, hold_secs, false);
}

ApiResult<Json> authed_create_job(const std::string& path, const Json& body) {
  return call_json("POST", path, body, 0, true);
}

ApiResult<Json> authed_request(const std::string& path, long hold_secs) {
  return authed_call("GET", path, std::nullopt, hold_secs);
}

ApiResult<Json> authed_post_json(const std::string& path, const Json& body) {
  return authed_call("POST", path, body);
}

ApiResult<Json> authed_patch_json(const std::string& path, const Json& body) {
  return authed_call("PATCH", path, body);
}

ApiResult<Json> authed_put_json(const std::string& path, const Json& body) {
  return authed_call("PUT", path, body);
}

ApiResult<Done> authed_delete(const std::string& path) {
  http::Request req = build("DELETE", path, std::nullopt);
  return run_request_task<Done>([req]() -> ApiResult<Done> {
    auto r = send_with_bearer(req);
    if (!r) return std::move(r).error();
    if (r->success()) return Done{};
    return ApiError::server(static_cast<uint16_t>(r->status), r->text());
  });
}

}  // namespace tallow::cloud
