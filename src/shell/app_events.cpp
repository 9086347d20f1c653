/*
 * Keeps native handlers by event name in one mutex-guarded map and delivers each event from a task
 * on the page queue, first to those handlers, then to the page's sink if one is set.
 */
#include "shell/app_events.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/services.h"

namespace tallow {

namespace {

struct Registry {
  std::mutex m;
  std::map<std::string, std::vector<AppEventHandler>> handlers;
};

Registry& registry() {
  // Never freed, so a call during static destruction still finds the mutex and map alive.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void listen_app_event(const std::string& name, AppEventHandler handler) {
  std::lock_guard<std::mutex> lk(registry().m);
  registry().handlers[name].push_back(std::move(handler));
}

void emit_app_event(const std::string& name, const Json& payload) {
  post_to_page_queue([name, payload] {
    // Handlers run from a copy with the lock released, so one may add or clear listeners without
    // deadlock.
    std::vector<AppEventHandler> copy;
    {
      std::lock_guard<std::mutex> lk(registry().m);
      auto it = registry().handlers.find(name);
      if (it != registry().handlers.end()) copy = it->second;
    }
    for (auto& h : copy) h(payload);
    if (auto* sink = services().events) sink->deliver(name, payload);
  });
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::string prefix = std::string(kDeepLinkScheme) + ":";
  for (const auto& a : args) {
    // A bare "tallowmere:" (11 characters) is skipped; "TallowMere:x" passes, since ASCII capitals
    // are folded below.
    if (a.size() <= prefix.size()) continue;
    bool match = true;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) match = false;
    }
    if (match) out.push_back(a);
  }
  return out;
}

void clear_app_event_listeners() {
  std::lock_guard<std::mutex> lk(registry().m);
  registry().handlers.clear();
}

}  // namespace tallow
