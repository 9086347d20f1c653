// GCC 12 warns falsely inside libstdc++'s regex compiler when it is built with the
// sanitizers (the route table compiles its patterns here).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "standin/standin.h"

#include "standin/minisign_signer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace standin {

namespace {

// The list is a function-local static so that it exists on first use: Registrars are meant to be
// static objects in other source files, and the order in which those are constructed across files
// is unspecified.
std::vector<std::pair<const char*, RouteInstaller>>& installers() {
  static std::vector<std::pair<const char*, RouteInstaller>> list;
  return list;
}

// The HTTP library listens with a queue of 5 pending connections, and the kernel resets
// clients beyond it when many connect at once (a folder of new files being uploaded); a
// real service is never that small. Listening again on the bound socket widens its queue.
void widen_listen_queue(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips names that are not numbers (`.` and `..`) and the descriptor this scan itself opened.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // On a descriptor that is no socket the call fails, so plain files and pipes drop out here
    // along with sockets that are not listening.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
        !listening)
      continue;
    sockaddr_in addr{};
    // `len` is both input and output, so it must be set again after the call above wrote to it.
    len = sizeof addr;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
      continue;
    (void)::listen(static_cast<int>(fd), SOMAXCONN);
  }
  ::closedir(dir);
}

}  // namespace

// Stores the pointer to the name, not its text. A StandIn runs the installers present when it is
// constructed; one registered later does not reach it.
Registrar::Registrar(const char* name, RouteInstaller install) {
  installers().emplace_back(name, install);
}

Routes::Handler serve(StandIn& s, StandInHandler handler) {
  return
      [&s, handler](const httplib::Request& req, httplib::Response& res) { handler(s, req, res); };
}

