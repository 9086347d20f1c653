// The system-wide shortcut Shift+Super+T (Super stands in for Command), through
// keybinder-3.0 (a key grab on the X root window). Main thread only.
#pragma once

#include <functional>

#include "core/result.h"

namespace tallow::platform {

inline constexpr const char* kMainShortcut = "<Shift><Super>t";

// Grabs the shortcut; `on_press` runs on the main thread for every press (releases are
// not reported). Fails under Wayland or when another client holds the keys.
Status register_global_shortcut(std::function<void()> on_press);

}  // namespace tallow::platform
