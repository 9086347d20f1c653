// Sign-out and the account status.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "cloud/signin.h"

namespace tallow::testing {
namespace {

using Session = CommandsTest;

TEST_F(Session, SignOutCancelsHeldRequestsAndReportsTheCount) {
  seed_signed_in();
  standin.hold("GET", "/api/v1/me");
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(call_async("get_me", Json::object()));
  ASSERT_TRUE(standin.wait_held(3));

  EXPECT_EQ(show(call_command("sign_out", Json::object())), "null");
  // Each future is drained here, so a call that the sign-out failed to wake would hang the test
  // rather than pass unnoticed.
  for (auto& c : calls) EXPECT_EQ(show(c.get()), "error: cancelled");

  auto events = scope.events.all();
  // The whole event list is compared, not just the named one: three cancelled calls must not add
  // events of their own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth-changed");
  EXPECT_EQ(to_compact(events[0].second), R"({"cancelled_in_flight":3,"signed_in":false})");
  EXPECT_FALSE(scope.keys.item(cloud::kTokenAccount).has_value());
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "false");
  EXPECT_EQ(show(call_command("auth_account", Json::object())), "null");
}

TEST_F(Session, SignOutWhenNobodyIsSignedIn) {
  EXPECT_EQ(show(call_command("sign_out", Json::object())), "null");
  auto events = scope.events.named("auth-changed");
  ASSERT_EQ(events.size(), 1u);
  // The event goes out even with no session to end, with a count of 0, so pages can rely on
  // hearing it after a successful sign-out.
  EXPECT_EQ(to_compact(events[0]), R"({"cancelled_in_flight":0,"signed_in":false})");
}

TEST_F(Session, KeychainDeleteFailureEmitsNothing) {
  seed_signed_in();
  ASSERT_EQ(show(call_command("auth_status", Json::object())), "true");
  scope.keys.fail_remove = "Platform secure storage failure: denied";
  // The keychain error ends the command before the event, so pages are not told about a sign-out
  // that left the item behind.
  EXPECT_EQ(show(call_command("sign_out", Json::object())),
            "error: keychain: Platform secure storage failure: denied");
  EXPECT_TRUE(scope.events.all().empty());
  // The item is still there: the next look reads it back.
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "true");
}

TEST_F(Session, StatusAndAccountFollowTheStoredRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
    const char* status;
    const char* account;
  };
  // The uid is left at its default, since neither command under test shows it.
  auto record = [](const std::string& email, int64_t expires_at) {
    cloud::StoredTokens t;
    t.access_token = "a";
    t.refresh_token = "r";
    t.expires_at = expires_at;
    t.email = email;
    return cloud::write_tokens_json(t);
  };
  const Case cases[] = {
      {"no item", std::nullopt, "false", "null"},
      {"signed in", record("ada@example.com", 1'800'000'000), "true", R"("ada@example.com")"},
      {"ran out long ago", record("old@example.com", 5), "true", R"("old@example.com")"},
      {"empty e-mail", record("", 1'800'000'000), "true", "null"},
      {"not a record", std::string("not json"), "false", "null"},
      {"record without e-mail key",
       std::string(R"({"access_token":"a","refresh_token":"","expires_at":1})"), "true", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes its item straight into the fake keychain, which the cache does not notice.
    // Without this reset the previous row's record would still answer.
    cloud::reset_token_cache_for_tests();
    scope.keys.items.clear();
    if (c.item) scope.keys.items[cloud::kTokenAccount] = *c.item;
    // Extra keys change nothing.
    EXPECT_EQ(show(call_command("auth_status", {{"whatever", 1}})), c.status);
    EXPECT_EQ(show(call_command("auth_account", Json::object())), c.account);
  }
  // A keychain that cannot be read counts as signed out.
  cloud::reset_token_cache_for_tests();
  // The last row's item is still in the keychain here, so "false" comes from the failed read and
  // not from a missing item.
  scope.keys.fail_get = "Couldn't access platform secure storage: no bus";
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "false");
}

TEST_F(Session, ARenewalHeldAcrossSignOutNeverBringsTheRecordBack) {
  seed_signed_in();
  // Make the stored token due for renewal, and hold the renewal at the provider.
  auto t = *cloud::read_tokens_json(scope.keys.items[cloud::kTokenAccount]);
  // Thirty seconds of remaining life is inside the 60-second margin for renewal, so get_credits
  // has to renew before it can ask the service.
  t.expires_at = scope.clock.now + 30;
  scope.keys.items[cloud::kTokenAccount] = cloud::write_tokens_json(t);
  standin.hold("POST", "/idp/v1/token");
  auto call = call_async("get_credits", Json::object());
  ASSERT_TRUE(standin.wait_held(1));

  EXPECT_EQ(show(call_command("sign_out", Json::object())), "null");
  // Released only after the sign-out has finished, so a late provider answer meets an empty
  // keychain. The checks below would find a record if the renewal still saved its result.
  standin.release_all();
  EXPECT_EQ(show(call.get()), "error: cancelled");

  EXPECT_FALSE(scope.keys.item(cloud::kTokenAccount).has_value());
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "false");
  // The call was waiting on its renewal and had not reached the service, yet it counts as one
  // cancelled request.
  EXPECT_EQ(to_compact(scope.events.named("auth-changed").at(0)),
            R"({"cancelled_in_flight":1,"signed_in":false})");
}

TEST_F(Session, SignInAfterSignOutWorks) {
  seed_signed_in();
  // Nothing is reset between the two commands, so the sign-in below would fail if the cancellation
  // also hit calls started later.
  ASSERT_EQ(show(call_command("sign_out", Json::object())), "null");
  auto r = call_command("sign_in_password", {{"email", standin.options().demo_email},
                                             {"password", standin.options().demo_password}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "true");
}

}  // namespace
}  // namespace tallow::testing