Routes::HandlerWithContentReader serve(StandIn& s, StandInReaderHandler handler) {
  return [&s, handler](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { handler(s, req, res, reader); };
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::optional<nlohmann::json> parse_body(const httplib::Request& req) {
  // The `false` turns off exceptions: malformed or empty text gives a discarded value, hence
  // nullopt. The text `null` is valid JSON and does come back as a value, so callers still check
  // the type.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> parse_variants(const httplib::Request& req, httplib::Response& res,
                                             const nlohmann::json& allowed) {
  auto body = parse_body(req);
  if (!body || !body->is_object()) {
    reply_json(res, 422, {{"detail", "a JSON object of variants is expected"}});
    return std::nullopt;
  }
  for (const auto& [key, value] : body->items()) {
    // The order matters: `contains` must pass before `allowed[key]` is read, because indexing a
    // const object with an absent key is undefined. With `allowed` {"plan": ["a", "b"]}, the body
    // {"plan": "b"} passes, while {"plan": "c"} and {"plan": 1} give 422 naming `plan`. An empty
    // object passes.
    bool ok = allowed.contains(key) && value.is_string() &&
              std::find(allowed[key].begin(), allowed[key].end(), value) != allowed[key].end();
    if (!ok) {
      reply_json(res, 422, {{"detail", "unknown variant: " + key}});
      return std::nullopt;
    }
  }
  return body;
}

// An absent key leaves `slot` as it was. A value that is not a string would make `get` throw, so
// pass a body that parse_variants accepted.
void take_variant(const nlohmann::json& body, const char* key, std::string& slot) {
  if (body.contains(key)) slot = body[key].get<std::string>();
}

Routes& Routes::add(const std::string& method, const std::string& pattern, Handler h,
                    HandlerWithContentReader r) {
  std::lock_guard<std::mutex> lk(mu_);
  // A malformed pattern throws std::regex_error here, at registration. Each caller fills just one
  // of the two handlers, and run_route relies on that to tell plain routes from streaming ones.
  routes_.push_back(Route{method, std::regex(pattern), std::move(h), std::move(r)});
  return *this;
}

Routes& Routes::Get(const std::string& p, Handler h) {
  return add("GET", p, std::move(h), {});
}
Routes& Routes::Post(const std::string& p, Handler h) {
  return add("POST", p, std::move(h), {});
}
// A lambda selects this overload by taking three arguments; with two it becomes a plain route.
Routes& Routes::Post(const std::string& p, HandlerWithContentReader h) {
  return add("POST", p, {}, std::move(h));
}
Routes& Routes::Put(const std::string& p, Handler h) {
  return add("PUT", p, std::move(h), {});
}
Routes& Routes::Put(const std::string& p, HandlerWithContentReader h) {
  return add("PUT", p, {}, std::move(h));
}
Routes& Routes::Patch(const std::string& p, Handler h) {
  return add("PATCH", p, std::move(h), {});
}
Routes& Routes::Patch(const std::string& p, HandlerWithContentReader h) {
  return add("PATCH", p, {}, std::move(h));
}
Routes& Routes::Delete(const std::string& p, Handler h) {
  return add("DELETE", p, std::move(h), {});
}
Routes& Routes::Delete(const std::string& p, HandlerWithContentReader h) {
  return add("DELETE", p, {}, std::move(h));
}
Routes& Routes::Options(const std::string& p, Handler h) {
  return add("OPTIONS", p, std::move(h), {});
}

std::optional<Routes::Route> Routes::find(const std::string& method,
                                          const std::string& path) const {
  // The two branches differ in value category, so the result is a temporary string in both cases;
  // binding it to the reference keeps it alive until the function returns.
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  std::lock_guard<std::mutex> lk(mu_);
  // Registration order decides between overlapping patterns. The route is returned as a copy, so
  // its handler runs without the table's lock.
  for (const auto& r : routes_)
    if (r.method == m && std::regex_match(path, r.pattern)) return r;
  return std::nullopt;
}

StandIn::StandIn(Options options) : options_(std::move(options)) {
  // Enough workers that held requests and long polls never block the others.
  server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server_.set_keep_alive_max_count(1000);
  // An answer's head and body leave in separate writes: without this, the body waits for
  // the client's delayed acknowledgement of the head (some 40 ms an answer).
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(300, 0);
  server_.set_write_timeout(300, 0);
  if (options_.verbose) {
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "[standin] %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                   res.status);
    });
  }
  // Every request comes to `handle`: the ones with a body through a content reader, so the
  // stand-in reads (or streams) the body itself before anything answers.
  const std::string any = R"([\s\S]*)";
  // A null reader tells `handle` that the body, if there is one, is already in `req.body`.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  };
  auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { handle(req, res, &reader); };
  server_.Get(any, plain);
  server_.Options(any, plain);
  // Both forms are registered because the library chooses between them by whether it expects a
  // body; either way the request ends up in `handle`.
  server_.Post(any, plain).Post(any, streamed);
  server_.Put(any, plain).Put(any, streamed);
  server_.Patch(any, plain).Patch(any, streamed);
  server_.Delete(any, plain).Delete(any, streamed);

  routes_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"ok", true}, {"service", "tallowmere-standin"}});
  });
  // Installers run before start(), while `port_` is still -1, so a route that needs origin() must
  // ask for it when a request comes, not at installation.
  for (auto& [name, install] : installers()) {
    (void)name;
    install(*this);
  }
  // Installed after every route file, so it only answers what no route (and no script)
  // took: an unknown API path gets a JSON 404, as the service gives.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 404, {{"detail", "Not Found"}});
  };
  // Matches `/api/v1` and `/api/v1/x` but not `/api/v10`. Since the first match wins, a route
  // added under this prefix after construction is never reached.
  const std::string any_api = R"(/api/v1(/.*)?)";
  routes_.Get(any_api, not_found);
  routes_.Post(any_api, not_found);
  routes_.Put(any_api, not_found);
  routes_.Patch(any_api, not_found);
  routes_.Delete(any_api, not_found);
  routes_.Options(any_api, not_found);
}

// Destroying a std::thread that is still joinable ends the process, and the handlers use this
// object, so the server has to be down before the members go.
StandIn::~StandIn() {
  stop();
}

int StandIn::start(int port) {
  // Binding happens here rather than in the thread, so the port, or the failure, is known before
  // returning.
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ < 0) return -1;
  widen_listen_queue(port_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most 500 × 2 ms, about a second, for the accept loop to run, so that a stop() soon
  // afterwards finds a running server. The port is returned even if the wait runs out.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void StandIn::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Makes a repeated call, such as the destructor's after an explicit stop(), return at once.
    // `stopping_` is never set back, so a stopped object keeps refusing holds and sleeps.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Must come before the join: workers waiting in a hold or in sleep_ms would otherwise keep the
  // server thread from finishing.
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool StandIn::stopping() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopping_;
}

