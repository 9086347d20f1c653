#include "cloud/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "core/runtime.h"
#include "core/text_util.h"
#include "core/unique_fd.h"

namespace tallow::http {

namespace {

// ---- process-wide libcurl state ------------------------------------------------------

// DNS answers and TLS sessions shared by every handle. Connections are not put in the
// share: libcurl does not support using a shared connection cache from several threads
// at once, so pooled clients keep their own connections (see Lane).
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Shared& shared() {
  // Never destroyed: transfers of detached tasks may still run at exit.
  static Shared* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* sh = new Shared();
    sh->share = curl_share_init();
    if (sh->share) {
      curl_share_setopt(sh->share, CURLSHOPT_USERDATA, sh);
      curl_share_setopt(sh->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(sh->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return sh;
  }();
  return *s;
}

// One transfer slot: a multi handle (which owns the connections) with one easy handle.
// A pooled client keeps idle lanes, and with them their open connections.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point last_used;

  static Lane make() {
    Lane l;
    l.multi = curl_multi_init();
    l.easy = curl_easy_init();
    return l;
  }
  bool valid() const { return multi && easy; }
  void destroy() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim_ws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string errno_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// Everything one transfer's callbacks need.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;

  // request body
  const std::string* bytes = nullptr;
  size_t bytes_off = 0;
  const BodyStream* stream = nullptr;
  uint64_t stream_sent = 0;

  // response
  Response resp;
  uint64_t max_body = kMaxAnswerBytes;
  bool too_large = false;  // the in-memory body passed max_body
  bool sinking = false;
  std::optional<std::string> io_error;
  // The request went out whole: its headers and every byte of its body were written to
  // the connection (set once the transfer has ended).
  bool sent_whole = false;

  uint64_t last_up = UINT64_MAX, last_up_total = UINT64_MAX;
  uint64_t last_down = UINT64_MAX, last_down_total = UINT64_MAX;
};

// The transfer running on this thread, for `current_answer_header`.
thread_local const Transfer* t_current = nullptr;

struct CurrentTransfer {
  const Transfer* previous;
  explicit CurrentTransfer(const Transfer* t) : previous(t_current) { t_current = t; }
  ~CurrentTransfer() { t_current = previous; }
  CurrentTransfer(const CurrentTransfer&) = delete;
  CurrentTransfer& operator=(const CurrentTransfer&) = delete;
};

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t max = size * n;
  if (t->bytes) {
    size_t left = t->bytes->size() - t->bytes_off;
    size_t k = std::min(left, max);
    std::memcpy(buf, t->bytes->data() + t->bytes_off, k);
    t->bytes_off += k;
    return k;
  }
  if (t->stream) {
    if (rt::cancelled()) return CURL_READFUNC_ABORT;
    uint64_t left = t->stream->length - t->stream_sent;
    if (left == 0) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>({left, max, kPieceSize}));
    if (!t->stream->read) {
      t->io_error = "the request body cannot be read";
      return CURL_READFUNC_ABORT;
    }
    Result<size_t> got = t->stream->read(buf, want);
    if (!got) {
      t->io_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0 || *got > want) {
      t->io_error = "the request body ended after " + std::to_string(t->stream_sent) + " of " +
                    std::to_string(t->stream->length) + " bytes";
      return CURL_READFUNC_ABORT;
    }
    t->stream_sent += *got;
    return *got;
  }
  return 0;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (t->bytes) {
    t->bytes_off = 0;
    return CURL_SEEKFUNC_OK;
  }
  if (t->stream && t->stream->rewind) {
    Status s = t->stream->rewind();
    if (!s) {
      t->io_error = s.error();
      return CURL_SEEKFUNC_FAIL;
    }
    t->stream_sent = 0;
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after a redirect or an interim 1xx): forget the previous one.
    t->resp.headers.clear();
    t->resp.body.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.push_back(
        {lower(trim_ws(line.substr(0, colon))), lossy_utf8(trim_ws(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->req->sink && status >= 200 && status <= 299) {
    t->sinking = true;
    Status s = t->req->sink(std::string_view(data, len));
    if (!s) {
      t->io_error = s.error();
      return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }
  if (len > t->max_body - std::min<uint64_t>(t->max_body, t->resp.body.size())) {
    t->too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (rt::cancelled()) return 1;  // CURLE_ABORTED_BY_CALLBACK
  auto u = [](curl_off_t v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  if (t->req->on_upload && (u(ulnow) != t->last_up || u(ultotal) != t->last_up_total) &&
      (ulnow > 0 || ultotal > 0)) {
    t->last_up = u(ulnow);
    t->last_up_total = u(ultotal);
    t->req->on_upload(t->last_up, t->last_up_total);
  }
  if (t->req->on_download && (u(dlnow) != t->last_down || u(dltotal) != t->last_down_total) &&
      (dlnow > 0 || dltotal > 0)) {
    t->last_down = u(dlnow);
    t->last_down_total = u(dltotal);
    t->req->on_download(t->last_down, t->last_down_total);
  }
  return 0;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::atomic<long> g_stall_calls{StallLimits{}.calls_secs};
std::atomic<long> g_stall_streams{StallLimits{}.streams_secs};

// The failure text of a transfer that got no answer. Never carries the URL's query.
// `stall_secs`: the stall time of the transfer, named when it ran out.
std::string send_failure_text(const std::string& url, CURLcode code, const char* errbuf,
                              long stall_secs) {
  std::string cause = (errbuf && *errbuf) ? std::string(errbuf) : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  // libcurl words the stall limit "Operation too slow..."; the pages look for "timed out".
  if (code == CURLE_OPERATION_TIMEDOUT && cause.find("timed out") == std::string::npos)
    cause = "timed out: less than " + std::to_string(kStallBytesPerSec) + " bytes a second for " +
            std::to_string(stall_secs) + " s";
  // libcurl's texts name hosts, not queries; scrub anyway in case one ever does.
  std::string redacted = redact_url(url);
  replace_all(cause, url, redacted);
  size_t q = url.find('?');
  if (q != std::string::npos && q + 1 < url.size()) replace_all(cause, url.substr(q + 1), "…");
  return lossy_utf8("error sending request for url (" + quote_input(redacted) + "): " + cause);
}

}  // namespace

// ---- Request / Response helpers --------------------------------------------------------

Request& Request::json(const Json& value) {
  body = to_compact(value);
  return header("content-type", "application/json");
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

std::optional<Json> Response::json() const {
  Result<Json> j = parse_outside_json(body);
  if (!j) return std::nullopt;
  return std::move(j).value();
}

std::string current_answer_header(std::string_view name) {
  if (!t_current) return {};
  for (const auto& h : t_current->resp.headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

Result<BodyStream> file_body(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err("path contains a NUL byte");
  // Opened without blocking, so a pipe put where the file was cannot hold the transfer;
  // only a regular file is streamed.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(errno_text(errno));
  return descriptor_body(fd.get());
}

Result<BodyStream> descriptor_body(int fd) {
  struct Owned {
    UniqueFd fd;
    uint64_t offset = 0;
  };
  auto file = std::make_shared<Owned>();
  file->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!file->fd) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return err(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return err(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  BodyStream s;
  s.length = static_cast<uint64_t>(st.st_size);
  // Positioned reads: the caller's descriptor shares the file position with ours, and
  // neither moves the other's.
  s.read = [file](char* buf, size_t max) -> Result<size_t> {
    for (;;) {
      ssize_t got =
          ::pread(file->fd.get(), buf, std::min(max, kPieceSize), static_cast<off_t>(file->offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return err(errno_text(errno));
      file->offset += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  };
  s.rewind = [file]() -> Status {
    file->offset = 0;
    return {};
  };
  return s;
}

StallLimits stall_limits() {
  return {g_stall_calls.load(), g_stall_streams.load()};
}

void set_stall_limits(StallLimits limits) {
  g_stall_calls = limits.calls_secs;
  g_stall_streams = limits.streams_secs;
}

namespace {

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() {
    if (u) curl_url_cleanup(u);
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (!u || curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string v(out);
    curl_free(out);
    return v;
  }
};

// `location` read against `base`, as a browser resolves a relative redirect.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return h.get(CURLUPART_URL);
}

}  // namespace

std::optional<std::string> url_origin(const std::string& url) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = h.get(CURLUPART_SCHEME);
  auto host = h.get(CURLUPART_HOST);
  auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string sc = lower(*scheme);
  if (sc != "http" && sc != "https") return std::nullopt;
  return sc + "://" + lower(*host) + ":" + *port;
}

std::string redact_url(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  // Drop "user:password@" from the authority.
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t auth_begin = scheme + 3;
    size_t auth_end = out.find('/', auth_begin);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_begin) out.erase(auth_begin, at + 1 - auth_begin);
  }
  return lossy_utf8(out);
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

// ---- Client ----------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  std::mutex pool_mu;
  std::vector<Lane> idle;

  Lane acquire() {
    std::vector<Lane> stale;
    Lane got;
    if (options.pooled) {
      auto now = std::chrono::steady_clock::now();
      auto limit = std::chrono::seconds(options.idle_secs);
      std::lock_guard<std::mutex> lk(pool_mu);
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->last_used > limit) {
          stale.push_back(*it);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      if (!idle.empty()) {
        got = idle.back();
        idle.pop_back();
      }
    }
    for (auto& l : stale) l.destroy();
    if (!got.valid()) got = Lane::make();
    return got;
  }

  void release(Lane lane) {
    if (options.pooled && lane.valid()) {
      lane.last_used = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lk(pool_mu);
      if (idle.size() < 16) {
        idle.push_back(lane);
        return;
      }
    }
    lane.destroy();
  }

  ~Impl() {
    for (auto& l : idle) l.destroy();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  shared();
  impl_->options = std::move(options);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const {
  return impl_->options;
}

void Client::close_idle() const {
  std::vector<Lane> lanes;
  {
    std::lock_guard<std::mutex> lk(impl_->pool_mu);
    lanes.swap(impl_->idle);
  }
  for (auto& l : lanes) l.destroy();
}

Outcome Client::send(const Request& req) const {
  const ClientOptions& opt = impl_->options;
  const bool same_origin = req.same_origin_redirects || opt.same_origin_redirects;
  if (!same_origin || opt.max_redirects <= 0) return perform(req, opt.max_redirects > 0);

  // Each hop is checked before it is taken: only a redirect within the first URL's
  // origin is followed, so neither the request (with its bearer) nor the answer taken
  // as the service's ever involves another server.
  const std::optional<std::string> origin = url_origin(req.url);
  if (!origin) return perform(req, false);
  auto refuse = [&](const std::string& cause) -> Outcome {
    return Failure{FailureKind::Send, lossy_utf8("error sending request for url (" +
                                                 quote_input(redact_url(req.url)) + "): " + cause)};
  };
  Request hop = req;
  for (long hops = 0;; ++hops) {
    Outcome out = perform(hop, false);
    if (!out) return out;
    long status = out->status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location = out->header("location");
    if (!redirect || location.empty()) return out;
    if (hops >= opt.max_redirects)
      return refuse("too many redirects (more than " + std::to_string(opt.max_redirects) + ")");
    std::optional<std::string> next = resolve_location(hop.url, location);
    std::optional<std::string> next_origin = next ? url_origin(*next) : std::nullopt;
    if (!next_origin) return refuse("redirected to a URL that is not http or https; not followed");
    if (*next_origin != *origin)
      return refuse("redirected to another origin (" + *next_origin + "); not followed");
    // As browsers do: 303 (and a POST answered 301 or 302) goes on as a GET without a body.
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
      hop.body_stream.reset();
      std::erase_if(hop.headers, [](const Header& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    } else if (hop.body_stream && !hop.body_stream->rewind) {
      return refuse("redirected, and the request body cannot be sent again");
    }
    hop.url = std::move(*next);
  }
}

namespace {

// The options every call takes: the URL as given, http and https only, redirects when
// followed, the stall limit, time limits and connection reuse. Answers the stall limit.
long set_call_options(CURL* e, const Request& req, const ClientOptions& opt, bool follow,
                      char* errbuf) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // The path goes out as given: libcurl would otherwise remove "." and ".." segments and
  // so send a request to another endpoint than the one that was built.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, opt.max_redirects);
  }
  // The stall limit; a long poll's hold comes on top of it.
  const bool streamed = req.body_stream.has_value() || static_cast<bool>(req.sink);
  const long stall_secs =
      (streamed ? g_stall_streams.load() : g_stall_calls.load()) + std::max(0L, req.hold_secs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSec);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_secs);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  if (shared().share) curl_easy_setopt(e, CURLOPT_SHARE, shared().share);
  if (opt.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, opt.timeout_ms);
  if (opt.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  if (opt.pooled) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, opt.idle_secs);
  } else {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPieceSize));
  return stall_secs;
}

// The method, and the body read from memory or a stream through the transfer.
void set_method_and_body(CURL* e, const Request& req, Transfer& t) {
  if (t.stream || t.bytes) {
    curl_off_t len = t.stream ? static_cast<curl_off_t>(t.stream->length)
                              : static_cast<curl_off_t>(t.bytes->size());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// The request's headers, and the callbacks that take the answer into the transfer.
// Answers the header list, which the caller frees once the handle is reset.
curl_slist* set_headers_and_callbacks(CURL* e, const Request& req, Transfer& t) {
  // libcurl would add "Expect: 100-continue" and a form content type to bodies.
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  if ((t.stream || t.bytes) && !has_content_type)
    headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  return headers;
}

struct Ran {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
};

// Drives the transfer on the lane's multi handle until it ends or the task is cancelled;
// an abort wakes the poll at once.
Ran run_transfer(CURLM* multi, CURL* e, char* errbuf) {
  Ran ran;
  curl_multi_add_handle(multi, e);
  {
    std::stop_callback wake(rt::current_stop_token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (rt::cancelled()) {
        ran.cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        ran.result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == e) ran.result = m->data.result;
        }
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, e);
  return ran;
}

// What the ended transfer comes to: cancelled, too large, failed, or the answer.
Outcome outcome_of(const Request& req, Transfer& t, const Ran& ran, const char* errbuf,
                   long stall_secs) {
  if (ran.cancelled || (ran.result == CURLE_ABORTED_BY_CALLBACK && rt::cancelled()))
    return Failure{FailureKind::Cancelled, rt::kCancelled};
  if (t.too_large)
    return Failure{
        FailureKind::Send,
        lossy_utf8("error reading response body from url (" + quote_input(redact_url(req.url)) +
                   "): larger than " + std::to_string(t.max_body) + " bytes")};
  if (ran.result != CURLE_OK) {
    if (t.io_error) return Failure{FailureKind::Io, *t.io_error};
    // A request that makes something and went out whole may be at the peer already.
    const FailureKind kind =
        req.creates && t.sent_whole ? FailureKind::MayHaveArrived : FailureKind::Send;
    return Failure{kind, send_failure_text(req.url, ran.result, errbuf, stall_secs),
                   ran.result == CURLE_OPERATION_TIMEDOUT};
  }
  // A gateway that answers in the peer's place for a failed or timed-out exchange with it
  // cannot say whether the peer made the thing.
  if (req.creates && (t.resp.status == 502 || t.resp.status == 504))
    return Failure{FailureKind::MayHaveArrived,
                   lossy_utf8("error sending request for url (" + quote_input(redact_url(req.url)) +
                              "): the gateway answered " + std::to_string(t.resp.status))};
  return std::move(t.resp);
}

}  // namespace

Outcome Client::perform(const Request& req, bool follow) const {
  if (rt::cancelled()) return Failure{FailureKind::Cancelled, rt::kCancelled};
  const ClientOptions& opt = impl_->options;
  Lane lane = impl_->acquire();
  if (!lane.valid()) {
    lane.destroy();
    return Failure{FailureKind::Send, "error sending request for url (" + redact_url(req.url) +
                                          "): the HTTP client could not be set up"};
  }
  CURL* e = lane.easy;
  curl_easy_reset(e);

  Transfer t;
  t.req = &req;
  t.easy = e;
  CurrentTransfer current(&t);
  t.max_body = opt.max_answer_bytes;
  if (req.body_stream) {
    t.stream = &*req.body_stream;
    if (req.body_stream->rewind) {
      if (Status s = req.body_stream->rewind(); !s) {
        impl_->release(lane);
        return Failure{FailureKind::Io, s.error()};
      }
    }
  } else if (req.body) {
    t.bytes = &*req.body;
  }

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  const long stall_secs = set_call_options(e, req, opt, follow, errbuf);
  set_method_and_body(e, req, t);
  curl_slist* headers = set_headers_and_callbacks(e, req, t);
  const Ran ran = run_transfer(lane.multi, e, errbuf);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  t.resp.status = status;
  t.resp.url = eff ? eff : req.url;
  // What reached the connection: the request's header bytes (libcurl counts them as they
  // are written) and the body bytes written after them.
  long request_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  const uint64_t body_length = t.stream ? t.stream->length : t.bytes ? t.bytes->size() : 0;
  t.sent_whole =
      request_bytes > 0 && body_bytes >= 0 && static_cast<uint64_t>(body_bytes) >= body_length;
  // Detach our stack objects from the handle before it goes back to the pool.
  curl_easy_reset(e);
  curl_slist_free_all(headers);
  impl_->release(lane);
  return outcome_of(req, t, ran, errbuf, stall_secs);
}

}  // namespace tallow::http
