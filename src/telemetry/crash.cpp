/*
 * Starts the error-report client once the user has consented, and turns crashes, panics and page
 * errors into events. start_crash_reporting reads the consent file, starts and keeps the client,
 * sends the marker left by an earlier crash, then installs a new marker if
 * set_crash_marker_enabled was called beforehand. Panics take another path: the hook tracks an
 * analytics event and asks for a flush. The client pointer sits behind a mutex that is released
 * while the client starts or flushes.
 */
#include "telemetry/crash.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/app_paths.h"
#include "config/deployment.h"
#include "core/atomic_file.h"
#include "telemetry/consent.h"
#include "telemetry/error_tracker.h"
#include "telemetry/events.h"

namespace tallow::telemetry {

namespace fs = std::filesystem;

namespace {

// The running client, set once per process and kept until it ends.
struct CrashReportingGuard {
  std::mutex m;
  std::shared_ptr<ErrorTracker> client;
};

CrashReportingGuard& guard() {
  static CrashReportingGuard* g = new CrashReportingGuard();
  return *g;
}

std::atomic<bool> g_marker_enabled{false};

// Sends the marker a fatal signal left in the previous run (when `send`), then removes
// it either way.
void take_crash_marker(const fs::path& dir, const std::shared_ptr<ErrorTracker>& client) {
  fs::path path = dir / kCrashMarkerFile;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is never read, only removed
  // itself.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_size <= 4096 && client) {
    std::string text;
    FileError fe;
    if (read_whole_file(path, text, fe)) {
      if (auto event = crash_marker_event(text)) client->capture_event(std::move(*event));
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string first_chars(std::string_view text, size_t n) {
  std::string s = lossy_utf8(text);
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Every character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // With n = 2, "aéb" is cut at the third starting byte, index 3, which keeps the whole
      // two-byte é.
      if (count == n) {
        s.resize(i);
        break;
      }
      ++count;
    }
  }
  return s;
}

Json crash_properties(const PanicInfo& info) {
  Json p = Json::object();
  p["location"] = lossy_utf8(info.location());
  p["message"] = info.message ? first_chars(*info.message, kCrashMessageChars) : "panic";
  return p;
}

void start_crash_reporting() {
  auto consent = load_consent();
  if (!consent) return;
  // An undecided user takes this branch as well; an unreadable consent file returned above and
  // leaves the marker in place.
  if (!consent->given()) {
    // Consent withdrawn: a crash of an earlier run is not sent.
    if (auto dir = app_data_dir()) take_crash_marker(*dir, nullptr);
    return;
  }
  CrashReportingGuard& g = guard();
  {
    std::lock_guard<std::mutex> lk(g.m);
    if (g.client) return;
  }
  TrackerOptions options;
  options.dsn = deployment().crash_dsn;
  options.release = kRelease;
  options.user_agent = kUserAgent;
  std::shared_ptr<ErrorTracker> client = start_error_tracker(std::move(options));
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.client = client;
  }
  if (auto dir = app_data_folder()) {
    // The old marker is taken before the new one is installed at the same path, otherwise the
    // removal would hit the new one.
    take_crash_marker(*dir, client);
    if (g_marker_enabled.load()) install_crash_marker(*dir / kCrashMarkerFile);
  }
}

bool crash_reporting_running() {
  CrashReportingGuard& g = guard();
  std::lock_guard<std::mutex> lk(g.m);
  return g.client != nullptr;
}

PanicHook make_panic_hook(PanicHook previous) {
  return [previous = std::move(previous)](const PanicInfo& info) {
    track_event("app_crash", crash_properties(info));
    telemetry_flush_task();
    if (previous) previous(info);
  };
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The hook already set is taken out first and called last by ours; installing twice would wrap
    // our own hook and track each crash twice, hence the once_flag.
    set_panic_hook(make_panic_hook(take_panic_hook()));
    install_uncaught_exception_hook();
  });
}

void report_error(const std::string& message, const std::optional<std::string>& stack,
                  const std::optional<std::string>& source) {
  with_scope(
      [&](Scope& scope) {
        if (stack) scope.set_extra("stack", Json(lossy_utf8(*stack)));
        if (source) scope.set_tag("source", lossy_utf8(*source));
        scope.set_tag("origin", "webview");
      },
      [&] { capture_message(message, Level::Error); });
}

void set_crash_marker_enabled(bool enabled) {
  g_marker_enabled.store(enabled);
}

void reset_crash_reporting_for_tests() {
  std::shared_ptr<ErrorTracker> old;
  {
    CrashReportingGuard& g = guard();
    std::lock_guard<std::mutex> lk(g.m);
    old = std::move(g.client);
    g.client = nullptr;
  }
  bind_client(nullptr);
  set_panic_hook(nullptr);
  // Flushed outside the lock, so that crash_reporting_running does not have to wait for it, which
  // can take up to ten seconds.
  if (old) old->flush(std::chrono::seconds(10));
}

}  // namespace tallow::telemetry