bool StandIn::sleep_ms(int ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // `cv_` is also notified for log entries and holds, so the predicate is what keeps those
  // wake-ups from cutting the sleep short.
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
  return !stopping_;
}

// Call it after a successful start(), since the addresses are built from `port_`. The crash DSN
// has a user part before the host and so cannot be made from origin().
std::vector<std::pair<std::string, std::string>> StandIn::environment() const {
  std::string o = origin();
  return {
      {"TALLOWMERE_SITE_ORIGIN", o},
      {"TALLOWMERE_IDP_PASSWORD_URL", o + "/idp/v1/accounts:signInWithPassword"},
      {"TALLOWMERE_IDP_CUSTOM_TOKEN_URL", o + "/idp/v1/accounts:signInWithCustomToken"},
      {"TALLOWMERE_IDP_REFRESH_URL", o + "/idp/v1/token"},
      {"TALLOWMERE_IDP_API_KEY", "standin-web-api-key"},
      {"TALLOWMERE_ANALYTICS_URL", o + "/analytics/batch"},
      {"TALLOWMERE_ANALYTICS_KEY", "standin-analytics-key"},
      {"TALLOWMERE_CRASH_DSN", "http://standin@127.0.0.1:" + std::to_string(port_) + "/1"},
      {"TALLOWMERE_UPDATE_URL", o + "/audio/desktop/updates.json"},
      {"TALLOWMERE_UPDATE_PUBKEY", public_key_setting(update_signing_key())},
      {"TALLOWMERE_SUPPORT_EMAIL", "support@tallowmere.invalid"},
      {"TALLOWMERE_NOTION_API_BASE", o + "/notion"},
  };
}

namespace {

// The whole body of a request that the stand-in reads itself.
std::string read_body(const httplib::Request& req, const httplib::ContentReader* reader) {
  if (!reader) return req.body;
  std::string body;
  (*reader)([&](const char* data, size_t n) {
    body.append(data, n);
    return true;
  });
  return body;
}

LoggedRequest logged(const httplib::Request& req, const std::string& body) {
  LoggedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.headers) {
    // cpp-httplib adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    r.headers.emplace(k, v);
  }
  r.body = body;
  return r;
}

// Runs the route with `matches` set as httplib does. A streaming route reads `stream` (the
// request's own reader) or, when the stand-in read the body first, a replay of `body`.
void run_route(const Routes::Route& route, const httplib::Request& req, std::string body,
               httplib::Response& res, const httplib::ContentReader* stream) {
  // Works on a copy because the request is const, while `body` and `matches` have to be set.
  httplib::Request routed = req;
  routed.body = std::move(body);
  // The matches hold iterators into the string that was matched, so this must run on the copy's
  // own path.
  std::regex_match(routed.path, routed.matches, route.pattern);
  if (route.handler) {
    route.handler(routed, res);
  } else if (stream) {
    route.reader_handler(routed, res, *stream);
  } else {
    // Replays the body that was read already to the streaming route.
    std::string replay = std::move(routed.body);
    // A moved-from string has unspecified content; clearing it gives the route the empty `body` it
    // would see when streaming.
    routed.body.clear();
    // Hands over the whole body in one call, or makes no call when it is empty. The reader refers
    // to the local `replay`, so the route must finish reading before it returns.
    httplib::ContentReader again(
        [&replay](httplib::ContentReceiver receiver) {
          return replay.empty() || receiver(replay.data(), replay.size());
        },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    route.reader_handler(routed, res, again);
  }
}

void answer_scripted(const Scripted& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  res.set_content(answer.body, answer.content_type);
}

}  // namespace

bool StandIn::intercepted(const ScriptKey& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto h = holds_.find(key);
  auto s = scripts_.find(key);
  // A used-up script leaves an empty list under its key, so finding the key is not enough.
  return (h != holds_.end() && h->second) || (s != scripts_.end() && !s->second.empty());
}

