// Long answers of the page's commands taken in memory (answers.cpp).
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace tallow::platform {

void install_answer_handover(WebKitWebExtension* extension);

}  // namespace tallow::platform
