// Self-update tests: the stand-in as the update host (its manifest and signed packages,
// switched through its control route), the deployment pointed at it, plain http to it
// allowed, and the held release, the download guard and the install hooks reset around
// each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "core/atomic_file.h"
#include "standin/standin.h"
#include "support/fakes.h"
#include "update/install.h"
#include "update/update.h"
#include "update/updater.h"

namespace updatetest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The names in the folder that holds the install folder, sorted.
inline std::vector<std::string> beside(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.parent_path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(standin.start(0), 0);
    tallow::set_deployment(cloudtest::deployment_for(standin));
    tallow::update::set_loopback_http_allowed(true);
    tallow::update::reset_update_state_for_tests();
    // A folder a package installed, never the build tree the test binary runs from (in
    // the test's home: the tests count what the temporary folder holds).
    installed_by_package(fs::path(std::getenv("HOME")) / "opt" / "tallowmere");
  }
  void TearDown() override {
    standin.release_all();
    tallow::update::reset_update_state_for_tests();
    tallow::update::set_install_folder_override(std::nullopt);
    tallow::update::set_restart_hook(nullptr);
    tallow::update::set_loopback_http_allowed(true);
  }

  // Changes the update host's settings (see routes_updates.cpp).
  nlohmann::json control(const nlohmann::json& body) {
    httplib::Client c("127.0.0.1", standin.port());
    auto res = c.Post("/updates/_control", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  int package_downloads() { return control(nlohmann::json::object())["downloads"].get<int>(); }

  // `dir` as the install folder, with the binary a package installs (and nothing else that
  // marks it: a release package carries no mark of its own).
  static fs::path installed_by_package(const fs::path& dir) {
    put(dir / "bin/tallowmere", "#!/bin/sh\necho old\n");
    tallow::update::set_install_folder_override(dir);
    return dir;
  }

  // An install folder with an old version in it, and the restart recorded.
  fs::path old_install() {
    fs::path dir = installed_by_package(fs::temp_directory_path() / "opt" / "tallowmere");
    put(dir / "share/tallowmere/VERSION", "2.4.1\n");
    put(dir / "old-only.txt", "left over from 2.4.1\n");
    tallow::update::set_restart_hook(
        [this](const std::string& binary) { restarted.push_back(binary); });
    return dir;
  }

  static std::vector<std::string> beside(const fs::path& dir) { return updatetest::beside(dir); }

  tallow::testing::ServicesScope svc;
  standin::StandIn standin;
  std::vector<std::string> restarted;
};

}  // namespace updatetest