bool StandIn::wait_while_held(std::unique_lock<std::mutex>& lk, const ScriptKey& key) {
  auto h = holds_.find(key);
  bool held = h != holds_.end() && h->second;
  if (!held) return true;
  // Counted and announced before waiting, which is what lets wait_held see this request. The wait
  // then gives up `mu_`, so release() can get in.
  ++held_now_;
  cv_.notify_all();
  cv_.wait(lk, [&] {
    // Looks the key up afresh on each wake-up, because release() erases the entry and `h` would no
    // longer be valid.
    auto it = holds_.find(key);
    return stopping_ || it == holds_.end() || !it->second;
  });
  --held_now_;
  cv_.notify_all();
  return !stopping_;
}

std::optional<Scripted> StandIn::take_script(const ScriptKey& key) {
  auto s = scripts_.find(key);
  if (s == scripts_.end() || s->second.empty()) return std::nullopt;
  Scripted answer = s->second.front();
  // With `times` 2, the first request leaves 1 and the second reaches 0 and removes the answer. A
  // standing answer has 0, fails the first test and is never counted down.
  if (answer.times > 0 && --s->second.front().times == 0) s->second.erase(s->second.begin());
  return answer;
}

void StandIn::handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  // The key takes the method literally: a script or hold for GET does not catch a HEAD request,
  // although the route lookup treats HEAD as GET.
  ScriptKey key{req.method, req.path};
  std::optional<Routes::Route> route = routes_.find(req.method, req.path);
  // A streaming route reads the body itself, unless the stand-in has to answer first.
  bool stream_through = reader && route && route->reader_handler && !intercepted(key);
  // The body is read before `mu_` is taken, so a slow upload does not block other requests. For a
  // body streamed through, the log entry's body stays empty.
  std::string body = stream_through ? std::string() : read_body(req, reader);

  std::optional<Scripted> answer;
  {
    std::unique_lock<std::mutex> lk(mu_);
    log_.push_back(logged(req, body));
    cv_.notify_all();
    if (!wait_while_held(lk, key)) {
      res.status = 503;
      return;
    }
    // Taken only after the hold ends, so an answer scripted while the request is held still
    // applies to it.
    answer = take_script(key);
  }
  if (answer) {
    if (answer->delay_ms > 0) sleep_ms(answer->delay_ms);
    return answer_scripted(*answer, res);
  }
  if (!route) {
    res.status = 404;
    return;
  }
  run_route(*route, req, std::move(body), res, stream_through ? reader : nullptr);
}

std::vector<LoggedRequest> StandIn::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

std::vector<LoggedRequest> StandIn::requests_to(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<LoggedRequest> out;
  // Compares text, not path segments: the prefix `/api/v1/up` also finds `/api/v1/uploads`, and an
  // empty prefix finds everything.
  for (const auto& r : log_)
    if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
  return out;
}

// A request is logged once, before its hold, so clearing while it is held drops its entry for
// good.
void StandIn::clear_log() {
  std::lock_guard<std::mutex> lk(mu_);
  log_.clear();
}

void StandIn::script(const std::string& method, const std::string& path, Scripted answer) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& list = scripts_[ScriptKey{method, path}];
  // Negative counts become 0 too, so the removal here and the sort below see one single form of
  // standing answer.
  if (answer.times <= 0) {
    answer.times = 0;
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const Scripted& s) { return s.times == 0; }),
        list.end());
  }
  list.push_back(std::move(answer));
  // Limited answers are served before a standing one, each group in scripting order.
  std::stable_sort(list.begin(), list.end(), [](const Scripted& a, const Scripted& b) {
    // Adding B (2 times) to [A (once), S (standing)] gives [A, S, B], which sorts to [A, B, S].
    return (a.times > 0) > (b.times > 0);
  });
}

void StandIn::clear_scripts() {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_.clear();
}

// Holds do not add up: holding the same key twice is undone by one release. Requests already past
// the check in `handle` are not affected.
void StandIn::hold(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  holds_[ScriptKey{method, path}] = true;
}

void StandIn::release(const std::string& method, const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    holds_.erase(ScriptKey{method, path});
  }
  cv_.notify_all();
}

void StandIn::release_all() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    holds_.clear();
  }
  cv_.notify_all();
}

int StandIn::held_now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_now_;
}

bool StandIn::wait_held(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The condition is tested before waiting, so requests held before this call count as well.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return held_now_ >= n; });
}

}  // namespace standin
