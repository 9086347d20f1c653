// Recording names and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_paths.h"
#include "recorder/recordings_path.h"

namespace tallow::recorder {
namespace {

namespace fs = std::filesystem;

// TMPDIR must be set, because a path cannot be built from the null that getenv returns otherwise.
// The tests create fixed names below it and expect them not to exist yet.
fs::path tmp() {
  return fs::path(std::getenv("TMPDIR"));
}

// lstat describes a link itself instead of its target, and the mask keeps the permission bits
// together with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(RecordingNames, SafeLabelKeepsAsciiLettersDigitsDashUnderscore) {
  // Characters outside the allowed set are dropped, not replaced, so a label can shrink to
  // nothing. The case with a zero byte passes its length, since the literal would otherwise end at
  // that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"mic", "mic"},
      {"system", "system"},
      {"../x", "x"},
      {"", ""},
      {"a b/c\\d", "abcd"},
      {"Zoom_call-2", "Zoom_call-2"},
      {"caf\xC3\xA9", "caf"},
      {std::string("x\0y", 3), "xy"},
      {"..", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_source_label(in), out) << in;
}

TEST(RecordingNames, StampIsLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // This instant is 22:13:20 on 14 November 2023 in UTC. At +05:30 it is 03:43:20 on the next day,
  // so the date part has to follow the zone as well.
  EXPECT_EQ(recording_time_stamp(1'700'000'000), "20231114-221320");
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  ::tzset();
  EXPECT_EQ(recording_time_stamp(1'700'000'000), "20231115-034320");
  ::unsetenv("TZ");
  ::tzset();
}

// The number comes from what the folder holds at the time of the call: the plain name if it is
// free, then -1, -2 and so on.
TEST(RecordingNames, ASecondRecordingInTheSameSecondGetsANumber) {
  fs::path dir = tmp();
  EXPECT_EQ(next_recording_path(dir, "mic", "20240101-120000"),
            dir / "tallowmere-mic-20240101-120000.wav");
  std::ofstream(dir / "tallowmere-mic-20240101-120000.wav") << "1";
  EXPECT_EQ(next_recording_path(dir, "mic", "20240101-120000"),
            dir / "tallowmere-mic-20240101-120000-1.wav");
  // A dangling link takes the name too.
  fs::create_symlink(dir / "nowhere", dir / "tallowmere-mic-20240101-120000-1.wav");
  // A check that follows links would call the dangling one absent and hand out the -1 name again,
  // so the link itself has to count.
  EXPECT_EQ(next_recording_path(dir, "mic", "20240101-120000"),
            dir / "tallowmere-mic-20240101-120000-2.wav");
  // Another label is its own sequence.
  EXPECT_EQ(next_recording_path(dir, "", "20240101-120000"),
            dir / "tallowmere--20240101-120000.wav");
}

TEST(RecordingsFolder, DefaultIsUnderTmpdirElsePerUserInTheSharedTemporaryFolder) {
  EXPECT_EQ(default_recordings_dir(), tmp() / "tallowmere-recordings");
  // Copied into a string because changing the variable may invalidate the pointer getenv gave.
  std::string saved = std::getenv("TMPDIR");
  // The null entry stands for a variable that is not set at all; both forms must lead to the same
  // fallback.
  const char* const emptied[] = {"", nullptr};
  for (const char* unset : emptied) {
    if (unset) {
      ::setenv("TMPDIR", unset, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The user id in the name keeps users apart in a folder they share.
    EXPECT_EQ(default_recordings_dir(),
              fs::path("/tmp/tallowmere-recordings-" + std::to_string(::geteuid())));
  }
  ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(RecordingsFolder, ChosenFolderIsCreatedWithItsParents) {
  fs::path dir = tmp() / "a" / "b" / "rec";
  // The flag is false for a folder the user chose and true for the private default, which has
  // stricter rules.
  ASSERT_TRUE(ensure_recordings_dir(dir, false));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(ensure_recordings_dir(dir, false));  // existing is fine

  fs::path file = tmp() / "plain-file";
  std::ofstream(file) << "x";
  // A regular file in the middle of the path makes mkdir fail with ENOTDIR, number 20, and the
  // message names the full path asked for.
  auto under_file = ensure_recordings_dir(file / "rec", false);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(),
            "mkdir " + (file / "rec").string() + ": Not a directory (os error 20)");
  auto is_file = ensure_recordings_dir(file, false);
  ASSERT_FALSE(is_file);
  // Just the start of the message is compared, so the reason given after the path may vary.
  EXPECT_EQ(is_file.error().rfind("mkdir " + file.string() + ": ", 0), 0u) << is_file.error();
}

TEST(RecordingsFolder, DefaultFolderIsPrivate) {
  fs::path dir = tmp() / "deep" / "tallowmere-recordings";
  // The parent does not exist yet either, so the private variant has to create missing parents
  // too.
  ASSERT_TRUE(ensure_recordings_dir(dir, true));
  EXPECT_EQ(mode_of(dir), 0700u);

  // An existing folder of ours that others could read is narrowed.
  fs::path wide = tmp() / "wide";
  // The mode is set explicitly afterwards because the one given at creation depends on the umask.
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(ensure_recordings_dir(wide, true));
  EXPECT_EQ(mode_of(wide), 0700u);
}

// With the private flag an existing entry is accepted if it is a real folder owned by this user. A
// link is refused even though its target here is such a folder.
TEST(RecordingsFolder, DefaultFolderRefusesLinksFilesAndOtherOwners) {
  const std::string refused = ": exists and is not a private folder of this user";
  fs::path elsewhere = tmp() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::path link = tmp() / "linked";
  fs::create_symlink(elsewhere, link);
  auto l = ensure_recordings_dir(link, true);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "mkdir " + link.string() + refused);

  fs::path file = tmp() / "file";
  std::ofstream(file) << "x";
  auto f = ensure_recordings_dir(file, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "mkdir " + file.string() + refused);

  // The skip leaves the test at this point, so the link and file checks above have run for every
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::path theirs = tmp() / "theirs";
  fs::create_directory(theirs);
  // Root could write into this folder regardless of its owner, so the refusal must come from
  // comparing owners and not from a failed write.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto t = ensure_recordings_dir(theirs, true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "mkdir " + theirs.string() + refused);
}

}  // namespace
}  // namespace tallow::recorder
