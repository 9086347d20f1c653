/*
 * Guards one shared pointer with a mutex: the first non-null state stored stays for good, and
 * readers get their own reference.
 */
#include "shell/app_state.h"

namespace tallow {

namespace {
std::mutex g_mu;
std::shared_ptr<AppState>* g_state = new std::shared_ptr<AppState>();
}  // namespace

std::shared_ptr<AppState> managed_app_state() {
  std::lock_guard<std::mutex> lk(g_mu);
  return *g_state;
}

void manage_app_state(std::shared_ptr<AppState> state) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!*g_state) *g_state = std::move(state);
}

}  // namespace tallow
