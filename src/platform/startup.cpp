#include "platform/startup.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/services.h"
#include "platform/desktop_services.h"
#include "platform/main_thread.h"
#include "platform/pulse_audio.h"
#include "platform/secret_keystore.h"
#include "platform/shell.h"
#include "shell/command_table.h"
#include "shell/context.h"

namespace tallow::platform {

namespace {

// The shell services live as long as the process.
struct ShellServices {
  GlibPoster poster;
  PageEventSink events;
  GtkClipboardService clipboard;
  GioUrlOpener opener;
  MainWindowControl window;
  GtkDialogs dialogs;
  SecretKeyStore keys;      // the sign-in tokens, in the Secret Service
  PulseAudioBackend audio;  // the recorder's input devices
};

}  // namespace

Status setup_app(std::shared_ptr<AppState> state_a, std::shared_ptr<AppState> state_b) {
  // 1. Activation policy: a macOS notion; nothing to do on Linux.
  // 2. Telemetry flush loop: not wired yet (telemetry work adds the detached task here).
  // 3. "app_launch" and crash reporting: not wired yet (telemetry and crash-report work).
  // 4. Panic hook: not wired yet (crash-report work).
  // 5. Tray menu, signed-out form: not wired yet (tray work; its failure fails set-up).
  // 6. Tray icon from a copy of the default window icon: not wired yet (tray work; its
  //    failure fails set-up).
  // 7. Store the tray icon in the tray slot, then hand the state to the shell.
  {
    std::lock_guard<std::mutex> lk(state_a->tray_mutex);
    (void)lk;  // the tray slot stays empty until the tray work builds an icon
  }
  manage_app_state(state_a);
  // 8. Listener of "deep-link://new-url": not wired yet (browser sign-in work registers
  //    `on_deep_link` here through listen_app_event).
  // 9. Global shortcut: not wired yet (shortcut work; its failure fails set-up).
  // 10. Launch tray refresh task: not wired yet (tray work).
  // 11. Boot watcher task: not wired yet (watcher work; emits "watch-error" on failure).
  // 12. Release the references held by the set-up step.
  state_a.reset();
  state_b.reset();
  return {};
}

int run(int argc, char** argv) {
  ShellOptions options;
  std::vector<char*> args(argv, argv + argc);
#ifdef TALLOWMERE_AUTOMATION
  for (auto it = args.begin() + 1; it != args.end();) {
    if (std::strcmp(*it, "--automation") == 0) {
      options.automation = true;
      it = args.erase(it);
    } else {
      ++it;
    }
  }
#endif

  // 1. The shared state, with two further references for the set-up step.
  auto state = std::make_shared<AppState>();
  auto for_setup_a = state;
  auto for_setup_b = state;

  // 2-3. The shell services, in order: global shortcut (none yet), clipboard, deep link
  //      (the shell's single-instance hand-over), URL opener, updater (none yet), dialogs.
  static ShellServices* svc = new ShellServices();
  Services& s = services();
  s.poster = &svc->poster;
  s.events = &svc->events;
  s.clipboard = &svc->clipboard;
  s.opener = &svc->opener;
  s.window = &svc->window;
  s.dialogs = &svc->dialogs;
  s.keys = &svc->keys;
  // The recorder's input devices. The tray hooks its menu refresh into the recorder with
  // recorder::set_tray_refresh, so that its recording items follow every start and stop.
  recorder::install_audio_backend(&svc->audio);

  // 4. The command table as the shell's command handler.
  register_all_commands(command_table());

  // 5. The compiled-in configuration, on a thread with an 8 MiB stack.
  AppContext context = build_context_on_thread();

  // 6-7. Build the application and run its event loop.
  int status = run_shell(static_cast<int>(args.size()), args.data(), std::move(context), options,
                         [for_setup_a, for_setup_b]() mutable {
                           return setup_app(std::move(for_setup_a), std::move(for_setup_b));
                         });
  if (status != 0 && status != 1) {
    std::fprintf(stderr, "error while running Tallowmere desktop: exit status %d\n", status);
  }
  return status;
}

}  // namespace tallow::platform
