#include "platform/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/browser_signin.h"
#include "core/command_table.h"
#include "core/runtime.h"
#include "core/services.h"
#include "library/storage.h"
#include "platform/desktop_services.h"
#include "platform/global_shortcut.h"
#include "platform/inotify_watcher.h"
#include "platform/main_thread.h"
#include "platform/painting.h"
#include "platform/pulse_audio.h"
#include "platform/secret_keystore.h"
#include "platform/shell.h"
#include "platform/tray_indicator.h"
#include "platform/window_placement.h"
#include "recorder/audio_backend.h"
#include "recorder/recorder.h"
#include "shell/app_events.h"
#include "shell/assets.h"
#include "shell/command_registry.h"
#include "shell/context.h"
#include "shell/tray_menu.h"
#include "shell/window_close.h"
#include "telemetry/crash.h"
#include "telemetry/events.h"
#include "update/desktop_entry.h"
#include "update/install.h"
#include "watch/watcher.h"

namespace tallow::platform {

namespace {

// What the tray and the browser sign-in ask of the shell, on the main thread.
class ShellTrayHost final : public TrayHost {
 public:
  void show_main_window() override {
    run_on_main([] { platform::show_main_window(); });
  }
  void quit(int code) override {
    run_on_main([code] {
      if (main_window() || main_web_view()) {
        quit_shell(code);
      } else {
        finish_work_for_exit();
        std::fflush(nullptr);
        std::exit(code);
      }
    });
  }
};

// The shell services live as long as the process.
struct ShellServices {
  ShellTrayHost tray_host;
  GlibPoster poster;
  PageEventSink events;
  GtkClipboardService clipboard;
  GioUrlOpener opener;
  MainWindowControl window;
  GtkDialogs dialogs;
  SecretKeyStore keys;      // the sign-in tokens, in the Secret Service
  PulseAudioBackend audio;  // the recorder's input devices
};

// The default window icon, PNG-encoded (set by `run` before the shell starts).
std::string_view g_icon_png;

}  // namespace

void trace_startup(const char* step) {
  static const bool on = std::getenv("TALLOWMERE_TRACE_STARTUP") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "[shell] start-up: %s\n", step);
  std::fflush(stderr);
}

Status setup_app(std::shared_ptr<AppState> state_a, std::shared_ptr<AppState> state_b) {
  // 1. Activation policy: a macOS notion; nothing to do on Linux.
  // 2. The telemetry flush loop, a detached task: its first flush comes a minute from now.
  rt::spawn(telemetry::telemetry_flush_loop, "telemetry");
  trace_startup("set-up: telemetry loop started");
  // 3. "app_launch", then crash reporting; both act only with the user's consent. A fatal
  //    signal leaves a marker for the next start once the client runs.
  telemetry::track_event("app_launch", Json::object());
  telemetry::set_crash_marker_enabled(true);
  telemetry::start_crash_reporting();
  trace_startup("set-up: crash reporting started");
  // 4. The panic hook, in front of the hook installed now; uncaught exceptions run it too.
  telemetry::install_panic_hook();
  trace_startup("set-up: panic hook installed");
  // 5. Tray menu, signed-out form (the recording flag is false at launch).
  std::vector<TrayItem> menu =
      build_tray_menu(false, std::nullopt, std::nullopt, recording_active());
  trace_startup("set-up: tray menu built");
  // 6. Tray icon from a copy of the default window icon; its items go to the tray's
  //    handler, which holds its own reference to the state.
  auto icon = make_tray_icon(
      g_icon_png, [handler_state = std::shared_ptr<AppState>(state_a)](const std::string& id) {
        handle_tray_menu(handler_state, id);
      });
  if (!icon) return err(icon.error());
  (*icon)->set_menu(menu);
  trace_startup("set-up: tray icon made");
  // 7. Store the tray icon in the tray slot, then hand the state to the shell.
  {
    std::lock_guard<std::mutex> lk(state_a->tray_mutex);
    state_a->tray = *icon;
  }
  manage_app_state(state_a);
  trace_startup("set-up: state managed");
  // 8. URLs opened with our scheme complete a browser sign-in; the tray follows the
  //    session (a sign-in shows the window and fills the account lines, a sign-out
  //    rebuilds the menu).
  follow_session_in_tray(state_a);
  listen_app_event(kDeepLinkEvent, [](const Json& payload) { cloud::on_deep_link(payload); });
  trace_startup("set-up: session followed");
  // 9. Global shortcut. On Linux a missing convenience does not stop the program: a
  //    failed grab (Wayland, keys held by another client) is reported and skipped.
  if (auto st = register_global_shortcut([] { toggle_main_window(); }); !st)
    std::fprintf(stderr, "[shortcut] %s; going on without it\n", st.error().c_str());
  trace_startup("set-up: shortcut registered");
  // 10. Launch tray refresh task.
  rt::spawn([state = state_a] { refresh_tray_account(*state); }, "tray");
  // 11. Boot watcher task: starts the folder watcher from the saved settings; a failure is
  //     sent as "watch-error" {"phase": "boot"}.
  (void)rt::spawn([] { watch::boot_watch_task(); }, "watch");
  // 12. What writes cut short by a crash left in the data folders (partial downloads of
  //     audio, the consent file's, the settings', a transcript's): only the atomic
  //     writer's temporary files older than this process.
  (void)rt::spawn([] { (void)sweep_left_temporaries(); }, "library");
  trace_startup("set-up: tasks started");
  // 13. Release the references held by the set-up step.
  state_a.reset();
  state_b.reset();
  return {};
}

