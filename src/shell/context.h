// The compiled-in application context: package facts, the window `main`, the deep-link
// and updater sections, the default window icon and the embedded front end. Built once
// at start-up on a thread of its own; read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/app_paths.h"
#include "config/version.h"
#include "shell/assets.h"

namespace tallow {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Tallowmere";
  int width = 1100;
  int height = 760;
  int min_width = 600;
  int min_height = 480;
  bool centered = true;
  bool resizable = true;
  bool visible = true;
  bool file_drop = true;
};

struct UpdaterConfig {
  bool active = true;
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  std::string product_name = "Tallowmere";
  std::string version = kAppVersion;
  std::string package_name = "tallowmere-desktop";
  std::string identifier = kBundleId;
  WindowConfig window;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  std::string_view icon_png;  // the 32x32 RGBA default window icon, PNG-encoded
  AssetTable assets;
};

// Builds the context afresh.
AppContext generate_context();

// Runs `generate_context` on a thread with an 8 MiB stack and waits for it. When the
// thread cannot be created the process stops with "unable to create thread with 8MiB
// stack: {error}"; when building fails on that thread, one line goes to standard error
// and the process exits with status 101.
AppContext build_context_on_thread();

}  // namespace tallow
