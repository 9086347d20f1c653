/*
 * Gives the core one place to reach the installed services, with fallbacks for the clock and the
 * sleeper, and runs posted functions one at a time in the order queued. post_to_page_queue adds a
 * function under the lock and, if no drain is pending, hands drain to the poster or runs it on the
 * calling thread.
 */
#include "core/services.h"

#include <deque>
#include <mutex>

#include "core/runtime.h"

namespace tallow {

Services& services() {
  static Services s;
  return s;
}

int64_t now_secs() {
  if (auto* c = services().clock) return c->now_secs();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

bool pause_for(std::chrono::milliseconds d) {
  if (auto* s = services().sleeper) return s->sleep(d);
  return rt::sleep_for(d);
}

namespace {

struct PageQueue {
  std::mutex m;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  std::mutex inline_m;  // serialises inline draining when no poster is installed
};

PageQueue& page_queue() {
  static PageQueue* q = new PageQueue();  // lives past static destruction for late tasks
  return *q;
}

void drain() {
  PageQueue& q = page_queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(q.m);
      if (q.items.empty()) {
        // Cleared under the lock that saw the queue empty, so a push either lands before this
        // check or finds the flag down and schedules a new drain.
        q.scheduled = false;
        return;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    // Runs unlocked, so fn may queue more work itself.
    fn();
  }
}

}  // namespace

void post_to_page_queue(std::function<void()> fn) {
  PageQueue& q = page_queue();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(q.m);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return;
  if (auto* p = services().poster) {
    p->post(drain);
  } else {
    std::lock_guard<std::mutex> lk(q.inline_m);
    drain();
  }
}

bool page_queue_idle() {
  PageQueue& q = page_queue();
  std::lock_guard<std::mutex> lk(q.m);
  return q.items.empty() && !q.scheduled;
}

void emit_event(const std::string& name, const Json& payload) {
  post_to_page_queue([name, payload] {
    if (auto* sink = services().events) sink->deliver(name, payload);
  });
}

}  // namespace tallow
