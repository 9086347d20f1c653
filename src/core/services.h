// The machine services the core needs, as small interfaces. The platform library
// implements them on GTK, WebKit, libsecret and friends; tests install fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

// Runs functions on the main (window-system) thread, later, in the order posted.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Delivers a named event with its payload to the page's listeners. Main thread only.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& name, const Json& payload) = 0;
};

// Generic-password items addressed by account, under the bundle identifier's service.
// A missing item is not an error: get answers nullopt, remove answers false.
// Failures carry the descriptions behind "keychain: " (see cloud/tokens).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& account) = 0;
  virtual Status set(const std::string& account, const std::string& secret) = 0;
  virtual Result<bool> remove(const std::string& account) = 0;
};

// Opens a URL or path with the system's default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(const std::string& text) = 0;
};

// Window operations the commands need (window `main`).
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void hide_main() = 0;
  virtual void show_main() = 0;
  // Loads the page again in a web process of its own, after the call that asked has
  // returned: nothing the engine kept for the documents before stays behind.
  virtual void restart_page() = 0;
};

// Native dialogs. Blocking: called from the blocking pool, they post to the main thread
// and wait for the answer.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The folder chosen, its path with every byte (not necessarily UTF-8), or nullopt.
  virtual std::optional<std::string> choose_folder() = 0;
};

// Wall clock in Unix seconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_secs() = 0;
};

// Pauses of the background loops; the real one ends early when the task is aborted.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // True when the full time passed, false when the task was aborted meanwhile.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

// The installed services. Pointers are owned by whoever installs them (the entry point
// or a test fixture) and live until exit; unset ones are null unless noted.
struct Services {
  MainThreadPoster* poster = nullptr;  // null: queued work runs on the calling thread
  EventSink* events = nullptr;         // null: events are dropped
  KeyStore* keys = nullptr;
  UrlOpener* opener = nullptr;
  Clipboard* clipboard = nullptr;
  WindowControl* window = nullptr;
  Dialogs* dialogs = nullptr;
  Clock* clock = nullptr;      // null: the system clock
  Sleeper* sleeper = nullptr;  // null: rt::sleep_for
};

Services& services();

// Current Unix time in whole seconds through the installed clock; 0 before 1970.
int64_t now_secs();

// Pauses through the installed sleeper.
bool pause_for(std::chrono::milliseconds d);

// Queues `fn` for the main thread behind everything queued before it. Command answers
// and events both travel this one queue, so their order holds.
void post_to_page_queue(std::function<void()> fn);

// True when nothing waits in the page queue, nor is about to be drained.
bool page_queue_idle();

// Sends a named event to the page's listeners, through the page queue. Harmless when
// no page is loaded.
void emit_event(const std::string& name, const Json& payload);

}  // namespace tallow
