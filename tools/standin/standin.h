// The stand-in service: plays the transcription service, its identity provider, object
// storage, update host, analytics, crash reports, Notion and webhook receivers on
// 127.0.0.1, for development and tests. Its transcripts are canned and say so.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

struct Options {
  std::string demo_email = "demo@tallowmere.test";
  std::string demo_password = "demo-password-1";
  bool verbose = false;  // print each request to standard error
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path with query
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// A scripted answer for a method and path. Used once (`times` 1) or for every request
// until cleared (`times` 0).
struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  int times = 0;
  std::map<std::string, std::string> headers;
};

class StandIn;

// Each route file registers an installer: `static Registrar r("name", &install);`.
using RouteInstaller = void (*)(StandIn&);
struct Registrar {
  Registrar(const char* name, RouteInstaller install);
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts listening on 127.0.0.1:`port` (0 picks a free port) in the background.
  // Answers the port, or -1 when it cannot listen.
  int start(int port = 0);
  void stop();

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The environment that points the application at this stand-in: NAME=VALUE pairs.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Request log: every request as it arrives (held ones included).
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(const std::string& path_prefix) const;
  void clear_log();

  // Scripted answers, matched on method and exact path (query ignored).
  void script(const std::string& method, const std::string& path, Scripted answer);
  void clear_scripts();

  // Holds matching requests until released (or the stand-in stops).
  void hold(const std::string& method, const std::string& path);
  void release(const std::string& method, const std::string& path);
  void release_all();
  // How many requests are being held right now.
  int held_now() const;
  // Waits until at least `n` requests are held; false after `timeout_ms`.
  bool wait_held(int n, int timeout_ms = 5000) const;

  httplib::Server& server() { return server_; }
  const Options& options() const { return options_; }

  // Per-feature state that route files keep between requests, by name.
  template <class T>
  T& state(const std::string& key) {
    std::lock_guard<std::mutex> lk(state_mu_);
    auto& slot = states_[key];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // True once stop() was called; long-running handlers end early then.
  bool stopping() const;
  // Sleeps up to `ms`, ending early when the stand-in stops. False when stopping.
  bool sleep_ms(int ms) const;

 private:
  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
  void answer_scripted(const httplib::Request& req, httplib::Response& res);
  void finish_log(const httplib::Request& req);

  Options options_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LoggedRequest> log_;
  struct ScriptKey {
    std::string method, path;
    bool operator<(const ScriptKey& o) const {
      return method != o.method ? method < o.method : path < o.path;
    }
  };
  std::map<ScriptKey, std::vector<Scripted>> scripts_;
  std::map<ScriptKey, bool> holds_;
  int held_now_ = 0;
  // Requests being answered: their log entries (filled with the body once it was read)
  // and the scripted answers still to give.
  std::map<const httplib::Request*, size_t> pending_log_;
  std::map<const httplib::Request*, Scripted> pending_script_;
  bool stopping_ = false;

  std::mutex state_mu_;
  std::map<std::string, std::shared_ptr<void>> states_;
};

// JSON helpers for route files.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
std::optional<nlohmann::json> parse_body(const httplib::Request& req);

}  // namespace standin
