/*
 * Moves work from other threads onto the GLib main loop. Posted functions wait in one
 * mutex-guarded queue, which a single idle source empties. The thread test compares with the id
 * stored by mark_main_thread, so that call must come first.
 */
#include "platform/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace tallow::platform {

namespace {

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue* q = new Queue();  // outlives static destruction for late posts
  return *q;
}

std::thread::id g_main_id;

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(q.m);
      if (q.items.empty()) {
        // Cleared under the lock that saw the queue empty, so a later post schedules a new drain.
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    // Called without the lock, so `fn` can itself post without deadlock.
    fn();
  }
}

}  // namespace

void GlibPoster::post(std::function<void()> fn) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(q.m);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) schedule = q.scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

void mark_main_thread() {
  g_main_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_id;
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  static GlibPoster poster;
  poster.post(std::move(fn));
}

}  // namespace tallow::platform
