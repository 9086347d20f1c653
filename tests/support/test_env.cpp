// Gives every test a fresh temporary HOME, XDG_DATA_HOME and TMPDIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "settings/settings_store.h"

namespace {

class FreshEnvironment : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    std::string base = original_tmp_ + "/tallowmere-test-XXXXXX";
    char* dir = mkdtemp(base.data());
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    for (const char* sub : {"/home", "/data", "/tmp", "/config", "/cache"})
      std::filesystem::create_directories(root_ + sub);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    // The settings cache belongs to the old HOME.
    tallow::reset_settings_cache_for_tests();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  // The temporary folder the process started with; TMPDIR changes per test afterwards.
  std::string original_tmp_ = std::filesystem::temp_directory_path().string();

 private:
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshEnvironment());
  return RUN_ALL_TESTS();
}
