// Crash reporting: the error-tracking client (started once, only with consent), the panic
// hook that turns every panic into an "app_crash" analytics event, the pages' error
// reports, and the marker that a fatal signal leaves for the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/version.h"
#include "core/json.h"
#include "core/panic.h"

namespace tallow::telemetry {

inline constexpr const char* kRelease = kAppVersion;
inline constexpr size_t kCrashMessageChars = 300;
inline constexpr const char* kCrashMarkerFile = "crash_marker";

// The first `n` characters (Unicode scalar values) of `text`; invalid UTF-8 is replaced
// first.
std::string first_chars(std::string_view text, size_t n);

// The "app_crash" properties: {"location": "{file}:{line}", "message": first 300
// characters of the message, or "panic"}.
Json crash_properties(const PanicInfo& info);

// Starts the error-tracking client when consent is given and none runs yet; a crash
// marker left by the previous run is then sent (with consent) or dropped (without).
// Never fails.
void start_crash_reporting();

// True once a client was started in this process.
bool crash_reporting_running();

// The panic hook: queues "app_crash", starts a flush without waiting, then calls
// `previous`.
PanicHook make_panic_hook(PanicHook previous);

// Installs `make_panic_hook` in front of the current hook, and makes uncaught exceptions
// run it. Once per process.
void install_panic_hook();

// The pages' error report: an error-level message with the tag "origin" "webview", the
// tag "source" and the extra "stack" when given, in a scope of its own. Sent only while a
// client runs.
void report_error(const std::string& message, const std::optional<std::string>& stack,
                  const std::optional<std::string>& source);

// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) write a small marker file at
// `marker` before the process dies as it would have. The handler allocates nothing.
// Turned on by the start-up of the application (`set_crash_marker_enabled`), so the
// marker is armed when the client starts.
void set_crash_marker_enabled(bool enabled);
void install_crash_marker(const std::filesystem::path& marker);

// Tells the marker that this crash has been reported already (a fatal panic whose report
// left before the process ended), so the signal that follows writes none.
void note_crash_reported();

// The report made of a marker's text, or nothing when the text is not a marker.
std::optional<SortedJson> crash_marker_event(std::string_view marker_text);

// Tests: forgets the running client and puts the default panic hook back.
void reset_crash_reporting_for_tests();

}  // namespace tallow::telemetry
