/*
 * Keeps one process-wide list of task handles behind one mutex, which registering, cancelling and
 * counting each reach through a lock object that holds it until they return.
 */
#include "cloud/inflight.h"

namespace tallow::cloud {

namespace {

struct Slot {
  std::mutex m;
  InFlightRegistry reg;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

InFlightLock lock_in_flight() {
  return InFlightLock(slot().m, slot().reg);
}

void register_in_flight(InFlightHandle handle) {
  auto reg = lock_in_flight();
  auto& list = reg->handles;
  std::erase_if(list, [](const InFlightHandle& h) { return h.is_finished(); });
  list.push_back(std::move(handle));
}

uint64_t cancel_all_in_flight() {
  uint64_t count = 0;
  auto reg = lock_in_flight();
  // The lock outlives the loop, so a concurrent registration waits and its handle survives this
  // call.
  std::vector<InFlightHandle> taken = std::move(reg->handles);
  reg->handles.clear();
  for (const auto& h : taken) {
    if (!h.is_finished()) {
      h.abort();
      ++count;
    }
  }
  return count;
}

size_t in_flight_listed() {
  auto reg = lock_in_flight();
  return reg->handles.size();
}

}  // namespace tallow::cloud
