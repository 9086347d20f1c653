// What closing the main window does, and the work the process finishes before it ends.
// GTK-free: the platform layer asks these when the window manager asks to close, and
// when the event loop has ended (the tray's Quit, SIGTERM or SIGINT, the session ending).
#pragma once

#include <string>

namespace tallow {

enum class CloseAction {
  Hide,  // a tray icon is shown: the program keeps running; the tray brings the window back
  Ask,   // no tray, and work runs that quitting would end: ask first
  Quit,  // no tray and nothing running: quit
};

struct CloseSituation {
  bool tray_shown = false;        // a tray host shows our icon
  bool recording = false;         // a recording runs
  bool service_requests = false;  // an upload or another service request is under way
};

CloseAction decide_window_close(const CloseSituation& s);

// The question's two lines when the decision is `Ask`: a title, and what quitting ends.
struct CloseQuestion {
  std::string title;
  std::string detail;
};
CloseQuestion close_question(const CloseSituation& s);

// The situation now, without the tray (which only the platform layer can see).
CloseSituation current_work();

// Before the process ends: stops a running recording, so its file is complete, and
// cancels the service requests in flight (an upload ends cleanly at once). Safe to run
// more than once; the later runs find nothing to do.
void finish_work_for_exit();

}  // namespace tallow
