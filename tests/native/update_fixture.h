// Self-update tests: the stand-in as the update host (its manifest and signed packages,
// switched through its control route), the deployment pointed at it, plain http to it
// allowed, and the held release, the download guard and the install hooks reset around
// each test.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "config/version.h"
#include "core/atomic_file.h"
#include "standin/standin.h"
#include "standin/tarball.h"
#include "support/fakes.h"
#include "update/install.h"
#include "update/package_list.h"
#include "update/unpack.h"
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

// `dir` made as a person makes it from the release package of `version`: the package
// unpacked next to it and its top folder renamed to `dir`.
inline fs::path unpack_release(const fs::path& dir, const std::string& version,
                               const standin::ReleaseContents& contents = {}) {
  const fs::path scratch = dir.parent_path() / ".unpack-scratch";
  fs::create_directories(scratch / "out");
  put(scratch / "package.tar.gz", standin::release_package(version, contents));
  int fd = open((scratch / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  tallow::Status s = tallow::update::unpack_package_fd(fd, scratch / "out");
  close(fd);
  EXPECT_TRUE(s.ok()) << s.error();
  fs::rename(scratch / "out" / tallow::update::package_top_folder(version), dir);
  fs::remove_all(scratch);
  return dir;
}

// Everything under `dir`, each with what it is: a file's bytes, a link's target, a
// folder's "/" (and a FIFO's "|"). Links are not followed.
inline std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st))
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (fs::is_directory(st))
      out.push_back(rel + "/");
    else if (fs::is_regular_file(st))
      out.push_back(rel + " = " + slurp(it->path()));
    else
      out.push_back(rel + " |");
  }
  std::sort(out.begin(), out.end());
  return out;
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
    tallow::update::set_running_version_for_tests(std::nullopt);
  }

  // Changes the update host's settings (see routes_updates.cpp).
  nlohmann::json control(const nlohmann::json& body) {
    httplib::Client c("127.0.0.1", standin.port());
    auto res = c.Post("/updates/_control", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  int package_downloads() { return control(nlohmann::json::object())["downloads"].get<int>(); }

  // `dir` as the install folder, unpacked from the package of the running version.
  static fs::path installed_by_package(const fs::path& dir,
                                       const standin::ReleaseContents& contents = {}) {
    unpack_release(dir, tallow::kAppVersion, contents);
    tallow::update::set_install_folder_override(dir);
    return dir;
  }

  // Restarts are recorded, and the version in the install folder runs from then on.
  void record_restarts(const fs::path& dir) {
    tallow::update::set_restart_hook([this, dir](const std::string& binary) {
      restarted.push_back(binary);
      std::string version = slurp(dir / "share/tallowmere/VERSION");
      while (!version.empty() && version.back() == '\n') version.pop_back();
      tallow::update::set_running_version_for_tests(version);
    });
  }

  // An install folder with an old version in it, and the restart recorded.
  fs::path old_install() {
    fs::path dir = fs::temp_directory_path() / "opt" / "tallowmere";
    standin::ReleaseContents old;
    old.extra.push_back({"old-only.txt", standin::TarEntry::Kind::File,
                         "left over from " + std::string(tallow::kAppVersion) + "\n", 0644});
    installed_by_package(dir, old);
    record_restarts(dir);
    return dir;
  }

  static std::vector<std::string> beside(const fs::path& dir) { return updatetest::beside(dir); }

  tallow::testing::ServicesScope svc;
  standin::StandIn standin;
  std::vector<std::string> restarted;
};

}  // namespace updatetest
