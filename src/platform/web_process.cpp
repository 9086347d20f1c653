#include "platform/web_process.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/app_paths.h"

namespace tallow::platform {

namespace fs = std::filesystem;

void load_web_process_module(WebKitWebContext* ctx) {
#ifdef TALLOWMERE_AUTOMATION
  // Test aid: TALLOWMERE_WEB_PROCESS_MODULE=0 runs the page without the module, as a program
  // copied alone does.
  if (const char* env = g_getenv("TALLOWMERE_WEB_PROCESS_MODULE");
      env && std::strcmp(env, "0") == 0)
    return;
#endif
  auto exe = running_program();
  if (!exe) return;
  fs::path dir = exe->parent_path().parent_path() / "lib" / "tallowmere" / "web-process";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
}

}  // namespace tallow::platform
