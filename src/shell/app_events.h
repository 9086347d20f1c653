// Events of the shell's services that native code listens to, such as the deep-link
// service's "deep-link://new-url" (a JSON array of the URL texts opened with our
// scheme). Emitting one calls every native listener of the name, in the order they were
// added, on the main thread, and also sends the event to the page's listeners.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tallow {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
// The application's own URL scheme, for links that reach it from outside.
inline constexpr const char* kDeepLinkScheme = "tallowmere";

using AppEventHandler = std::function<void(const Json& payload)>;

void listen_app_event(const std::string& name, AppEventHandler handler);

// Through the page queue: native listeners first, then the page's.
void emit_app_event(const std::string& name, const Json& payload);

// The arguments that are URLs of our deep-link scheme ("tallowmere:..."), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args);

// Drops every native listener (tests).
void clear_app_event_listeners();

}  // namespace tallow
