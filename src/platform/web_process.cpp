#include "platform/web_process.h"

#include <filesystem>
#include <system_error>

#include "config/app_paths.h"

namespace tallow::platform {

namespace fs = std::filesystem;

namespace {
bool g_module_loaded = false;
}  // namespace

bool web_process_module_loaded() { return g_module_loaded; }

void load_web_process_module(WebKitWebContext* ctx) {
  auto exe = running_program();
  if (!exe) return;
  fs::path dir = exe->parent_path().parent_path() / "lib" / "tallowmere" / "web-process";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
  g_module_loaded = true;
}

}  // namespace tallow::platform
