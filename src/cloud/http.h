// HTTP over libcurl: the clients of every remote peer.
//
// A `Client` carries the settings of one purpose (user agent, time limits). Transfers
// run on the calling thread and end at once when the calling task is aborted
// (`rt::cancelled()`): the transfer loop wakes on the abort and drops the transfer.
//
// Every client:
//   - speaks http and https only, also on redirects (file://, ftp:// ... are refused);
//   - follows up to 10 redirects; a custom "authorization" header is never sent to
//     another host than the one of the first URL (libcurl drops it on such a redirect);
//     a request marked `same_origin_redirects` (the service's calls), or any request of a
//     client made with that option (the identity provider's), follows them only within
//     the origin of its URL and fails on a redirect anywhere else;
//   - has a stall limit: a transfer that moves fewer than `kStallBytesPerSec` bytes a
//     second for `stall_limits().calls_secs` seconds (`streams_secs` for a streamed
//     upload or download) fails with a cause that begins "timed out";
//   - takes proxies from the environment (http_proxy, https_proxy, no_proxy, ...) and
//     verifies certificates against the system store;
//   - never sends "Expect: 100-continue";
//   - names a URL in its failure texts without its query or user info, so a key or a
//     presigned signature never reaches an error text or a log line.
//
// Pooled clients (`ClientOptions::pooled`) keep idle connections for reuse and drop them
// after `idle_secs`; DNS answers and TLS sessions are shared by all clients of the
// process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow::http {

inline constexpr const char* kServiceUserAgent = "Tallowmere-Desktop/2.2";

// Largest piece a streamed body is read or written in.
inline constexpr size_t kPieceSize = 64 * 1024;

// Largest answer body held in memory (`Response::body`). Large transfers stream to a
// sink instead, which has no such ceiling.
inline constexpr uint64_t kMaxAnswerBytes = 64ull * 1024 * 1024;

// The stall limit: fewer than this many bytes a second, up or down, for the stall time
// of the transfer ends it.
inline constexpr long kStallBytesPerSec = 16;
struct StallLimits {
  long calls_secs = 30;     // every call
  long streams_secs = 120;  // a streamed upload (`body_stream`) or download (`sink`)
};
// Process-wide; tests shorten them.
StallLimits stall_limits();
void set_stall_limits(StallLimits limits);

struct ClientOptions {
  std::string user_agent = kServiceUserAgent;
  long timeout_ms = 0;          // whole transfer; 0 = no limit
  long connect_timeout_ms = 0;  // 0 = no limit of our own (libcurl's connect default applies)
  bool pooled = false;          // keep connections between requests
  long idle_secs = 60;          // pooled: idle connections are closed after this long
  long max_redirects = 10;      // 0 = do not follow redirects
  // Every request of this client is taken as marked `same_origin_redirects`.
  bool same_origin_redirects = false;
  // An answer body kept in memory that grows past this ends the transfer with a Send
  // failure: "error reading response body from url ({url}): larger than {n} bytes".
  uint64_t max_answer_bytes = kMaxAnswerBytes;
};

// A request body read piece by piece (at most `kPieceSize` at a time).
struct BodyStream {
  uint64_t length = 0;  // sent as content-length
  // Fills `buf` with up to `max` bytes; answers how many (0 = end), or an error text,
  // which fails the transfer with `FailureKind::Io`.
  std::function<Result<size_t>(char* buf, size_t max)> read;
  // Goes back to the first byte (for a resend or a redirect). Null: cannot be rewound.
  std::function<Status()> rewind;
};

// Streams a file. Fails with "{strerror} (os error {errno})" when it cannot be opened.
// The length is the file's size when opened; a file that shrinks meanwhile fails the
// transfer rather than sending fewer bytes than announced.
Result<BodyStream> file_body(const std::string& path);

// Streams the regular file open at `fd` from its first byte, through a descriptor of its
// own (`fd` stays the caller's to close, and its file position is not used). The length is
// the file's size now; failures as for `file_body`, "not a regular file" for anything else.
Result<BodyStream> descriptor_body(int fd);

// Receives a 2xx answer's body piece by piece; an error text fails the transfer with
// `FailureKind::Io`. Answers of other statuses are kept in `Response::body` instead.
using BodySink = std::function<Status(std::string_view piece)>;

// Inside a sink: a header of the answer whose body it receives (name in any case), or
// empty when that answer has none. Empty anywhere else.
std::string current_answer_header(std::string_view name);

