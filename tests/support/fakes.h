// Fakes of the machine services for native tests.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/json.h"
#include "core/services.h"

namespace tallow::testing {

// Keychain in memory. `fail_next_*` make the next call fail with the given description.
class FakeKeyStore : public KeyStore {
 public:
  Result<std::optional<std::string>> get(const std::string& account) override {
    std::lock_guard<std::mutex> lk(m);
    if (auto f = take(fail_get)) return err(*f);
    auto it = items.find(account);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& account, const std::string& secret) override {
    std::lock_guard<std::mutex> lk(m);
    if (auto f = take(fail_set)) return err(*f);
    items[account] = secret;
    return {};
  }
  Result<bool> remove(const std::string& account) override {
    std::lock_guard<std::mutex> lk(m);
    if (auto f = take(fail_remove)) return err(*f);
    return items.erase(account) > 0;
  }
  std::optional<std::string> item(const std::string& account) {
    std::lock_guard<std::mutex> lk(m);
    auto it = items.find(account);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  std::mutex m;
  std::map<std::string, std::string> items;
  std::optional<std::string> fail_get, fail_set, fail_remove;

 private:
  static std::optional<std::string> take(std::optional<std::string>& f) {
    auto out = f;
    f.reset();
    return out;
  }
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start = 1'700'000'000) : now(start) {}
  int64_t now_secs() override { return now.load(); }
  std::atomic<int64_t> now;
};

// Records every pause and returns at once (false when `abort_after` pauses were taken).
class FakeSleeper : public Sleeper {
 public:
  bool sleep(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lk(m);
    pauses.push_back(d);
    return true;
  }
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard<std::mutex> lk(m);
    return pauses;
  }
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
};

// Records events as they reach the page.
class RecordingEvents : public EventSink {
 public:
  void deliver(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lk(m);
    events.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard<std::mutex> lk(m);
    return events;
  }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard<std::mutex> lk(m);
    std::vector<Json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m);
    events.clear();
  }
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
};

// A main thread that the test drains by hand, in the order work was posted.
class ManualPoster : public MainThreadPoster {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(m);
    q.push_back(std::move(fn));
  }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(m);
        if (q.empty()) return;
        fn = std::move(q.front());
        q.pop_front();
      }
      fn();
    }
  }
  std::mutex m;
  std::deque<std::function<void()>> q;
};

class FakeOpener : public UrlOpener {
 public:
  Status open(const std::string& url) override {
    std::lock_guard<std::mutex> lk(m);
    opened.push_back(url);
    if (fail) return err(*fail);
    return {};
  }
  std::mutex m;
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

// Installs fakes for the test's lifetime and restores empty services afterwards.
// Events are delivered inline (no poster), so they are visible as soon as emitted.
struct ServicesScope {
  FakeKeyStore keys;
  FakeClock clock;
  FakeSleeper sleeper;
  RecordingEvents events;
  FakeOpener opener;
  ServicesScope() {
    auto& s = services();
    s = Services{};
    s.keys = &keys;
    s.clock = &clock;
    s.sleeper = &sleeper;
    s.events = &events;
    s.opener = &opener;
  }
  ~ServicesScope() { services() = Services{}; }
  ServicesScope(const ServicesScope&) = delete;
  ServicesScope& operator=(const ServicesScope&) = delete;
};

// The process-wide command table, emptied: each test registers the commands it needs
// afresh, since the table refuses a name it already holds.
CommandTable& fresh_command_table();

// Calls a command through the table and waits for its one answer.
Result<Json> call_command(const std::string& name, const Json& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tallow::testing
