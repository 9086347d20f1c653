// Waiting in tests for something another thread does: the one helper every test uses, so
// that every such wait gives a loaded machine the same room.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tallow::testing {

// How long a test waits for what it expects to happen: far beyond what any machine needs,
// so that only a fault (it never happens) fails the wait.
inline constexpr std::chrono::seconds kEventually{20};

// Polls `fn` every few milliseconds until it holds (true) or `timeout` passes (false).
inline bool eventually(const std::function<bool()>& fn,
                       std::chrono::milliseconds timeout = kEventually) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tallow::testing
