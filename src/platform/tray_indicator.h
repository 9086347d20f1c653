// The tray icon on Linux: an application indicator (libayatana-appindicator3) whose menu
// is a GtkMenu built from the tray's menu model. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/tray_menu.h"

namespace tallow::platform {

// The icon, from the PNG of the default window icon (written to the user's cache folder,
// where the indicator service reads it), with the tooltip "Tallowmere". `on_item` gets
// the id of every chosen item, on the main thread.
Result<std::shared_ptr<TrayIcon>> make_tray_icon(std::string_view icon_png,
                                                 std::function<void(const std::string&)> on_item);

// True when a tray host shows status icons on this desktop: a StatusNotifierWatcher on the
// session bus with a host registered (the indicator's icon is then on screen). Asks the
// bus, waiting at most two seconds. An XEmbed-only tray is not counted: the answer errs
// towards "no tray", where closing the window asks or quits rather than hiding a window
// that nothing could bring back.
bool tray_shown();

// A label as a menu item shows it: underscores doubled, so none becomes a mnemonic.
std::string menu_label_text(std::string_view label);

}  // namespace tallow::platform
