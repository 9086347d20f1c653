// The desktop shell: one GtkApplication (single instance on the session bus), the
// window `main` with its WebKit web view on our own scheme, the page bridge, events,
// navigation rules, file drops and WebKit automation.
//
// One file for each part: app_window.cpp (the application and its window), app_scheme.cpp
// (the embedded front end), page_bridge.cpp (bridge messages), file_dialogs.cpp (the page's
// dialogs), navigation.cpp, drops.cpp and automation.cpp; shell_internal.h is what they
// share.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/context.h"

namespace tallow::platform {

struct ShellOptions {
  bool automation = false;  // started with --automation in an automation build
};

// The set-up step: runs once on the main thread after the window `main` exists. A
// failure is fatal: the shell reports it and the process ends.
using SetupFn = std::function<Status()>;

// Runs the application: never returns while the event loop runs; answers the exit
// status. A second start hands its command line to the running instance and exits.
int run_shell(int argc, char** argv, AppContext context, const ShellOptions& options,
              SetupFn setup);

// The window `main` and its web view, or null before they exist / after they close.
// The file-dialog pattern of one extension, matching it in any letter case.
std::string extension_glob(const std::string& ext);

// A file dialog's filter named `name` that lists the files of these extensions (any letter
// case; "*": every file). GTK matches a filter's patterns against a file's display name,
// which for a name that is not valid UTF-8 ends in a note (" (invalid encoding)"), so only
// a "*" filter lists such a file.
GtkFileFilter* file_filter(const std::string& name, const std::vector<std::string>& extensions);

GtkWindow* main_window();
WebKitWebView* main_web_view();

// Delivers an event to the page's listeners (main thread). Harmless without a page.
void deliver_to_page(const std::string& name, const Json& payload);

// Asks the event loop to end with `code`.
void quit_shell(int code);

}  // namespace tallow::platform
