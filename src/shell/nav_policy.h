// Which navigations the web view of window `main` may perform. Pure: the shell feeds it
// what WebKit reports and acts on the decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// Our own scheme and host, serving the embedded front end.
inline constexpr const char* kAppScheme = "tallowmere-app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "tallowmere-app://localhost";
inline constexpr const char* kStartUrl = "tallowmere-app://localhost/index.html";

enum class NavDecision {
  Load,          // let the web view load it
  OpenExternal,  // hand it to the system's default handler, load nothing
  Ignore,        // load nothing
};

struct NavRequest {
  std::string url;
  bool main_frame = true;      // the navigation targets the top frame
  bool new_window = false;     // a request for a new window (target "_blank", window.open)
  bool link_click = false;     // the user clicked a link
  bool ctrl_or_shift = false;  // ... with Control or Shift held
};

NavDecision decide_navigation(const NavRequest& req, std::string_view site_origin);

// "scheme://host[:port]" of an http(s) URL, scheme and host lower-cased, default ports
// dropped; nullopt for other schemes, user info, or a malformed authority.
std::optional<std::string> http_origin(std::string_view url);

// The URL's scheme, lower-cased ("" when it has none).
std::string url_scheme(std::string_view url);

// True when the URL is a page of our own scheme and host.
bool is_app_url(std::string_view url);

}  // namespace tallow
