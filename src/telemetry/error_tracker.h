// A small error-tracking client: events (messages, panics, crashes) with tags, extra
// data and the system's context, sent as envelopes to the ingest address of a DSN from
// one background thread, so a capture never waits for the network.
//
// DSN: {scheme}://{public key}@{host}[:{port}]{/optional/path}/{project id}
// Envelope endpoint: {scheme}://{host}[:{port}]{/optional/path}/api/{project id}/envelope/
//
// The process has at most one bound client (`bind_client`); the free capture functions
// go to it and do nothing while none is bound. Tags and extra data come from the current
// thread's scope; `with_scope` runs work in a temporary copy that is discarded after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/version.h"
#include "core/json.h"
#include "core/panic.h"
#include "core/result.h"

namespace tallow::telemetry {

struct Dsn {
  std::string scheme;      // http or https
  std::string public_key;  // the user part
  std::string host;        // host, with ":port" when given
  std::string path;        // path before the project id, without a trailing "/" ("" or "/x")
  std::string project_id;  // digits

  std::string envelope_url() const;
  // The value of the authentication header of every envelope.
  std::string auth_header(std::string_view client_name) const;
};

// Failures name what is wrong, never the key.
Result<Dsn> parse_dsn(std::string_view text);

enum class Level { Debug, Info, Warning, Error, Fatal };
const char* level_name(Level level);

struct Scope {
  std::map<std::string, std::string> tags;
  std::map<std::string, Json> extra;

  void set_tag(const std::string& key, const std::string& value) { tags[key] = value; }
  void set_extra(const std::string& key, Json value) { extra[key] = std::move(value); }
};

struct TrackerOptions {
  std::string dsn;
  std::string release;
  std::string user_agent = "Tallowmere-Desktop/" TALLOWMERE_VERSION;
  long send_timeout_ms = 30000;
  size_t max_pending = 64;  // events waiting beyond this are dropped
};

// A stack frame for reports, innermost first as captured.
struct Frame {
  uintptr_t address = 0;
  std::string function;  // demangled when known
  std::string module;    // the shared object or program file
};

// The calling thread's stack, without the `skip` innermost frames.
std::vector<Frame> capture_stack(int skip = 0);

class ErrorTracker {
 public:
  // A started client. With a DSN it cannot use, it is disabled: it sends nothing.
  explicit ErrorTracker(TrackerOptions options);
  ~ErrorTracker();
  ErrorTracker(const ErrorTracker&) = delete;
  ErrorTracker& operator=(const ErrorTracker&) = delete;

  bool enabled() const { return dsn_.has_value(); }

  // Queues a message event at `level` with the current thread's scope. Answers the event
  // id (empty when disabled or dropped).
  std::string capture_message(const std::string& text, Level level);

  // Queues a panic as an unhandled exception event with the stack of the calling thread.
  std::string capture_panic(const PanicInfo& info);

  // Queues an event built by the caller (a crash found after the fact): the common fields
  // (id, time, release, platform, context, scope) are added where the event lacks them.
  std::string capture_event(SortedJson event);

  // Waits until every queued event has been sent (or failed); false after `timeout`.
  bool flush(std::chrono::milliseconds timeout);

  // The body of the envelope that carries `event`.
  static std::string envelope(const SortedJson& event);

 private:
  void run();
  SortedJson base_event(Level level) const;

  TrackerOptions options_;
  std::optional<Dsn> dsn_;
  SortedJson contexts_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;  // envelope bodies
  bool sending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The process's client: capture functions reach the bound one. Binding another replaces
// it; binding null unbinds.
void bind_client(std::shared_ptr<ErrorTracker> client);
std::shared_ptr<ErrorTracker> bound_client();

// Runs `work` in a temporary copy of the current thread's scope, configured first.
void with_scope(const std::function<void(Scope&)>& configure, const std::function<void()>& work);

// Captures through the bound client; nothing happens while none is bound.
void capture_message(const std::string& text, Level level);

// Starts a client and binds it, installing its panic capture in front of the panic hook
// installed now. The answer is the guard that keeps the client alive.
std::shared_ptr<ErrorTracker> start_error_tracker(TrackerOptions options);

// The system's context for events: {"app", "device", "os"}.
SortedJson system_context();

// A fresh event id: 32 lower-case hexadecimal digits.
std::string new_event_id();

}  // namespace tallow::telemetry
