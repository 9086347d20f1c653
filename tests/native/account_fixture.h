// A test fixture for the account commands: fake machine services, the stand-in service on
// a free port with the deployment pointing at it, an empty token cache and registry, and
// the command table filled.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/inflight.h"
#include "cloud/tokens.h"
#include "config/deployment.h"
#include "core/command_table.h"
#include "shell/command_registry.h"
#include "standin/account_state.h"
#include "standin/identity.h"
#include "standin/standin.h"
#include "support/fakes.h"

namespace tallow::testing {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(standin.start(), 0);
    Deployment d = default_deployment();
    size_t n = 0;
    const DeploymentVar* vars = deployment_vars(&n);
    for (const auto& [name, value] : standin.environment())
      for (size_t i = 0; i < n; ++i)
        if (name == vars[i].name) d.*(vars[i].field) = value;
    set_deployment(d);
    cloud::reset_token_cache_for_tests();
    cloud::cancel_all_in_flight();
    register_all_commands(tallow::testing::fresh_command_table());
  }

  void TearDown() override {
    standin.release_all();
    cloud::cancel_all_in_flight();
    // Stopping the stand-in would otherwise wait for the pooled connection to time out.
    cloud::api_client().close_idle();
    cloud::reset_token_cache_for_tests();
    standin.stop();
  }

  // Stores a token record that the stand-in accepts, valid for an hour; `token` is its
  // access token.
  void seed_signed_in(const std::string& email = "ada@example.com") {
    auto& idp = standin::identity(standin);
    idp.add_user(email, "pw-of-" + email);
    auto issued = idp.issue_tokens(*idp.find_user(email));
    token = issued.id_token;
    cloud::StoredTokens t;
    t.access_token = issued.id_token;
    t.refresh_token = issued.refresh_token;
    t.expires_at = scope.clock.now + 3600;
    t.email = email;
    t.uid = idp.find_user(email)->uid;
    scope.keys.items[cloud::kTokenAccount] = cloud::write_tokens_json(t);
  }

  // Requests the stand-in received below a path prefix.
  std::vector<standin::LoggedRequest> sent(const std::string& prefix = "/") {
    return standin.requests_to(prefix);
  }

  // Calls a command on another thread, for calls that are held at the stand-in.
  std::future<Result<Json>> call_async(std::string name, Json args) {
    return std::async(std::launch::async, [name = std::move(name), args = std::move(args)] {
      return call_command(name, args);
    });
  }

  ServicesScope scope;
  standin::StandIn standin;
  std::string token;
};

// The answer as compact JSON, or "error: {text}".
inline std::string show(const Result<Json>& r) {
  return r.ok() ? to_compact(r.value()) : "error: " + r.error();
}

}  // namespace tallow::testing