// Progress of a transfer: bytes done and the total (0 when unknown).
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // sent as given (upper case expected)
  std::string url;
  std::vector<Header> headers;

  std::optional<std::string> body;        // bytes sent as they are
  std::optional<BodyStream> body_stream;  // or a streamed body (takes precedence)

  // Redirects are followed only within the origin (scheme, host and port) of `url`; a
  // redirect to any other origin fails the transfer, its answer is never taken.
  bool same_origin_redirects = false;
  // How long the server may hold the request before it answers (a long poll): the
  // stall time counts on top of it.
  long hold_secs = 0;
  // The request makes something at the peer (a job): when it ends without the peer's
  // answer after it went out whole, or a gateway answers 502 or 504 in the peer's place,
  // it fails with `FailureKind::MayHaveArrived` instead of `Send`.
  bool creates = false;

  BodySink sink;  // set: a 2xx body goes here instead of Response::body
  ProgressFn on_upload;
  ProgressFn on_download;

  Request& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  // "authorization: Bearer {token}"
  Request& bearer(const std::string& token) { return header("authorization", "Bearer " + token); }
  // The body as JSON bytes with "content-type: application/json".
  Request& json(const Json& value);
};

struct Response {
  long status = 0;
  std::string body;             // raw bytes; not valid UTF-8 necessarily
  std::vector<Header> headers;  // of the final answer, names in lower case
  std::string url;              // the final URL after redirects (may carry a query: never log it)

  bool success() const { return status >= 200 && status <= 299; }
  // The body as text, invalid UTF-8 replaced by U+FFFD.
  std::string text() const { return lossy_utf8(body); }
  // The first value of a header (name in any case), or empty.
  std::string header(std::string_view name) const;
  // The body as one JSON value (decoded lossily); nullopt when it is not JSON or nests
  // deeper than `kMaxJsonDepth`.
  std::optional<Json> json() const;
};

enum class FailureKind {
  Send,  // no answer: connection, TLS, name resolution, redirect, refused scheme
  // A `creates` request that may have reached the peer and got no answer of it: the
  // connection dropped or stalled after the request (headers and the whole body) was
  // sent, or a gateway answered 502 or 504. Refused, unresolved, or stalled before the
  // request went out whole stays `Send`: the peer cannot have it.
  MayHaveArrived,
  Io,         // the body stream or the sink failed
  Cancelled,  // the calling task was aborted
};

struct Failure {
  FailureKind kind = FailureKind::Send;
  // Send, MayHaveArrived: "error sending request for url ({url}): {cause}" (a gateway's
  // answer: "... : the gateway answered {status}"), or the text of an answer over the size
  // ceiling; Io: the stream's or sink's text; Cancelled: "cancelled".
  std::string text;
  // Send, MayHaveArrived: a time limit ended it (the request's whole-transfer limit, or the
  // stall rule), as libcurl's code says, whatever its text.
  bool timed_out = false;
};

// A response or the failure to get one.
class Outcome {
 public:
  Outcome(Response r) : response_(std::move(r)) {}  // NOLINT
  Outcome(Failure f) : failure_(std::move(f)) {}    // NOLINT
  bool ok() const { return response_.has_value(); }
  explicit operator bool() const { return ok(); }
  Response& response() { return *response_; }
  const Response& response() const { return *response_; }
  Response* operator->() { return &*response_; }
  const Failure& failure() const { return failure_; }

 private:
  std::optional<Response> response_;
  Failure failure_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the whole answer (or streams it to the sink).
  // Safe to call from many threads at once.
  Outcome send(const Request& request) const;

  const ClientOptions& options() const;

  // Closes the pooled idle connections now (tests: before their stand-in stops, which
  // would otherwise wait for the server's keep-alive timeout).
  void close_idle() const;

 private:
  // One transfer; libcurl follows redirects itself when `follow`.
  Outcome perform(const Request& request, bool follow) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "scheme://host:port" of an absolute http(s) URL, scheme and host in lower case and the
// port always written (the scheme's default when none is given); none when the text is
// not such a URL.
std::optional<std::string> url_origin(const std::string& url);

// The URL without its query, fragment and user info: what failure texts and log lines
// may show.
std::string redact_url(std::string_view url);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, a space as
// "+", every other byte as "%XX" (upper case).
std::string form_encode(std::string_view text);

// "k1=v1&k2=v2" with both sides form-encoded.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tallow::http
