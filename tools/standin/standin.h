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
#include <regex>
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

// A scripted answer for a method and path. Used `times` times (1: once) or, with `times` 0,
// for every request until cleared. Limited answers are served first, in the order they
// were scripted; a new standing answer replaces the previous standing one.
struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  int times = 0;
  std::map<std::string, std::string> headers;
};

class StandIn;

// The stand-in's own route table, with the registration calls of httplib::Server. Every
// request goes through the stand-in first (log, holds, scripted answers) and then to the
// first route whose method and pattern match the path, with `req.matches` set as httplib
// does. A content-reader route streams the body itself (it is then not kept in the log),
// unless the request is held or scripted, when the body is read first and replayed to it.
class Routes {
 public:
  using Handler = httplib::Server::Handler;
  using HandlerWithContentReader = httplib::Server::HandlerWithContentReader;

  Routes& Get(const std::string& pattern, Handler handler);
  Routes& Post(const std::string& pattern, Handler handler);
  Routes& Post(const std::string& pattern, HandlerWithContentReader handler);
  Routes& Put(const std::string& pattern, Handler handler);
  Routes& Put(const std::string& pattern, HandlerWithContentReader handler);
  Routes& Patch(const std::string& pattern, Handler handler);
  Routes& Patch(const std::string& pattern, HandlerWithContentReader handler);
  Routes& Delete(const std::string& pattern, Handler handler);
  Routes& Delete(const std::string& pattern, HandlerWithContentReader handler);
  Routes& Options(const std::string& pattern, Handler handler);

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;                          // set for a plain route
    HandlerWithContentReader reader_handler;  // set for a streaming route
  };
  // The first route for `method` (HEAD uses GET's) whose pattern matches all of `path`.
  std::optional<Route> find(const std::string& method, const std::string& path) const;

 private:
  Routes& add(const std::string& method, const std::string& pattern, Handler h,
              HandlerWithContentReader r);
  mutable std::mutex mu_;
  std::vector<Route> routes_;
};

// Each route file registers an installer: `static Registrar r("name", &install);`.
using RouteInstaller = void (*)(StandIn&);
struct Registrar {
  Registrar(const char* name, RouteInstaller install);
};

// A route body written as a function of the stand-in, so that an installer reads as the table
// of its routes: `srv.Post("/api/v1/uploads/init", serve(s, upload_init));`.
using StandInHandler = void (*)(StandIn&, const httplib::Request&, httplib::Response&);
using StandInReaderHandler = void (*)(StandIn&, const httplib::Request&, httplib::Response&,
                                      const httplib::ContentReader&);
Routes::Handler serve(StandIn& s, StandInHandler handler);
Routes::HandlerWithContentReader serve(StandIn& s, StandInReaderHandler handler);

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

  // Where route files register their routes.
  Routes& server() { return routes_; }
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
  Options options_;
  Routes routes_;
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
  bool stopping_ = false;

  // Answers one request: logs it, holds it while its hold stands, then answers the scripted
  // answer or runs its route.
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  // Whether a hold or a scripted answer waits for `key`.
  bool intercepted(const ScriptKey& key) const;
  // With mu_ held: waits while `key` is held. False when the stand-in stopped meanwhile.
  bool wait_while_held(std::unique_lock<std::mutex>& lk, const ScriptKey& key);
  // With mu_ held: the next scripted answer for `key`, used up when its times run out.
  std::optional<Scripted> take_script(const ScriptKey& key);

  std::mutex state_mu_;
  std::map<std::string, std::shared_ptr<void>> states_;
};

// JSON helpers for route files.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
std::optional<nlohmann::json> parse_body(const httplib::Request& req);
// The body of a control route that picks variants: an object whose every key names a family
// of `allowed` (an object of arrays) and whose value is one of that family's names. Anything
// else is answered 422 here and gives nullopt.
std::optional<nlohmann::json> parse_variants(const httplib::Request& req, httplib::Response& res,
                                             const nlohmann::json& allowed);
// Copies the variant `key` of a parsed control body into `slot` when the body names it.
void take_variant(const nlohmann::json& body, const char* key, std::string& slot);

}  // namespace standin
