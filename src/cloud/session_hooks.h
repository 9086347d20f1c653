// What the shell does when the session changes, told by the service client without
// knowing the shell: after every sign-in (password, sign-up, browser) the tray refreshes
// its account lines, and a browser sign-in first brings the main window forward; after a
// sign-out, the tray menu is rebuilt. The start-up installs them (`follow_session_in_tray`,
// shell/tray_menu.h); until then, and in tests that install none, nothing runs.
#pragma once

#include <functional>

namespace tallow::cloud {

struct SessionHooks {
  // After a browser sign-in, on its task, after "auth-changed" and before `signed_in`:
  // the window comes forward (the user was in the browser).
  std::function<void()> browser_signed_in;
  // After every sign-in, after "auth-changed": on the task that completed a browser
  // sign-in; on a task of its own after a password sign-in or a sign-up, so that the
  // command's answer does not wait for it.
  std::function<void()> signed_in;
  // On the main thread, after the sign-out command ended the session.
  std::function<void()> signed_out;
};

// Replaces the installed hooks (an empty `SessionHooks` clears them).
void set_session_hooks(SessionHooks hooks);

// Run the installed hook, if any; the lock is not held while it runs.
void run_browser_signed_in_hook();
void run_signed_in_hook();
void run_signed_out_hook();

}  // namespace tallow::cloud
