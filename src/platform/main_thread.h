// The GLib main loop as the core's main thread.
#pragma once

#include <functional>

#include "core/services.h"

namespace tallow::platform {

// Runs posted functions on the GLib main loop, first in, first out.
class GlibPoster : public MainThreadPoster {
 public:
  void post(std::function<void()> fn) override;
};

// Runs `fn` on the main thread: at once when called there, else queued (FIFO).
void run_on_main(std::function<void()> fn);

// Marks the calling thread as the main thread (call once, before the loop runs).
void mark_main_thread();
bool on_main_thread();

}  // namespace tallow::platform
