#include "platform/painting.h"

#include <glib.h>

namespace tallow::platform {

namespace {

constexpr const char* kCpuPaintingEnv = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// A DRM render node (/dev/dri/renderD128, ...) is what a GPU driver offers; without one,
// OpenGL is Mesa's software rasterizer.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

void choose_web_painting() {
  if (g_getenv(kCpuPaintingEnv)) return;
  if (!has_render_node()) g_setenv(kCpuPaintingEnv, "1", FALSE);
}

}  // namespace tallow::platform
