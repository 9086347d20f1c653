#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "cloud_fixture.h"
#include "core/command_table.h"
#include "core/runtime.h"
#include "shell/command_registry.h"

using namespace std::chrono_literals;
using namespace tallow::cloud;
using cloudtest::CloudTest;
using Clock = std::chrono::steady_clock;

namespace {

// Callers of the runner, each in a task of its own like a command.
struct Callers {
  struct Outcome {
    std::string text;
    Clock::time_point at;
  };
  std::mutex m;
  std::vector<Outcome> done;
  std::vector<tallow::rt::JoinHandle<tallow::rt::Unit>> tasks;

  void start(int n, const std::string& path) {
    for (int i = 0; i < n; ++i) {
      tasks.push_back(tallow::rt::spawn([this, path] {
        auto r = authed_request(path);
        std::lock_guard<std::mutex> lk(m);
        done.push_back({r.ok() ? "ok" : api_error_message(r.error()), Clock::now()});
      }));
    }
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lk(m);
        if (done.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

class InFlight : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    tallow::register_all_commands(tallow::testing::fresh_command_table());
  }
};

TEST_F(InFlight, NothingInFlightAnswersZero) {
  auto r = tallow::testing::call_command("cancel_in_flight_cloud_requests", tallow::Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, tallow::Json(0));
  EXPECT_EQ(in_flight_listed(), 0u);
}

TEST_F(InFlight, ThreeHeldRequestsAreCancelledAndTheirCallersToldAtOnce) {
  sign_in_demo();
  standin.hold("GET", "/api/v1/probe");
  Callers callers;
  callers.start(3, "/probe");
  ASSERT_TRUE(standin.wait_held(3));
  EXPECT_EQ(in_flight_listed(), 3u);

  auto t0 = Clock::now();
  auto r = tallow::testing::call_command("cancel_in_flight_cloud_requests", tallow::Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, tallow::Json(3));
  ASSERT_TRUE(callers.wait_for(3));
  for (const auto& o : callers.done) {
    EXPECT_EQ(o.text, "cancelled");
    // Woken by the cancel, not by libcurl's next one-second progress tick; a slow machine
    // takes a few hundred milliseconds at most.
    EXPECT_LT(o.at - t0, 750ms);
  }
  EXPECT_EQ(in_flight_listed(), 0u);
  auto again =
      tallow::testing::call_command("cancel_in_flight_cloud_requests", tallow::Json::object());
  EXPECT_EQ(*again, tallow::Json(0));

  // A request started after the cancel runs normally.
  standin.release_all();
  auto after = authed_request("/probe");
  ASSERT_TRUE(after.ok()) << api_error_message(after.error());
  EXPECT_EQ((*after)["uid"], "uid-demo");
}

TEST_F(InFlight, CompletedHandlesArePrunedAndNotCounted) {
  sign_in_demo();
  standin.hold("GET", "/api/v1/probe");
  Callers first;
  first.start(2, "/probe");
  ASSERT_TRUE(standin.wait_held(2));
  standin.release_all();
  ASSERT_TRUE(first.wait_for(2));
  for (const auto& o : first.done) EXPECT_EQ(o.text, "ok");
  // Completed but still listed until the next registration.
  EXPECT_EQ(in_flight_listed(), 2u);

  standin.hold("GET", "/api/v1/probe");
  Callers second;
  second.start(1, "/probe");
  ASSERT_TRUE(standin.wait_held(1));
  EXPECT_EQ(in_flight_listed(), 1u);  // the two completed handles were pruned
  EXPECT_EQ(cancel_all_in_flight(), 1u);
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(second.done[0].text, "cancelled");

  // Completed handles alone count nothing.
  standin.release_all();
  ASSERT_TRUE(authed_request("/probe").ok());
  EXPECT_EQ(in_flight_listed(), 1u);
  EXPECT_EQ(cancel_all_in_flight(), 0u);
  EXPECT_EQ(in_flight_listed(), 0u);
}

// A cancel that comes while a request waits for its token renewal abandons the renewal
// too: nothing is saved afterwards.
TEST_F(InFlight, CancelAbandonsARenewalInProgress) {
  auto t = sign_in_demo(0);
  standin.hold("POST", "/idp/v1/token");
  Callers callers;
  callers.start(1, "/probe");
  ASSERT_TRUE(standin.wait_held(1));
  EXPECT_EQ(cancel_all_in_flight(), 1u);
  ASSERT_TRUE(callers.wait_for(1));
  EXPECT_EQ(callers.done[0].text, "cancelled");
  standin.release_all();
  EXPECT_EQ(stored(), t);
  EXPECT_TRUE(standin.requests_to("/api/v1/probe").empty());
}

// Every registered request task is known to the registry before it can send anything.
TEST_F(InFlight, RequestsAreRegisteredBeforeTheyStart) {
  std::atomic<size_t> listed_at_start{0};
  auto r = run_request_task<tallow::Json>([&]() -> ApiResult<tallow::Json> {
    listed_at_start = in_flight_listed();
    return tallow::Json("done");
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, tallow::Json("done"));
  EXPECT_EQ(listed_at_start.load(), 1u);
}

}  // namespace
