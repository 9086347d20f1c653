/*
 * Holds the process's one watcher factory behind a mutex; the getter returns a copy, so callers
 * start watches without holding the lock.
 */
#include "core/file_watcher.h"

#include <mutex>

namespace tallow {

namespace {

struct FactorySlot {
  std::mutex m;
  FileWatcherFactory fn;
};

FactorySlot& factory_slot() {
  // Never deleted, so late callers still find it.
  static FactorySlot* f = new FactorySlot();
  return *f;
}

}  // namespace

void set_file_watcher_factory(FileWatcherFactory factory) {
  std::lock_guard<std::mutex> lk(factory_slot().m);
  factory_slot().fn = std::move(factory);
}

FileWatcherFactory file_watcher_factory() {
  std::lock_guard<std::mutex> lk(factory_slot().m);
  return factory_slot().fn;
}

}  // namespace tallow
