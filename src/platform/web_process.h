// The engine's web process: our module that WebKit loads into it (src/platform/web_process/)
// lives beside the program, in lib/tallowmere/web-process under the install folder.
#pragma once

#include <webkit2/webkit2.h>

namespace tallow::platform {

// Points the context at our web-process module. Called before anything is loaded in the
// context; without the module's folder (a program copied alone) the page runs as before:
// the page script tells in each message whether the module runs in its process.
void load_web_process_module(WebKitWebContext* ctx);

}  // namespace tallow::platform
