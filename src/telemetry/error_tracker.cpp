/*
 * Turns messages, panics and ready-made events into JSON reports and posts them to the address of
 * a DSN from one worker thread. A capture runs on the calling thread: it builds the event from
 * base fields and that thread's top scope, scrubs it and puts the finished envelope into a bounded
 * queue. run() takes one envelope at a time and sends it without holding the lock. The queue,
 * `sending_` and `stop_` share one mutex and one condition variable, on which the worker and
 * flush() both wait. The panic hook looks up the bound client at the moment of the panic.
 */
#include "telemetry/error_tracker.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "cloud/http.h"
#include "config/app_paths.h"
#include "core/services.h"
#include "telemetry/consent.h"
#include "telemetry/crash.h"
#include "telemetry/events.h"
#include "telemetry/scrub.h"

namespace tallow::telemetry {

namespace {

constexpr const char* kClientName = "tallowmere-error-tracker/" TALLOWMERE_VERSION;

// An empty string fails too, so a DSN that ends with the slash after the host is refused for want
// of a project id.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string hex_address(uintptr_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(a));
  return buf;
}

// Writes everything on one line, which the envelope format relies on. With the library's default
// handler, invalid UTF-8 would throw here; `replace` substitutes it instead.
std::string dump(const SortedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The scopes of this thread: the base scope, then one per `with_scope` in progress.
std::vector<Scope>& scope_stack() {
  // The base scope is never popped, because with_scope() removes only what it pushed, so back() is
  // valid on every thread.
  thread_local std::vector<Scope> stack{Scope{}};
  return stack;
}

struct Binding {
  std::mutex m;
  std::shared_ptr<ErrorTracker> client;
};

Binding& binding() {
  // Never deleted, so the binding stays usable while static objects are destroyed at exit. A
  // client still bound then is not destructed either.
  static Binding* b = new Binding();
  return *b;
}

SortedJson frames_json(const std::vector<Frame>& frames) {
  // Reports list the outermost call first and the failing frame last.
  SortedJson out = SortedJson::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    SortedJson f = SortedJson::object();
    f["instruction_addr"] = hex_address(it->address);
    if (!it->function.empty()) f["function"] = it->function;
    if (!it->module.empty()) f["package"] = it->module;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// ---- DSN -----------------------------------------------------------------------------------

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_name) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client_name) +
         ", sentry_key=" + public_key;
}

