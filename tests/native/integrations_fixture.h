// The stand-in with a signed-in demo account, fake machine services, and helpers for the
// integrations' settings and the stand-in's webhook receivers and Notion pages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "integrations/notion.h"
#include "integrations/webhook.h"
#include "settings/settings_store.h"
#include "standin/integrations_state.h"
#include "standin/media_state.h"
#include "support/eventually.h"

namespace integrationstest {

using tallow::testing::eventually;

class IntegrationsTest : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    tallow::reset_settings_cache_for_tests();
  }
  void TearDown() override {
    // A delivery still running would write the next test's settings.
    EXPECT_TRUE(eventually([] { return tallow::integrations::webhook_deliveries_running() == 0; }));
    // Comes after the wait, when no delivery needs a connection any more, and before the base
    // class takes its own setup down.
    tallow::integrations::integrations_client().close_idle();
    CloudTest::TearDown();
  }

  // The assertion ends only this helper, not the calling test, which goes on with the old settings
  // and is marked as failed.
  void configure(const std::function<void(tallow::Settings&)>& change) {
    auto r = tallow::modify_settings(change);
    ASSERT_TRUE(r) << r.error();
  }
  // If loading fails, the test is marked as failed and gets default settings, so callers need no
  // check of their own.
  tallow::Settings settings() {
    auto r = tallow::load_settings();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : tallow::Settings{};
  }

  std::string hook_url(const std::string& name) { return standin.origin() + "/hooks/" + name; }
  // Returns a copy, so the caller may read it after the lock is gone. A name without deliveries
  // gives an empty list.
  std::vector<standin::HookDelivery> deliveries(const std::string& name) {
    auto& st = standin::integrations_state(standin);
    std::lock_guard<std::mutex> lk(st.m);
    return st.hooks[name].deliveries;
  }
  void fail_hook(const std::string& name, int times, int status = 500,
                 std::string body = "refused") {
    auto& st = standin::integrations_state(standin);
    std::lock_guard<std::mutex> lk(st.m);
    auto& h = st.hooks[name];
    h.fail_times = times;
    h.fail_status = status;
    h.fail_body = std::move(body);
  }
  std::vector<nlohmann::json> notion_pages() {
    auto& st = standin::integrations_state(standin);
    std::lock_guard<std::mutex> lk(st.m);
    return st.notion_pages;
  }
  std::vector<std::chrono::milliseconds> pauses() { return svc.sleeper.taken(); }
};

}  // namespace integrationstest
