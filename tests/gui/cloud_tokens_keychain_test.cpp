// The token record through the real secret service (gnome-keyring in the test session).
#include <gtest/gtest.h>

#include <string>

#include "cloud/tokens.h"
#include "core/services.h"
#include "platform/secret_keystore.h"

namespace {

using namespace tallow::cloud;

TEST(TokenKeychain, RecordRoundTripThroughTheSecretService) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  tallow::platform::SecretKeyStore store(std::string("com.brastane.tallowmere.test.") +
                                         info->name());
  tallow::services() = tallow::Services{};
  tallow::services().keys = &store;
  reset_token_cache_for_tests();
  ASSERT_TRUE(forget_tokens().ok());  // a clean slate even after an interrupted run

  EXPECT_FALSE(is_signed_in());
  StoredTokens t{"eyJ.access.\xC3\xA9", "refresh-1", -12, "someone@example.test", "uid-42"};
  auto saved = save_tokens(t);
  ASSERT_TRUE(saved.ok()) << saved.error().text();

  // The item holds the exact written form.
  auto raw = store.get(kTokenAccount);
  ASSERT_TRUE(raw.ok()) << raw.error();
  ASSERT_TRUE(raw->has_value());
  EXPECT_EQ(**raw, write_tokens_json(t));

  // A fresh process (empty cache) reads the same record back.
  reset_token_cache_for_tests();
  auto loaded = load_tokens();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, t);

  // Signing out deletes the item; a second time is still fine.
  ASSERT_TRUE(forget_tokens().ok());
  auto gone = store.get(kTokenAccount);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(is_signed_in());
  EXPECT_TRUE(forget_tokens().ok());

  tallow::services() = tallow::Services{};
}

}  // namespace
