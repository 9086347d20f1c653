/*
 * Hands navigation requests to decide_navigation and checks whether the answer is to load the URL,
 * ignore it or open it externally. Small builders make the requests, which differ in their URL and
 * flags; the first test runs a table of them against one fixed site, and the second changes the
 * site to show that frames are matched against the configured origin. The last test calls
 * http_origin and url_scheme directly for the details of parsing. The tests share no mutable
 * state, so their order does not matter.
 */
#include "shell/nav_policy.h"

#include <gtest/gtest.h>

using tallow::NavDecision;
using tallow::NavRequest;

namespace {

// The origin passed as the configured site. It names no port, so a frame at :443 matches it and
// one at :8443 does not.
constexpr const char* kSite = "https://www.tallowmere.example";

// The flags are positional: main frame, new window, link click, modified click. Reordering the
// fields of NavRequest would silently change what these builders mean, since they are all bools.
NavRequest top(const char* url) {
  return NavRequest{url, true, false, false, false};
}
// With the main-frame flag off, the configured site's origin can lead to Load; the same site in
// the top frame is ignored.
NavRequest frame(const char* url) {
  return NavRequest{url, false, false, false, false};
}
// The main-frame flag stays on here, so the new-window flag alone turns an https URL from Ignore
// into OpenExternal.
NavRequest new_window(const char* url) {
  return NavRequest{url, true, true, false, false};
}
NavRequest modified_click(const char* url) {
  return NavRequest{url, true, false, true, true};
}
NavRequest plain_click(const char* url) {
  return NavRequest{url, true, false, true, false};
}

}  // namespace

TEST(NavigationPolicy, DecisionTable) {
  struct Case {
    NavRequest req;
    NavDecision want;
  } cases[] = {
      // Our own page and about:blank load.
      {top("tallowmere-app://localhost/index.html"), NavDecision::Load},
      {top("tallowmere-app://localhost/screens/usage.js"), NavDecision::Load},
      {top("TALLOWMERE-APP://LOCALHOST/index.html"), NavDecision::Load},
      {frame("tallowmere-app://localhost/index.html"), NavDecision::Load},
      {top("about:blank"), NavDecision::Load},
      {frame("about:blank"), NavDecision::Load},
      {frame("about:srcdoc"), NavDecision::Load},
      // Other hosts of our scheme, and the deep-link scheme, do not.
      {top("tallowmere-app://evil/index.html"), NavDecision::Ignore},
      {top("tallowmere-app://localhost.evil/index.html"), NavDecision::Ignore},
      {top("tallowmere://oauth/callback?code=1"), NavDecision::Ignore},
      // The top frame never leaves our page, not even for the service's site.
      {top("https://www.tallowmere.example/pricing"), NavDecision::Ignore},
      {plain_click("https://example.org/"), NavDecision::Ignore},
      {top("file:///etc/passwd"), NavDecision::Ignore},
      {top("data:text/html,hi"), NavDecision::Ignore},
      {top("javascript:alert(1)"), NavDecision::Ignore},
      // Frames of the service's site load; other frames do not.
      {frame("https://www.tallowmere.example/tools-online/cutter"), NavDecision::Load},
      {frame("https://WWW.Tallowmere.Example:443/tools-online/x"), NavDecision::Load},
      {frame("http://www.tallowmere.example/tools-online/x"), NavDecision::Ignore},
      {frame("https://www.tallowmere.example:8443/x"), NavDecision::Ignore},
      {frame("https://www.tallowmere.example.evil.com/x"), NavDecision::Ignore},
      {frame("https://www.tallowmere.example@evil.com/x"), NavDecision::Ignore},
      {frame("https://evil.com/?https://www.tallowmere.example"), NavDecision::Ignore},
      {frame("file:///tmp/a.html"), NavDecision::Ignore},
      // New windows and modified clicks go to the system for the four schemes only.
      {new_window("https://example.org/help"), NavDecision::OpenExternal},
      {new_window("http://example.org/"), NavDecision::OpenExternal},
      {new_window("mailto:support@example.org"), NavDecision::OpenExternal},
      {new_window("tel:+15551234"), NavDecision::OpenExternal},
      {new_window("HTTPS://EXAMPLE.ORG/"), NavDecision::OpenExternal},
      {new_window("file:///etc/passwd"), NavDecision::Ignore},
      {new_window("javascript:alert(1)"), NavDecision::Ignore},
      {new_window("tallowmere-app://localhost/index.html"), NavDecision::Ignore},
      {new_window("ftp://example.org/"), NavDecision::Ignore},
      {modified_click("https://example.org/"), NavDecision::OpenExternal},
      {modified_click("mailto:a@b.c"), NavDecision::OpenExternal},
      {modified_click("smb://server/share"), NavDecision::Ignore},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
    // identifies the row.
    EXPECT_EQ(tallow::decide_navigation(c.req, kSite), c.want)
        << c.req.url << " main=" << c.req.main_frame << " new=" << c.req.new_window
        << " click=" << c.req.link_click;
  }
}

TEST(NavigationPolicy, FramesFollowTheConfiguredSiteOriginExactly) {
  // The stand-in plays the web site on plain http at a loopback port.
  const char* standin = "http://127.0.0.1:47615";
  EXPECT_EQ(tallow::decide_navigation(frame("http://127.0.0.1:47615/tools-online/a"), standin),
            NavDecision::Load);
  // One port higher than the configured 47615, which makes it another origin.
  EXPECT_EQ(tallow::decide_navigation(frame("http://127.0.0.1:47616/tools-online/a"), standin),
            NavDecision::Ignore);
  EXPECT_EQ(tallow::decide_navigation(frame("http://localhost:47615/"), standin),
            NavDecision::Ignore);
  // The exact origin that loads in a frame is still ignored in the top frame.
  EXPECT_EQ(tallow::decide_navigation(top("http://127.0.0.1:47615/"), standin),
            NavDecision::Ignore);
  // A malformed configured origin lets no frame in.
  EXPECT_EQ(tallow::decide_navigation(frame("https://a.example/"), "not a url"),
            NavDecision::Ignore);
}

TEST(NavigationPolicy, OriginsAndSchemes) {
  // The host is lowercased, the default port 443 dropped, and path, query and fragment cut off, so
  // equal origins compare equal as strings.
  EXPECT_EQ(tallow::http_origin("https://Example.org:443/a?b#c"), "https://example.org");
  EXPECT_EQ(tallow::http_origin("http://example.org:80"), "http://example.org");
  // The port is read as a number: 0080 is 80, the http default, and disappears.
  EXPECT_EQ(tallow::http_origin("http://127.0.0.1:0080/"), "http://127.0.0.1");
  // The brackets stay, keeping the address's colons apart from the one before the port.
  EXPECT_EQ(tallow::http_origin("http://[::1]:8080/x"), "http://[::1]:8080");
  // User information refuses the whole URL instead of being stripped.
  EXPECT_EQ(tallow::http_origin("https://user@example.org/"), std::nullopt);
  EXPECT_EQ(tallow::http_origin("https:/example.org/"), std::nullopt);
  EXPECT_EQ(tallow::http_origin("https://ex ample.org/"), std::nullopt);
  EXPECT_EQ(tallow::http_origin("https://example.org:port/"), std::nullopt);
  EXPECT_EQ(tallow::http_origin("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(tallow::url_scheme("Mailto:a@b.c"), "mailto");
  // No scheme gives an empty string, not nullopt as http_origin does.
  EXPECT_EQ(tallow::url_scheme("/relative/path"), "");
  // A scheme has to begin with a letter.
  EXPECT_EQ(tallow::url_scheme("1http://x"), "");
}
