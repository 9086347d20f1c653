// The tray: its menu model, the account snapshot it shows, the handler of its items and
// the refresh of its account lines from the service. GTK-free: the icon itself is a
// `TrayIcon` that the platform layer provides (an indicator on the session bus).
//
// Threads and locks: the snapshot (`lock_tray_account`) and the tray slot of `AppState`
// are each locked only to copy a value in or out, never both at once, and neither while
// the token store is asked whether somebody is signed in. The menu model is built off the
// main thread and handed to the main loop, which sets it on the icon.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_state.h"

namespace tallow {

// One entry of the tray menu. A separator has an empty id and label.
struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;

  bool operator==(const TrayItem&) const = default;
};

// The tray icon as the platform shows it. `set_menu` runs on the main thread and replaces
// the whole menu.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(const std::vector<TrayItem>& items) = 0;
};

// What the tray asks of the application shell: the window `main` placed at the top right,
// shown and focused; the end of the event loop with an exit code.
struct TrayHost {
  virtual ~TrayHost() = default;
  virtual void show_main_window() = 0;
  virtual void quit(int code) = 0;
};

// Installs the shell's side (owned by the caller, lives until exit); null uninstalls.
void set_tray_host(TrayHost* host);
TrayHost* tray_host();

// The account snapshot the tray shows: the e-mail of "/me" and `payg_hours_remaining`.
struct TrayAccount {
  std::optional<std::string> email;
  std::optional<double> hours;
};

class TrayAccountLock {
 public:
  TrayAccountLock(std::mutex& m, TrayAccount& a) : lk_(m), account_(&a) {}
  TrayAccount& operator*() { return *account_; }
  TrayAccount* operator->() { return account_; }

 private:
  std::unique_lock<std::mutex> lk_;
  TrayAccount* account_;
};

// The process-wide snapshot under its lock, created empty on first use.
TrayAccountLock lock_tray_account();

// "{hours}h available" with exactly one digit after the decimal point.
std::string quota_label(double hours);

// The whole menu, in order, for the given state.
std::vector<TrayItem> build_tray_menu(bool signed_in, const std::optional<std::string>& email,
                                      const std::optional<double>& hours, bool recording);

// The recording flag that the recorder sets while a recording runs (read without a lock).
bool recording_active();
void set_recording_active(bool active);

// Stores the snapshot, asks the token store whether somebody is signed in, builds the
// menu and has the main thread set it on the icon of `state` (waiting for that when
// called off the main loop). Never fails.
void update_tray(AppState& state, std::optional<std::string> email, std::optional<double> hours);

// Reads "/me" and "/credits" from the service (failures leave the value absent) and
// updates the tray. Runs in a task; never fails.
void refresh_tray_account(AppState& state);

// Rebuilds the menu from the stored snapshot so the recording items follow the flag; does
// nothing before the set-up step handed the state to the shell. The work runs in a task,
// so the caller (the main thread) never waits for the token store.
void refresh_tray_menu();

// Has the tray follow the session (cloud/session_hooks.h): every sign-in (password,
// sign-up, browser) refreshes the account lines of `state`'s tray (and takes the watched
// files that waited for a sign-in, watch/watcher.h), a completed browser sign-in first
// shows the main window, and a sign-out rebuilds the menu. Installed once by the start-up;
// `cloud::set_session_hooks({})` undoes it.
void follow_session_in_tray(std::shared_ptr<AppState> state);

// The handler of a chosen tray item, by its id (main thread).
void handle_tray_menu(const std::shared_ptr<AppState>& state, const std::string& id);

}  // namespace tallow
