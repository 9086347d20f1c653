// The shell's managed state shared by the tray, its menu handler, the sign-in
// completion and the commands that rebuild the tray menu.
#pragma once

#include <memory>
#include <mutex>

namespace tallow {

class TrayIcon;  // shell/tray_menu.h

struct AppState {
  std::mutex tray_mutex;
  std::shared_ptr<TrayIcon> tray;  // the tray icon, once built (empty slot at launch)
};

// The managed state handed to the shell by the set-up step; null before that. The first
// one handed over is kept.
std::shared_ptr<AppState> managed_app_state();
void manage_app_state(std::shared_ptr<AppState> state);

}  // namespace tallow
