#include "standin/standin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace standin {

namespace {

const char* const kScriptedPath = "/__standin/scripted";

std::vector<std::pair<const char*, RouteInstaller>>& installers() {
  static std::vector<std::pair<const char*, RouteInstaller>> list;
  return list;
}

}  // namespace

Registrar::Registrar(const char* name, RouteInstaller install) {
  installers().emplace_back(name, install);
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::optional<nlohmann::json> parse_body(const httplib::Request& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

StandIn::StandIn(Options options) : options_(std::move(options)) {
  // Enough workers that held requests and long polls never block the others.
  server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server_.set_keep_alive_max_count(1000);
  // No limit (0 would refuse every body); large uploads stream through.
  server_.set_payload_max_length(std::numeric_limits<size_t>::max());
  server_.set_read_timeout(300, 0);
  server_.set_write_timeout(300, 0);
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
  // The body is read after the pre-routing step, so the log gets it afterwards. A scripted
  // answer goes through this internal route, so that its body is read (and logged) too and
  // the connection stays in step for the next request.
  server_.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) { finish_log(req); });
  auto scripted = [this](const httplib::Request& req, httplib::Response& res) {
    answer_scripted(req, res);
  };
  server_.Get(kScriptedPath, scripted);
  server_.Post(kScriptedPath, scripted);
  server_.Put(kScriptedPath, scripted);
  server_.Patch(kScriptedPath, scripted);
  server_.Delete(kScriptedPath, scripted);
  server_.Options(kScriptedPath, scripted);
  if (options_.verbose) {
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "[standin] %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                   res.status);
    });
  }
  server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"ok", true}, {"service", "tallowmere-standin"}});
  });
  for (auto& [name, install] : installers()) {
    (void)name;
    install(*this);
  }
  // Installed after every route file, so it only answers what no route (and no script)
  // took: an unknown API path gets a JSON 404, as the service gives.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 404, {{"detail", "Not Found"}});
  };
  const char* any_api = R"(/api/v1(/.*)?)";
  server_.Get(any_api, not_found);
  server_.Post(any_api, not_found);
  server_.Put(any_api, not_found);
  server_.Patch(any_api, not_found);
  server_.Delete(any_api, not_found);
  server_.Options(any_api, not_found);
}

StandIn::~StandIn() { stop(); }

int StandIn::start(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ < 0) return -1;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void StandIn::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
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
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
  return !stopping_;
}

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
      {"TALLOWMERE_SUPPORT_EMAIL", "support@tallowmere.invalid"},
  };
}

httplib::Server::HandlerResponse StandIn::pre_route(const httplib::Request& req,
                                                    httplib::Response& res) {
  ScriptKey key{req.method, req.path};
  std::optional<Scripted> answer;
  bool hold = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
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
    r.body = req.body;
    log_.push_back(std::move(r));
    pending_log_[&req] = log_.size() - 1;
    cv_.notify_all();

    auto h = holds_.find(key);
    hold = h != holds_.end() && h->second;
    if (hold) {
      ++held_now_;
      cv_.notify_all();
      cv_.wait(lk, [&] {
        auto it = holds_.find(key);
        return stopping_ || it == holds_.end() || !it->second;
      });
      --held_now_;
      cv_.notify_all();
    }
    auto s = scripts_.find(key);
    if (s != scripts_.end() && !s->second.empty()) {
      answer = s->second.front();
      if (answer->times == 1) s->second.erase(s->second.begin());
    }
    if (answer) pending_script_[&req] = *answer;
  }
  if (hold && stopping()) {
    res.status = 503;
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (answer) {
    // Routed to the internal scripted route, which answers once the body has been read.
    const_cast<httplib::Request&>(req).path = kScriptedPath;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void StandIn::answer_scripted(const httplib::Request& req, httplib::Response& res) {
  std::optional<Scripted> answer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pending_script_.find(&req);
    if (it != pending_script_.end()) {
      answer = std::move(it->second);
      pending_script_.erase(it);
    }
  }
  if (!answer) {
    res.status = 404;
    return;
  }
  if (answer->delay_ms > 0) sleep_ms(answer->delay_ms);
  res.status = answer->status;
  for (const auto& [k, v] : answer->headers) res.set_header(k, v);
  res.set_content(answer->body, answer->content_type);
}

void StandIn::finish_log(const httplib::Request& req) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pending_log_.find(&req);
  if (it != pending_log_.end()) {
    if (it->second < log_.size()) log_[it->second].body = req.body;
    pending_log_.erase(it);
  }
  pending_script_.erase(&req);
}

std::vector<LoggedRequest> StandIn::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

std::vector<LoggedRequest> StandIn::requests_to(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
  return out;
}

void StandIn::clear_log() {
  std::lock_guard<std::mutex> lk(mu_);
  log_.clear();
  pending_log_.clear();
}

void StandIn::script(const std::string& method, const std::string& path, Scripted answer) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& list = scripts_[ScriptKey{method, path}];
  if (answer.times == 0) list.clear();
  list.push_back(std::move(answer));
  // Once-only answers are served before a standing one.
  std::stable_sort(list.begin(), list.end(),
                   [](const Scripted& a, const Scripted& b) { return a.times > b.times; });
}

void StandIn::clear_scripts() {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_.clear();
}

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
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return held_now_ >= n; });
}

}  // namespace standin
