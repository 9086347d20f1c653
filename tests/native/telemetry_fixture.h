// Telemetry tests: a stand-in for the analytics and crash-report peers, fake clock and
// sleeper, and the process-wide telemetry state emptied around each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "config/deployment.h"
#include "core/atomic_file.h"
#include "shell/command_registry.h"
#include "standin/standin.h"
#include "support/fakes.h"
#include "telemetry/consent.h"
#include "telemetry/crash.h"
#include "telemetry/error_tracker.h"
#include "telemetry/events.h"

namespace telemetrytest {

namespace fs = std::filesystem;

// The files and process-wide state of telemetry, without a peer.
class TelemetryFiles : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override {
    EXPECT_TRUE(tallow::telemetry::wait_flush_tasks_for_tests());
    reset_state();
  }

  static void reset_state() {
    tallow::telemetry::reset_telemetry_queue_for_tests();
    tallow::telemetry::reset_identity_cache_for_tests();
    tallow::telemetry::reset_crash_reporting_for_tests();
  }

  static fs::path data_dir() { return *tallow::telemetry::app_data_folder(); }

  static void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(tallow::write_file_atomic(data_dir() / name, text).ok());
  }
  static std::string read(const std::string& name) {
    std::string out;
    tallow::FileError fe;
    if (!tallow::read_whole_file(data_dir() / name, out, fe)) return "<" + fe.text() + ">";
    return out;
  }

  static void consent(bool yes) { ASSERT_TRUE(tallow::telemetry::save_consent(yes).ok()); }

  tallow::testing::ServicesScope svc;
};

// The same with the stand-in as the analytics and crash-report peers.
class TelemetryTest : public TelemetryFiles {
 protected:
  void SetUp() override {
    ASSERT_GT(standin.start(0), 0);
    tallow::set_deployment(cloudtest::deployment_for(standin));
    tallow::register_telemetry_commands(tallow::testing::fresh_command_table());
    TelemetryFiles::SetUp();
  }
  void TearDown() override {
    standin.release_all();
    TelemetryFiles::TearDown();
  }

  std::vector<standin::LoggedRequest> batches() { return standin.requests_to("/analytics/batch"); }
  std::vector<standin::LoggedRequest> envelopes() { return standin.requests_to("/api/1/envelope"); }

  // Waits until the stand-in has seen `n` requests under `prefix`.
  bool wait_requests(const std::string& prefix, size_t n, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (standin.requests_to(prefix).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  standin::StandIn standin;
};

}  // namespace telemetrytest
