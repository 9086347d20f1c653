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

}  // namespace

void set_session_hooks(SessionHooks hooks) {
  std::lock_guard<std::mutex> lk(slot().m);
  slot().hooks = std::move(hooks);
}

void run_signed_in_hook() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(slot().m);
    fn = slot().hooks.signed_in;
  }
  if (fn) fn();
}

void run_signed_out_hook() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(slot().m);
    fn = slot().hooks.signed_out;
  }
  if (fn) fn();
}

}  // namespace tallow::cloud
