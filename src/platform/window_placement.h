// The window `main` summoned by the shortcut, the tray or a finished browser sign-in:
// placed at the top right of its monitor, shown and focused. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace tallow::platform {

// Moves the window against the top right of the monitor it is on; leaves it where it is
// when the monitor cannot be told.
void position_main_window(GtkWindow* window);

// Places, shows and focuses the window `main`; nothing when there is none.
void show_main_window();

// The shortcut's handler: hides a visible window `main`, else shows it as above.
void toggle_main_window();

}  // namespace tallow::platform
