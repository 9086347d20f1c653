#include "platform/web_process.h"

#include <filesystem>
#include <system_error>

namespace tallow::platform {

namespace fs = std::filesystem;

void load_web_process_module(WebKitWebContext* ctx) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path dir = exe.parent_path().parent_path() / "lib" / "tallowmere" / "web-process";
  if (!fs::is_directory(dir, ec)) return;
  webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
}

}  // namespace tallow::platform