namespace {

// The self-updater. In automation builds the end-to-end tests point the install folder
// elsewhere (TALLOWMERE_UPDATE_INSTALL_DIR) and keep the process they drive: with
// TALLOWMERE_UPDATE_RESTART_LOG set, the restart appends the binary it would start to
// that file instead of replacing this process. Then an update swap that a crash cut short
// is finished or undone.
void install_updater() {
#ifdef TALLOWMERE_AUTOMATION
  if (const char* dir = std::getenv("TALLOWMERE_UPDATE_INSTALL_DIR"); dir && *dir)
    update::set_install_folder_override(std::filesystem::path(dir));
  if (const char* log = std::getenv("TALLOWMERE_UPDATE_RESTART_LOG"); log && *log) {
    std::string path = log;
    update::set_restart_hook([path](const std::string& binary) {
      if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", binary.c_str());
        std::fclose(f);
      }
      std::fprintf(stderr, "[update] restart into %s (logged, not started)\n", binary.c_str());
    });
  }
#endif
  // A build run from outside an install folder (no bin/ above it) has nothing to recover.
  if (auto dir = update::install_folder(); dir) {
    if (Status recovered = update::recover_interrupted_swap(*dir); !recovered)
      std::fprintf(stderr, "[update] %s\n", recovered.error().c_str());
  }
}

}  // namespace

int run(int argc, char** argv) {
  // The privileged half of an update (started through pkexec): no window, no services.
  if (argc >= 2 && std::strcmp(argv[1], update::kApplyUpdateArg) == 0)
    return update::apply_update_helper(argc, argv);
  // The user's desktop entry and link handler, installed or removed: no window either.
  if (argc >= 2 && (std::strcmp(argv[1], update::kInstallDesktopEntryArg) == 0 ||
                    std::strcmp(argv[1], update::kRemoveDesktopEntryArg) == 0))
    return update::desktop_entry_command(argc, argv, app_icon_png());
  trace_startup("entry");
  choose_web_painting();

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

  trace_startup("state made");
  // 2-3. The shell services, in order: global shortcut (none yet), clipboard, deep link
  //      (the shell's single-instance hand-over), URL opener, updater, dialogs.
  static ShellServices* svc = new ShellServices();
  Services& s = services();
  s.poster = &svc->poster;
  s.events = &svc->events;
  s.clipboard = &svc->clipboard;
  s.opener = &svc->opener;
  install_updater();
  s.window = &svc->window;
  s.dialogs = &svc->dialogs;
  s.keys = &svc->keys;
  set_tray_host(&svc->tray_host);
  // The folder watcher watches through inotify, and every save of the settings re-applies
  // it.
  set_file_watcher_factory(start_inotify_watcher);
  watch::install_watcher_restart_hook();
  // The recorder's input devices; the tray's recording items follow every start and stop.
  recorder::install_audio_backend(&svc->audio);
  recorder::set_tray_refresh([] {
    set_recording_active(recorder::recording_flag());
    refresh_tray_menu();
  });

  trace_startup("services registered");
  // 4. The command table as the shell's command handler. A command registered twice is a
  //    programming error: the start-up stops here, loudly.
  try {
    register_all_commands(command_table());
  } catch (const DuplicateCommand& e) {
    std::fprintf(stderr, "[shell] start-up failed: %s\n", e.what());
    return 1;
  }

  trace_startup("commands registered");
  // 5. The compiled-in configuration, on a thread with an 8 MiB stack.
  AppContext context = build_context_on_thread();
  g_icon_png = context.icon_png;

  trace_startup("context built");
  // 6-7. Build the application and run its event loop.
  int status = run_shell(static_cast<int>(args.size()), args.data(), std::move(context), options,
                         [for_setup_a, for_setup_b]() mutable {
                           return setup_app(std::move(for_setup_a), std::move(for_setup_b));
                         });
  // However the event loop ended (the tray's Quit, a signal, the session's end, the last
  // window closed), a running recording is completed and uploads are cancelled.
  finish_work_for_exit();
  if (status != 0 && status != 1) {
    std::fprintf(stderr, "error while running Tallowmere desktop: exit status %d\n", status);
  }
  return status;
}

}  // namespace tallow::platform
