// The Notion token of an older settings.json moves into the real secret service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_paths.h"
#include "core/services.h"
#include "platform/secret_keystore.h"
#include "settings/settings_store.h"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(NotionTokenKeychain, OldFileTokenMovesIntoTheSecretService) {
  // A service of its own, so the test never touches a real item.
  platform::SecretKeyStore store("com.brastane.tallowmere.test.NotionToken");
  ASSERT_TRUE(store.remove(kNotionTokenAccount).ok());
  KeyStore* before = services().keys;
  services().keys = &store;
  reset_settings_cache_for_tests();

  fs::path dir = *app_data_dir();
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json")
      << R"({"notion": {"api_token": "secret_from_old_file", "enabled": true}})";

  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->notion.api_token, "secret_from_old_file");
  auto item = store.get(kNotionTokenAccount);
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_FALSE(item->has_value());  // nothing moves before a save

  ASSERT_TRUE(save_settings(*loaded).ok());
  item = store.get(kNotionTokenAccount);
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_EQ(item->value_or(""), "secret_from_old_file");
  std::string file = slurp(dir / "settings.json");
  EXPECT_EQ(file.find("secret_from_old_file"), std::string::npos);
  EXPECT_NE(file.find("\"api_token\": null"), std::string::npos);

  // A fresh start reads the token from the keychain.
  reset_settings_cache_for_tests();
  EXPECT_EQ(load_settings()->notion.api_token, "secret_from_old_file");

  // Clearing the token deletes the item.
  Settings cleared = *loaded;
  cleared.notion.api_token.reset();
  ASSERT_TRUE(save_settings(cleared).ok());
  item = store.get(kNotionTokenAccount);
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item->has_value());

  services().keys = before;
  reset_settings_cache_for_tests();
}
