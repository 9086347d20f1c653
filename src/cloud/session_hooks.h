// What the shell does when the session changes, told by the service client without
// knowing the shell: after a browser sign-in completes, the main window comes forward and
// the tray refreshes its account lines; after a sign-out, the tray menu is rebuilt. The
// start-up installs them (`follow_session_in_tray`, shell/tray_menu.h); until then, and
// in tests that install none, nothing runs.
#pragma once

#include <functional>

namespace tallow::cloud {

struct SessionHooks {
  // On the task that completed a browser sign-in, after "auth-changed".
  std::function<void()> signed_in;
  // On the main thread, after the sign-out command ended the session.
  std::function<void()> signed_out;
};

// Replaces the installed hooks (an empty `SessionHooks` clears them).
void set_session_hooks(SessionHooks hooks);

// Run the installed hook, if any; the lock is not held while it runs.
void run_signed_in_hook();
void run_signed_out_hook();

}  // namespace tallow::cloud
