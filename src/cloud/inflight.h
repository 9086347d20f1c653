// The registry of service requests in flight: every request task of the runner is
// recorded here before its work starts, so that a sign-out or the page's cancel command
// can abort all of them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime.h"

namespace tallow::cloud {

// A type-erased task handle: ask whether it completed, abort it.
class InFlightHandle {
 public:
  template <class T>
  explicit InFlightHandle(rt::JoinHandle<T> h)
      : finished_([h] { return h.is_finished(); }), abort_([h] { h.abort(); }) {}
  bool is_finished() const { return finished_(); }
  void abort() const { abort_(); }

 private:
  std::function<bool()> finished_;
  std::function<void()> abort_;
};

struct InFlightRegistry {
  std::vector<InFlightHandle> handles;
};

class InFlightLock {
 public:
  InFlightLock(std::mutex& m, InFlightRegistry& r) : lk_(m), reg_(&r) {}
  InFlightRegistry& operator*() { return *reg_; }
  InFlightRegistry* operator->() { return reg_; }

 private:
  std::unique_lock<std::mutex> lk_;
  InFlightRegistry* reg_;
};

// The registry under its lock, held until the returned object goes away.
InFlightLock lock_in_flight();

// Prunes the handles of completed tasks, then appends this one.
void register_in_flight(InFlightHandle handle);

// Aborts every registered task that has not completed and empties the registry.
// Answers how many it aborted. Takes only the registry's lock.
uint64_t cancel_all_in_flight();

// How many handles the registry holds right now (completed ones not yet pruned included).
size_t in_flight_listed();

// Starts `work` as a task of its own, registered before it starts, and waits for it.
// `cancelled` is what the caller gets when the task is aborted (or dies).
template <class R, class F, class C>
R run_registered(F&& work, C&& cancelled, const char* tag = "api") {
  rt::Oneshot<bool> gate;
  auto handle = rt::spawn(
      [gate, fn = std::forward<F>(work)]() mutable -> std::optional<R> {
        // Wait until the registry knows this task; an abort meanwhile ends it here.
        if (!gate.recv()) return std::nullopt;
        return std::optional<R>(fn());
      },
      tag);
  register_in_flight(InFlightHandle(handle));
  gate.send(true);
  auto r = handle.wait();
  if (!r.ok() || !r.value().has_value()) return cancelled();
  return std::move(*std::move(r).value());
}

}  // namespace tallow::cloud
