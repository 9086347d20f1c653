// A stand-in started in-process with the deployment pointed at it, fake machine
// services, and an empty token cache and in-flight registry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cloud/api.h"
#include "cloud/inflight.h"
#include "cloud/tokens.h"
#include "config/deployment.h"
#include "standin/identity.h"
#include "standin/standin.h"
#include "support/fakes.h"

namespace cloudtest {

inline tallow::Deployment deployment_for(const standin::StandIn& s) {
  tallow::Deployment d = tallow::default_deployment();
  size_t n = 0;
  const tallow::DeploymentVar* vars = tallow::deployment_vars(&n);
  for (const auto& [name, value] : s.environment()) {
    for (size_t i = 0; i < n; ++i)
      if (name == vars[i].name) d.*(vars[i].field) = value;
  }
  return d;
}

// A scripted answer; `times` 1 = once, 0 = every time.
inline standin::Scripted answer(int status, std::string body,
                                std::string content_type = "application/json", int times = 0) {
  standin::Scripted a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  a.times = times;
  return a;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(standin.start(0), 0);
    tallow::set_deployment(deployment_for(standin));
    tallow::cloud::cancel_all_in_flight();
    tallow::cloud::reset_token_cache_for_tests();
  }
  void TearDown() override {
    standin.release_all();
    tallow::cloud::cancel_all_in_flight();
    tallow::cloud::api_client().close_idle();
    tallow::cloud::reset_token_cache_for_tests();
  }

  // Signs the demo account in at the stand-in and stores the record, expiring
  // `lifetime` seconds after the fake clock's now.
  tallow::cloud::StoredTokens sign_in_demo(int64_t lifetime = 3600) {
    auto& id = standin::identity(standin);
    auto user = *id.find_user(standin.options().demo_email);
    auto issued = id.issue_tokens(user);
    tallow::cloud::StoredTokens t{issued.id_token, issued.refresh_token,
                                  svc.clock.now.load() + lifetime, user.email, user.uid};
    auto saved = tallow::cloud::save_tokens(t);
    EXPECT_TRUE(saved.ok());
    return t;
  }

  std::optional<tallow::cloud::StoredTokens> stored() {
    auto item = svc.keys.item(tallow::cloud::kTokenAccount);
    if (!item) return std::nullopt;
    auto r = tallow::cloud::read_tokens_json(*item);
    if (!r) return std::nullopt;
    return *r;
  }

  tallow::testing::ServicesScope svc;
  standin::StandIn standin;
};

}  // namespace cloudtest
