/*
 * Holds analytics events in a process-wide memory queue and posts them as JSON batches.
 * track_event() scrubs and queues an event, and starts a background flush once the queue is long
 * enough; telemetry_flush_loop() flushes at a fixed period besides. Both end in flush_telemetry(),
 * which takes the oldest events out under the queue's lock and sends them after releasing it.
 * Consent is checked when an event is queued and again before a batch is taken. The count of
 * running flush tasks has a lock of its own.
 */
#include "telemetry/events.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include "cloud/http.h"
#include "config/deployment.h"
#include "core/services.h"
#include "telemetry/consent.h"
#include "telemetry/scrub.h"

namespace tallow::telemetry {

namespace {

struct TelemetryQueue {
  std::mutex m;
  std::deque<TelemetryEvent> events;
};

TelemetryQueue& queue() {
  static TelemetryQueue* q = new TelemetryQueue();  // flush tasks may outlive main
  return *q;
}

// Detached flush tasks still running (for tests that must not leave one behind).
struct FlushTasks {
  std::mutex m;
  std::condition_variable cv;
  // Raised before a task is spawned and lowered when it ends, both under `m`.
  int running = 0;
};

FlushTasks& flush_tasks() {
  static FlushTasks* f = new FlushTasks();
  return *f;
}

SortedJson standard_properties(const std::string& distinct_id) {
  SortedJson p = SortedJson::object();
  p["distinct_id"] = distinct_id;
  p["$lib"] = kLibName;
  p["$lib_version"] = kAppVersion;
  p["app_version"] = kAppVersion;
  p["platform"] = kPlatform;
  p["os"] = kPlatform;
  return p;
}

}  // namespace

// Answers an empty string for a time that time_t cannot hold or a year beyond 9999. For example,
// 86399 gives "1970-01-01T23:59:59+00:00".
std::string rfc3339_utc(uint64_t secs) {
  if (secs > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return {};
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return {};
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02d+00:00", year, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string batch_body(const std::vector<TelemetryEvent>& events, const std::string& api_key) {
  SortedJson batch = SortedJson::array();
  for (const TelemetryEvent& e : events) {
    SortedJson props = standard_properties(e.distinct_id);
    // Copied over the standard properties, so an event's own value wins where the keys are equal.
    // Properties that are not an object are ignored.
    if (e.properties.is_object()) {
      for (auto it = e.properties.begin(); it != e.properties.end(); ++it)
        props[it.key()] = SortedJson(it.value());
    }
    SortedJson element = SortedJson::object();
    element["event"] = e.name;
    element["properties"] = std::move(props);
    element["timestamp"] = rfc3339_utc(e.time);
    batch.push_back(std::move(element));
  }
  SortedJson body = SortedJson::object();
  body["api_key"] = api_key;
  body["batch"] = std::move(batch);
  return body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The distinct id and the time are fixed here, not at the flush, so a later change of identity or
// a delayed batch does not alter them.
void track_event(const std::string& name, const Json& properties) {
  if (!consent_given()) return;
  int64_t now = now_secs();
  // Texts are scrubbed here, where every event enters the queue: no home path, file
  // name, e-mail address or token leaves with them. The identity itself stays as it is:
  // the distinct id, and the "$identify" that ties it to the signed-in account.
  TelemetryEvent e{name, current_distinct_id(), properties,
                   static_cast<uint64_t>(now < 0 ? 0 : now)};
  if (name != kIdentifyEvent) {
    e.name = scrub_text(name);
    scrub_json(e.properties);
  }
  size_t length = 0;
  {
    TelemetryQueue& q = queue();
    std::lock_guard<std::mutex> lk(q.m);
    q.events.push_back(std::move(e));
    // Read under the lock but acted on after it is released, since the flush takes the same lock.
    length = q.events.size();
  }
  if (length >= kFlushThreshold) telemetry_flush_task();
}

namespace {
std::atomic<long> g_flush_timeout_ms{kFlushTimeoutMs};
}  // namespace

long flush_timeout_ms() {
  return g_flush_timeout_ms.load();
}

void set_flush_timeout_ms_for_tests(long ms) {
  // Zero or a negative value restores the default.
  g_flush_timeout_ms = ms > 0 ? ms : kFlushTimeoutMs;
}

Status flush_telemetry() {
  auto consent = load_consent();
  // If the consent cannot be read, nothing is taken and the queue stays as it is.
  if (!consent) return err(consent.error());
  if (!consent->given()) return {};

  std::vector<TelemetryEvent> taken;
  {
    TelemetryQueue& q = queue();
    std::lock_guard<std::mutex> lk(q.m);
    if (q.events.empty()) return {};
    // At most one batch per call; with three events and a limit of two, the third waits for the
    // next flush.
    size_t n = std::min(q.events.size(), kMaxBatch);
    taken.assign(std::make_move_iterator(q.events.begin()),
                 std::make_move_iterator(q.events.begin() + static_cast<long>(n)));
    // Moved out and erased under one lock, so flushes running at the same time never take the same
    // event.
    q.events.erase(q.events.begin(), q.events.begin() + static_cast<long>(n));
  }

  const Deployment& dep = deployment();
  std::string body = batch_body(taken, dep.analytics_key);

  http::ClientOptions options;
  options.user_agent = kUserAgent;
  options.timeout_ms = flush_timeout_ms();
  http::Client client(options);
  http::Request req;
  req.method = "POST";
  req.url = dep.analytics_url;
  req.header("content-type", "application/json");
  req.body = std::move(body);
  // The batch is gone whatever the outcome; a batch that got no answer is named in the log.
  http::Outcome sent = client.send(req);
  if (!sent.ok()) {
    std::fprintf(stderr, "[telemetry] batch not sent%s: %s\n",
                 sent.failure().timed_out ? " in time" : "", sent.failure().text.c_str());
    std::fflush(stderr);
  }
  // A failed send still answers success; the only error this function reports is unreadable
  // consent.
  return {};
}

void telemetry_flush_task() {
  FlushTasks& f = flush_tasks();
  {
    // Counted on the caller's thread before the spawn, so a wait that begins right after this call
    // cannot miss a task that has not started yet.
    std::lock_guard<std::mutex> lk(f.m);
    ++f.running;
  }
  // A destructor lowers the count, so it is lowered even if the flush throws.
  struct Done {
    ~Done() {
      FlushTasks& f = flush_tasks();
      {
        std::lock_guard<std::mutex> lk(f.m);
        --f.running;
      }
      f.cv.notify_all();
    }
  };
  rt::spawn(
      [] {
        Done done;
        (void)flush_telemetry();
      },
      "telemetry");
}

// The first flush comes after a full pause. When pause_for() answers false the loop ends without a
// last flush.
void telemetry_flush_loop() {
  while (pause_for(std::chrono::seconds(kFlushPeriodSecs))) (void)flush_telemetry();
}

std::vector<TelemetryEvent> queued_events_for_tests() {
  TelemetryQueue& q = queue();
  std::lock_guard<std::mutex> lk(q.m);
  return {q.events.begin(), q.events.end()};
}

// Goes around consent, scrubbing and the flush threshold.
void push_event_for_tests(TelemetryEvent event) {
  TelemetryQueue& q = queue();
  std::lock_guard<std::mutex> lk(q.m);
  q.events.push_back(std::move(event));
}

void reset_telemetry_queue_for_tests() {
  TelemetryQueue& q = queue();
  std::lock_guard<std::mutex> lk(q.m);
  q.events.clear();
}

// False means that a task was still running when the time was up.
bool wait_flush_tasks_for_tests(int timeout_ms) {
  FlushTasks& f = flush_tasks();
  std::unique_lock<std::mutex> lk(f.m);
  return f.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return f.running == 0; });
}

}  // namespace tallow::telemetry
