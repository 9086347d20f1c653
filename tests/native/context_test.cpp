/*
 * Builds the application context and holds its fixed facts against expected values: package
 * identity, window geometry, link schemes, updater settings, icon and start page.
 */
#include "shell/context.h"

#include <gtest/gtest.h>

#include "config/version.h"

TEST(AppContext, PackageFactsWindowAndServices) {
  tallow::AppContext c = tallow::build_context_on_thread();
  EXPECT_EQ(c.product_name, "Tallowmere");
  EXPECT_EQ(c.version, tallow::kAppVersion);
  EXPECT_EQ(c.identifier, "com.brastane.tallowmere");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Tallowmere");
  EXPECT_EQ(c.window.width, 1100);
  EXPECT_EQ(c.window.height, 760);
  EXPECT_EQ(c.window.min_width, 600);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_TRUE(c.window.centered);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tallowmere"});
  // Fatal, because the next line indexes the first endpoint; that one is matched by part of its
  // path, whatever its host.
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_NE(c.updater.endpoints[0].find("/audio/desktop/updates.json"), std::string::npos);
  EXPECT_FALSE(c.updater.dialog);
  EXPECT_FALSE(c.icon_png.empty());
  EXPECT_NE(tallow::find_asset(c.assets, "/index.html"), nullptr);
}
