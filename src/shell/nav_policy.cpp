/*
 * Sorts a navigation request into load, open externally or ignore, working only on the URL's text.
 * The decision takes the scheme first, settles requests that would leave the window, then admits
 * app pages and blank pages, and lastly compares a frame's origin with the site's. Both origins go
 * through the same normalisation, so a plain string comparison is enough. Whatever no rule admits
 * is ignored.
 */
#include "shell/nav_policy.h"

#include <algorithm>
#include <cctype>

namespace tallow {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  // An empty result stands for no scheme: a missing or leading colon, or a character not allowed
  // before it. Digits, "+", "-" and "." count only after the first letter, so "1a:x" has none.
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return lower(url.substr(0, colon));
}

bool is_app_url(std::string_view url) {
  // The closing slash belongs to the prefix; without it, a longer host that merely begins with
  // ours would match too.
  std::string prefix = std::string(kAppOrigin) + "/";
  if (url.size() < prefix.size()) return false;
  // Scheme and host compare without case, as URL parsers normalise them.
  return lower(url.substr(0, prefix.size())) == prefix;
}

std::optional<std::string> http_origin(std::string_view url) {
  std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Lower-casing keeps the length, so the scheme's size also fits the original text; the extra one
  // skips the colon.
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // A backslash ends the authority as well, since URL parsers treat it like a slash in http and
  // https URLs.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string port;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = lower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = lower(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    } else {
      host = lower(authority);
    }
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '%') return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      port.size() > 5)
    return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.erase(port.begin());
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

NavDecision decide_navigation(const NavRequest& req, std::string_view site_origin) {
  std::string scheme = url_scheme(req.url);
  bool external_scheme =
      scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";

  // A new window, or a link opened with Control or Shift: never inside the app.
  if (req.new_window || (req.link_click && req.ctrl_or_shift)) {
    return external_scheme ? NavDecision::OpenExternal : NavDecision::Ignore;
  }
  // Comes after the new-window rule, so an app page asked for in a new window is ignored, not
  // loaded.
  if (is_app_url(req.url)) return NavDecision::Load;
  if (req.url == "about:blank") return NavDecision::Load;
  if (!req.main_frame) {
    if (req.url == "about:srcdoc") return NavDecision::Load;
    // Frames of the service's web site (the audio-tools screen shows them).
    auto origin = http_origin(req.url);
    auto site = http_origin(site_origin);
    // Both must have parsed: with an unusable site origin, no frame is admitted by this rule.
    if (origin && site && *origin == *site) return NavDecision::Load;
  }
  return NavDecision::Ignore;
}

}  // namespace tallow
