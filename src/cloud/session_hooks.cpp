/*
 * Stores one set of callbacks for sign-in and sign-out, and runs the chosen one on the calling
 * thread. Setting replaces the whole set.
 */
#include "cloud/session_hooks.h"

#include <mutex>

namespace tallow::cloud {

namespace {

struct HookSlot {
  std::mutex m;
  SessionHooks hooks;
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot();
  return *s;
}

void run(std::function<void()> SessionHooks::*which) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(slot().m);
    // Copied under the lock and called after it is released, so a hook may itself install new
    // hooks.
    fn = slot().hooks.*which;
  }
  if (fn) fn();
}

}  // namespace

void set_session_hooks(SessionHooks hooks) {
  std::lock_guard<std::mutex> lk(slot().m);
  slot().hooks = std::move(hooks);
}

void run_browser_signed_in_hook() {
  run(&SessionHooks::browser_signed_in);
}
void run_signed_in_hook() {
  run(&SessionHooks::signed_in);
}
void run_signed_out_hook() {
  run(&SessionHooks::signed_out);
}

}  // namespace tallow::cloud
