/*
 * Carries REST calls from the page to the API and fetches a short list of public site documents.
 * Both entry points check the path, build a request with it percent-encoded, run it as a request
 * task and wrap the answer in a JSON envelope. An HTTP error status is reported inside that
 * envelope through `ok` and `status`, while a refused path or a failed send comes back as an error
 * text.
 */
#include "cloud/relay.h"

#include "config/deployment.h"
#include "core/text_util.h"

namespace tallow::cloud {

namespace {

// The characters HTTP allows in a token; a method with a space or a line break would otherwise
// alter the request line.
bool is_tchar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// "." or "..", also with its dots percent-encoded: a server takes those for dot-segments.
bool is_dot_segment(std::string_view seg) {
  // Counts dots in either spelling, so "%2E." counts two and is a dot-segment, while "..." counts
  // three and is an ordinary name.
  size_t dots = 0;
  for (size_t i = 0; i < seg.size();) {
    if (seg[i] == '.') {
      ++i;
    } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' &&
               (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

bool path_refused(const std::string& path) {
  if (path.empty() || path[0] != '/') return true;
  // Applies to the query as well, so a full URL passed as a parameter must have its "://"
  // percent-encoded.
  if (path.find("://") != std::string::npos) return true;
  // A fragment would cut the path short.
  if (path.find_first_of("\r\n\t#") != std::string::npos) return true;
  // The path is sent as given: a dot-segment would reach another endpoint with the token.
  std::string_view rest(path);
  // Only the part before "?" is split into segments: "/a/%2e./b" is refused, "/a?x=.." is not.
  rest = rest.substr(0, rest.find('?'));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    size_t slash = rest.find('/');
    if (is_dot_segment(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    // Leaves the next "/" in front, which the top of the loop then removes. A trailing "/" yields
    // one empty segment, which is harmless here, and ends the loop.
    rest.remove_prefix(slash);
  }
  return false;
}

bool only_white(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// A blank body gives null `data`. A body that doesn't parse also gives null `data` but keeps its
// raw `text`, so a plain-text error page still reaches the caller. Only a body nested too deeply
// turns the whole answer into an error.
ApiResult<Json> envelope(const http::Response& r) {
  std::string text = r.text();
  Json data;
  if (!only_white(text)) {
    if (!json_text_within_depth(text))
      return ApiError::http("error decoding response body: " + json_depth_error());
    Result<SortedJson> parsed = parse_outside_sorted_json(text);
    if (parsed) data = Json(*parsed);
  }
  Json out = Json::object();
  out["data"] = data;
  out["ok"] = r.success();
  out["status"] = r.status;
  // `text` is filled only when `data` is null, so a parsed body isn't sent twice.
  out["text"] = data.is_null() ? Json(text) : Json();
  return out;
}

}  // namespace

std::optional<std::string> normalize_method(const std::string& method) {
  if (method.empty()) return std::nullopt;
  std::string m = method;
  for (auto& c : m) {
    // Lowering to one case comes before the token check, so "patch" becomes "PATCH" and matches
    // the comparisons made on the method later.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!is_tchar(c)) return std::nullopt;
  }
  return m;
}

std::string strip_version_prefix(const std::string& path) {
  // The character after the prefix decides: "/v1/jobs" becomes "/jobs" and "/v1?x=1" becomes
  // "?x=1", but "/v10/jobs" stays whole.
  if (path.rfind("/v1", 0) == 0 && (path.size() == 3 || path[3] == '/' || path[3] == '?'))
    return path.substr(3);
  return path;
}

std::string encode_request_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The bytes must be unsigned: a signed negative char would miss the 0x7F test and index `hex`
  // out of range. Byte 0xC3 becomes "%C3". A "%" stays as it is, so an already encoded path isn't
  // encoded twice.
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<Json> relay_api_request(const std::string& method, const std::string& path,
                               const std::optional<Json>& body, bool auth) {
  if (path_refused(path)) return err("http: bad path " + quote_input(path));
  auto m = normalize_method(method);
  if (!m) return err("http: invalid HTTP method");

  http::Request req;
  req.method = *m;
  req.url = api_url(encode_request_path(strip_version_prefix(path)));
  req.header("accept", "application/json");
  req.same_origin_redirects = true;
  // A JSON null counts as no body, the same as an absent one.
  if (body && !body->is_null()) {
    req.header("content-type", "application/json");
    req.body = to_compact(*body);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A request of these methods without a body still says its length (0), as browsers
    // do: without it a server may wait for a body that never comes, or refuse it (411).
    req.body = std::string();
  }

  auto result = run_request_task<Json>([req = std::move(req), auth]() -> ApiResult<Json> {
    // Called on the spot, this lambda brings the bearer and the plain send to one result type, so
    // the failure check below serves both.
    ApiResult<http::Response> answer = [&]() -> ApiResult<http::Response> {
      if (auth) return send_with_bearer(req);
      http::Outcome out = api_client().send(req);
      if (!out) return ApiError::from_failure(out.failure());
      return std::move(out.response());
    }();
    if (!answer) return std::move(answer).error();
    return envelope(*answer);
  });
  if (!result) return err(api_error_message(result.error()));
  return std::move(result).value();
}

Result<Json> fetch_site_public_json(const std::string& path) {
  bool allowed = false;
  for (const char* entry : kSitePublicPathList) {
    std::string e = entry;
    // The entry must be the whole path or be followed by "?": "/api/region-status?x=1" passes,
    // "/api/region-status/x" doesn't.
    if (path == e || (path.rfind(e, 0) == 0 && path.size() > e.size() && path[e.size()] == '?'))
      allowed = true;
  }
  if (!allowed) return err("http: path not allowed: " + quote_input(path));
  // The allow-list fixes the path; only the query is the page's, and it is encoded like
  // a relayed path so it cannot change the request line either.
  if (path.find_first_of("\r\n\t#") != std::string::npos)
    return err("http: path not allowed: " + quote_input(path));

  http::Request req;
  req.method = "GET";
  req.url = deployment().site_origin + encode_request_path(path);
  req.header("accept", "application/json");
  req.same_origin_redirects = true;

  auto result = run_request_task<Json>([req = std::move(req)]() -> ApiResult<Json> {
    http::Outcome out = api_client().send(req);
    if (!out) return ApiError::from_failure(out.failure());
    const http::Response& r = out.response();
    if (!json_text_within_depth(r.body))
      return ApiError::http("error decoding response body: " + json_depth_error());
    Result<SortedJson> parsed = parse_outside_sorted_json(r.body);
    // An unparsable body leaves `data` null, and `ok` and `status` still tell how the request
    // went.
    Json data = parsed ? Json(*parsed) : Json();
    Json env = Json::object();
    env["data"] = data;
    env["ok"] = r.success();
    env["status"] = r.status;
    return env;
  });
  if (!result) return err(api_error_message(result.error()));
  return std::move(result).value();
}

}  // namespace tallow::cloud
