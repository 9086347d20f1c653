#include "platform/global_shortcut.h"

#include <keybinder.h>

namespace tallow::platform {

namespace {

void on_key(const char*, void* data) {
  (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

Status register_global_shortcut(std::function<void()> on_press) {
  keybinder_init();
  // Matched on the key's code and the modifiers held (the physical T key with Shift and
  // Super), not on the character the layout makes of them.
  keybinder_set_use_cooked_accelerators(FALSE);
  if (!keybinder_supported())
    return err("global shortcut: key grabs are not supported on this display (Wayland?)");
  // Lives as long as the grab, which lasts until the process ends.
  auto* handler = new std::function<void()>(std::move(on_press));
  if (!keybinder_bind(kMainShortcut, on_key, handler)) {
    delete handler;
    return err(std::string("global shortcut: cannot grab ") + kMainShortcut +
               " (another application may hold it)");
  }
  return {};
}

}  // namespace tallow::platform
