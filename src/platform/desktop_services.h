// The machine services of the core, on GTK and GIO.
#pragma once

#include "core/services.h"

namespace tallow::platform {

// Opens URLs with the system's default handler through GIO (never a shell command).
class GioUrlOpener : public UrlOpener {
 public:
  Status open(const std::string& url) override;
};

class GtkClipboardService : public Clipboard {
 public:
  Status write_text(const std::string& text) override;
};

// The window `main`.
class MainWindowControl : public WindowControl {
 public:
  void hide_main() override;
  void show_main() override;
  void restart_page() override;
};

// Native dialogs for the native side (blocking: called off the main thread).
class GtkDialogs : public Dialogs {
 public:
  std::optional<std::string> choose_folder() override;
};

// Delivers events to the page of the window `main`.
class PageEventSink : public EventSink {
 public:
  void deliver(const std::string& name, const Json& payload) override;
};

}  // namespace tallow::platform