// Splits the text from left to right. After the scheme, "k:s@h:9000/x/42/" gives the key "k", the
// host "h:9000", the path "/x" and the project id "42"; envelope_url() then ends in
// "/x/api/42/envelope/".
Result<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return err("invalid DSN: no scheme");
  d.scheme = std::string(text.substr(0, colon));
  if (d.scheme != "http" && d.scheme != "https") return err("invalid DSN: unsupported scheme");
  std::string_view rest = text.substr(colon + 3);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  // An "@" behind the first slash belongs to the path and does not mark a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash))
    return err("invalid DSN: no public key");
  std::string_view user = rest.substr(0, at);
  // "key:secret" (an old form): only the key is used.
  d.public_key = std::string(user.substr(0, user.find(':')));
  if (d.public_key.empty()) return err("invalid DSN: no public key");
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return err("invalid DSN: no project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return err("invalid DSN: no host");
  std::string_view path = rest.substr(slash);  // "/.../{project}"
  // The query goes first, so that a slash in front of it becomes the last character and is trimmed
  // as well: "/x/42/?a" becomes "/x/42/", then "/x/42". The leading slash always survives, so the
  // rfind() below cannot fail.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  if (!all_digits(d.project_id)) return err("invalid DSN: the project id is not a number");
  d.path = std::string(path.substr(0, last));
  // envelope_url() joins these parts without escaping, so spaces, control characters and
  // backslashes are refused. The cast matters where char is signed: bytes from 0x80 up would be
  // negative and would be refused too.
  for (char c : d.host + d.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return err("invalid DSN: bad address");
  return d;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

// ---- context and stacks ------------------------------------------------------------------------

std::string new_event_id() {
  std::string id = new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

SortedJson system_context() {
  SortedJson ctx = SortedJson::object();
  struct utsname u {};
  SortedJson os = {{"type", "os"}, {"name", "Linux"}};
  SortedJson device = {{"type", "device"}};
  // If uname() fails, the context still goes out with the name "Linux" and without version, build
  // or architecture.
  if (::uname(&u) == 0) {
    os["name"] = lossy_utf8(u.sysname);
    os["version"] = lossy_utf8(u.release);
    os["kernel_version"] = lossy_utf8(u.release);
    os["build"] = lossy_utf8(u.version);
    device["arch"] = lossy_utf8(u.machine);
  }
  ctx["os"] = std::move(os);
  ctx["device"] = std::move(device);
  ctx["app"] = {{"type", "app"},
                {"app_name", "Tallowmere"},
                {"app_identifier", kBundleId},
                {"app_version", kAppVersion}};
  return ctx;
}

std::vector<Frame> capture_stack(int skip) {
  void* addrs[64];
  // The limit of 64 counts the skipped frames too; a deeper stack loses its outermost calls.
  int n = ::backtrace(addrs, 64);
  std::vector<Frame> out;
  for (int i = skip + 1; i < n; ++i) {  // +1: this function
    Frame f;
    f.address = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    // A frame without a known symbol or module is still kept, with its address alone.
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_fname) f.module = lossy_utf8(info.dli_fname);
      if (info.dli_sname) {
        int status = 0;
        // The result comes from malloc, hence the free() below, which accepts null. When
        // demangling fails, the raw symbol name is used.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f.function = lossy_utf8(status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// ---- the client ------------------------------------------------------------------------------

ErrorTracker::ErrorTracker(TrackerOptions options)
    : options_(std::move(options)), contexts_(system_context()) {
  auto dsn = parse_dsn(options_.dsn);
  if (!dsn) {
    std::fprintf(stderr, "[crash] error tracking disabled: %s\n", dsn.error().c_str());
    return;
  }
  dsn_ = std::move(*dsn);
  // Started last, because run() dereferences `dsn_` without a check. `dsn_` does not change
  // afterwards, so enabled() needs no lock.
  thread_ = std::thread([this] { run(); });
}

// Reports still queued are discarded by run() once `stop_` is set; call flush() first if they must
// go out. The join waits for a request in progress, which can last as long as the send timeout.
ErrorTracker::~ErrorTracker() {
  {
    std::lock_guard<std::mutex> lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SortedJson ErrorTracker::base_event(Level level) const {
  SortedJson e = SortedJson::object();
  e["event_id"] = new_event_id();
  // A negative clock reading becomes 0 before the cast. As an unsigned number, -1 would lie beyond
  // what rfc3339_utc() accepts, and the timestamp would be empty.
  int64_t now = now_secs();
  e["timestamp"] = rfc3339_utc(static_cast<uint64_t>(now < 0 ? 0 : now));
  e["level"] = level_name(level);
  e["platform"] = "native";
  e["release"] = options_.release;
  e["contexts"] = contexts_;
  e["sdk"] = {{"name", "tallowmere.error-tracker"}, {"version", kAppVersion}};
  // This is the scope of the calling thread, so an event has to be built on the thread whose tags
  // it should carry, not on the worker.
  const Scope& scope = scope_stack().back();
  SortedJson tags = SortedJson::object();
  for (const auto& [k, v] : scope.tags) tags[k] = v;
  SortedJson extra = SortedJson::object();
  for (const auto& [k, v] : scope.extra) extra[k] = SortedJson(v);
  e["tags"] = std::move(tags);
  e["extra"] = std::move(extra);
  return e;
}

// Three lines: the envelope header, the item header and the event itself. `length` counts the
// bytes of the dumped payload without its final newline, so an event dumped as "{}" has length 2.
std::string ErrorTracker::envelope(const SortedJson& event) {
  std::string payload = dump(event);
  SortedJson header = SortedJson::object();
  if (event.contains("event_id")) header["event_id"] = event["event_id"];
  int64_t now = now_secs();
  header["sent_at"] = rfc3339_utc(static_cast<uint64_t>(now < 0 ? 0 : now));
  SortedJson item = {{"type", "event"}, {"length", payload.size()}};
  return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

// Fields of the caller win over the base fields, and tags and extra are merged key by key: scope
// tags a=1, b=2 and event tags a=9 give a=9, b=2. The level becomes "error" only when the event
// has none.
std::string ErrorTracker::capture_event(SortedJson event) {
  if (!enabled()) return {};
  if (!event.is_object()) return {};
  Level level = Level::Error;
  SortedJson base = base_event(level);
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (!event.contains(it.key())) {
      event[it.key()] = it.value();
    } else if ((it.key() == "tags" || it.key() == "extra") && event[it.key()].is_object()) {
      for (auto in = it.value().begin(); in != it.value().end(); ++in)
        if (!event[it.key()].contains(in.key())) event[it.key()][in.key()] = in.value();
    }
  }
  // Every report enters the queue here: its texts are scrubbed (no home path, file name,
  // e-mail address or token), all but the fields this client writes itself.
  for (auto it = event.begin(); it != event.end(); ++it) {
    static const std::set<std::string> own = {"event_id", "level",     "platform",
                                              "release",  "timestamp", "sdk"};
    if (!own.count(it.key())) scrub_json(it.value());
  }
  std::string id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : "";
  // Serialized after the merge and the scrubbing, so scope data is scrubbed as well and the length
  // in the item header matches the final text.
  std::string body = envelope(event);
  {
    std::lock_guard<std::mutex> lk(m_);
    // When the queue is full the new report is dropped and the older ones stay. The report being
    // sent has already left the queue and does not count.
    if (pending_.size() >= options_.max_pending) return {};
    pending_.push_back(std::move(body));
  }
  cv_.notify_all();
  return id;
}

std::string ErrorTracker::capture_message(const std::string& text, Level level) {
  if (!enabled()) return {};
  // The base fields are set here so that `level` is in place before capture_event() fills the gaps
  // with its own default.
  SortedJson e = base_event(level);
  e["message"] = {{"formatted", lossy_utf8(text)}};
  return capture_event(std::move(e));
}

std::string ErrorTracker::capture_panic(const PanicInfo& info) {
  if (!enabled()) return {};
  SortedJson e = base_event(Level::Fatal);
  std::string message = lossy_utf8(info.message ? *info.message : std::string("panic"));
  // The skip of 2 leaves out this method and the hook that called it, besides the frame
  // capture_stack() drops for itself.
  SortedJson exception = {
      {"type", "panic"},
      {"value", message},
      {"mechanism", {{"type", "panic"}, {"handled", false}}},
      {"stacktrace", {{"frames", frames_json(capture_stack(2))}}},
  };
  e["exception"] = {{"values", SortedJson::array({exception})}};
  e["message"] = {{"formatted", message}};
  e["extra"]["location"] = lossy_utf8(info.location());
  e["extra"]["thread"] = lossy_utf8(info.thread);
  return capture_event(std::move(e));
}

bool ErrorTracker::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  // An empty queue is not enough: the last report may have been taken out and still be on its way,
  // which `sending_` shows.
  return cv_.wait_for(lk, timeout, [&] { return pending_.empty() && !sending_; });
}

void ErrorTracker::run() {
  http::ClientOptions copts;
  copts.user_agent = options_.user_agent;
  copts.timeout_ms = options_.send_timeout_ms;
  http::Client client(copts);
  const std::string url = dsn_->envelope_url();
  const std::string auth = dsn_->auth_header(kClientName);
  for (;;) {
    std::string body;
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      // Checked before the queue, so stopping does not wait for a backlog. The notification
      // releases any flush() still waiting.
      if (stop_) {
        pending_.clear();
        sending_ = false;
        cv_.notify_all();
        return;
      }
      body = std::move(pending_.front());
      pending_.pop_front();
      // Set under the same lock as the pop; otherwise flush() could see an empty queue with
      // nothing being sent, and return too early.
      sending_ = true;
    }
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.header("content-type", "application/x-sentry-envelope");
    req.header("x-sentry-auth", auth);
    req.body = std::move(body);
    // Sent with the lock released, so captures can go on queueing. Each report gets one attempt: a
    // failure is logged and the report is not queued again.
    auto outcome = client.send(req);
    if (!outcome) {
      std::fprintf(stderr, "[crash] report not delivered: %s\n", outcome.failure().text.c_str());
    } else if (!outcome->success()) {
      std::fprintf(stderr, "[crash] report refused: status %ld\n", outcome->status);
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      sending_ = false;
    }
    cv_.notify_all();
  }
}

// ---- the process's client and scopes -----------------------------------------------------------

void bind_client(std::shared_ptr<ErrorTracker> client) {
  Binding& b = binding();
  // Keeps the replaced client alive until the lock is free. Its destructor may join a worker in
  // the middle of a request, and bound_client() would block for that long.
  std::shared_ptr<ErrorTracker> old;
  {
    std::lock_guard<std::mutex> lk(b.m);
    old = std::move(b.client);
    b.client = std::move(client);
  }
  // `old` is released here, outside the lock.
}

std::shared_ptr<ErrorTracker> bound_client() {
  Binding& b = binding();
  std::lock_guard<std::mutex> lk(b.m);
  // The copy keeps the client alive through a capture even if another thread unbinds it meanwhile.
  return b.client;
}

void with_scope(const std::function<void(Scope&)>& configure, const std::function<void()>& work) {
  std::vector<Scope>& stack = scope_stack();
  stack.push_back(stack.back());
  // The destructor restores the scope also when `configure` or `work` throws.
  struct Pop {
    std::vector<Scope>& s;
    ~Pop() { s.pop_back(); }
  } pop{stack};
  // The reference is good only during this call: a nested with_scope() may reallocate the stack.
  configure(stack.back());
  work();
}

void capture_message(const std::string& text, Level level) {
  if (auto client = bound_client()) client->capture_message(text, level);
}

std::shared_ptr<ErrorTracker> start_error_tracker(TrackerOptions options) {
  auto client = std::make_shared<ErrorTracker>(std::move(options));
  bind_client(client);
  // The client's panic capture, in front of the hook installed now. It reaches the client
  // through the binding, so a client that was unbound sends nothing more.
  PanicHook previous = take_panic_hook();
  // Each call adds one more layer in front of the existing hook. `previous` is held by value and
  // runs after the capture, whether or not a client is bound.
  set_panic_hook([previous](const PanicInfo& info) {
    if (auto c = bound_client()) {
      c->capture_panic(info);
      // The process ends after a fatal panic: give the report a moment to leave.
      if (info.fatal && c->flush(std::chrono::seconds(2))) note_crash_reported();
    }
    if (previous) previous(info);
  });
  return client;
}

}  // namespace tallow::telemetry
