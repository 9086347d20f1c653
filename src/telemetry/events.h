// Analytics events: a process-wide queue, filled only while the user consents, sent in
// batches of at most 64 to the analytics batch endpoint.
//
// Delivery is best effort: a batch that fails is not sent again, and events still queued
// at exit are lost. A flush is started once 16 events wait, by the flush loop every
// minute, and by the commands that ask for one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/version.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tallow::telemetry {

inline constexpr const char* kLibName = "tallowmere-desktop";
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kUserAgent = "Tallowmere-Desktop/" TALLOWMERE_VERSION;

inline constexpr size_t kFlushThreshold = 16;
inline constexpr size_t kMaxBatch = 64;
inline constexpr long kFlushTimeoutMs = 8000;
inline constexpr int kFlushPeriodSecs = 60;

// The event that ties the distinct id to the signed-in account.
inline constexpr const char* kIdentifyEvent = "$identify";

struct TelemetryEvent {
  std::string name;
  std::string distinct_id;
  Json properties;
  uint64_t time = 0;  // Unix seconds at queueing
};

// RFC 3339 in UTC to whole seconds with a "+00:00" offset; empty when the time is not a
// date with a four-digit year.
std::string rfc3339_utc(uint64_t secs);

// The batch request body: {"api_key", "batch": [{"event", "properties", "timestamp"}]},
// every object with its keys in ascending byte order. Each event's properties are the six
// standard ones, overridden and extended by the event's own when they are an object.
std::string batch_body(const std::vector<TelemetryEvent>& events, const std::string& api_key);

// Queues the event when consent is given, its texts scrubbed (telemetry/scrub.h) but
// for "$identify"; starts a flush once 16 or more wait.
void track_event(const std::string& name, const Json& properties);

// Sends at most one batch: the 64 oldest events, within `flush_timeout_ms`. Nothing is
// taken without consent, and nothing is put back whatever the exchange gives; a batch
// that got no answer is logged as "[telemetry] batch not sent: {the failure}".
Status flush_telemetry();

// Starts one flush as a detached task.
void telemetry_flush_task();

// Forever: wait a minute (through the installed sleeper), then flush to the end. Ends
// only when its task is aborted.
void telemetry_flush_loop();

// Tests: the queued events, emptying the queue, and waiting for detached flush tasks.
std::vector<TelemetryEvent> queued_events_for_tests();
// Appends to the queue as `track_event` would, without the consent check or a flush.
void push_event_for_tests(TelemetryEvent event);
void reset_telemetry_queue_for_tests();
// Waits until no flush task started by `telemetry_flush_task` is running; false after
// `timeout_ms`.
bool wait_flush_tasks_for_tests(int timeout_ms = 20000);
// The limit of a flush's request: kFlushTimeoutMs, or the shorter one a test set (0 puts
// kFlushTimeoutMs back).
long flush_timeout_ms();
void set_flush_timeout_ms_for_tests(long ms);

}  // namespace tallow::telemetry
