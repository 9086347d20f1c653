// The self-update commands against the stand-in's update host: the check answer, the
// download with its progress events and its one-at-a-time guard, refused packages, and
// the installation into a temporary install folder with the restart recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "config/deployment.h"
#include "config/version.h"
#include "core/json.h"
#include "shell/command_registry.h"
#include "standin/minisign_signer.h"
#include "standin/tarball.h"
#include "support/fakes.h"
#include "update_fixture.h"

using namespace tallow::update;
using tallow::Json;
using updatetest::UpdateTest;
namespace fs = std::filesystem;

namespace {

// Turns success and failure into one string, so a test compares the whole answer, key order
// included, in one expectation, and an unexpected failure prints its error text.
std::string text_of(const tallow::Result<Json>& r) {
  return r.ok() ? tallow::to_compact(*r) : "error: " + r.error();
}

}  // namespace

TEST_F(UpdateTest, TheCheckOffersOnlyAVersionAboveTheRunningOne) {
  // With 2.4.1 running, a pre-release of the same number ranks below it and `2.4` is lower too,
  // while `2.5.0-beta.1` belongs to a higher number and counts as newer. A short `3` is accepted
  // as a version, but `v9` is not and offers nothing, however high its digit.
  struct Case {
    const char* version;
    bool available;
  } cases[] = {{tallow::kAppVersion, false},
               {"2.4.1-hotfix", false},
               {"2.4", false},
               {"v9", false},
               {"2.4.2", true},
               {"2.5.0-beta.1", true},
               {"3", true}};
  for (const auto& c : cases) {
    control({{"version", c.version}});
    auto r = check_for_updates();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["available"], c.available) << c.version;
    if (!c.available) {
      EXPECT_EQ(text_of(r), R"({"available":false})") << "that key alone";
    }
  }
}

TEST_F(UpdateTest, TheCheckAnswerHasItsEightKeysInOrderAndTheMinimumRule) {
  // `required` turns true when the minimum is above the running 2.4.1. `2.5` is above it; a
  // pre-release of 2.4.1 is not, and build data after a plus does not raise a version. `v2.6` is
  // passed on as text but requires nothing, and the number 2.6 is not text and comes out as null.
  struct Case {
    nlohmann::json minimum;  // null: absent
    const char* minimum_out;
    bool required;
  } cases[] = {
      {nullptr, "null", false},
      {"2.5", R"("2.5")", true},
      {"2.4.1-beta", R"("2.4.1-beta")", false},
      {"2.4.1+1", R"("2.4.1+1")", false},
      {"2.4", R"("2.4")", false},
      {"v2.6", R"("v2.6")", false},
      {2.6, "null", false},
  };
  for (const auto& c : cases) {
    nlohmann::json body = {{"reset", true}, {"version", "2.5.0"}};
    if (!c.minimum.is_null()) body["minimum_version"] = c.minimum;
    control(body);
    auto r = check_for_updates();
    // Compared as text, since the order of the keys is part of the expectation and a comparison of
    // parsed objects would not see it.
    EXPECT_EQ(text_of(r),
              std::string(R"({"available":true,"current_version":")" TALLOWMERE_VERSION R"(",)") +
                  R"("date":"2026-12-01 9:30:00.5 +00:00:00","minimum_version":)" + c.minimum_out +
                  R"(,"notes":"Faster uploads, and the sidebar remembers its width.",)" +
                  R"("ready":false,"required":)" + (c.required ? "true" : "false") +
                  R"(,"version":"2.5.0"})")
        << c.minimum.dump();
  }
  // A date that cannot be read is answered as null and does not fail the check, and the notes come
  // through character for character, markup included.
  control({{"pub_date", "not a date"}, {"notes", "<b>bold</b>"}});
  auto r = check_for_updates();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)["date"].is_null());
  EXPECT_EQ((*r)["notes"], "<b>bold</b>");
}

TEST_F(UpdateTest, TheDownloadReportsEveryPieceThenReadyAndIsHeldForTheInstall) {
  control({{"version", "2.5.0"}, {"padding_kib", 100}});
  auto r = download_update();
  EXPECT_EQ(text_of(r), R"({"ready":true,"version":"2.5.0"})");
  auto progress = svc.events.named("update-download-progress");
  ASSERT_GE(progress.size(), 2u) << "one event per piece received";
  uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.size(), 3u);
    EXPECT_GT(p["downloaded"].get<uint64_t>(), last) << "a running count";
    last = p["downloaded"].get<uint64_t>();
    EXPECT_EQ(p["version"], "2.5.0");
  }
  // `total` is the size announced for the transfer, so the last count has to meet it; a difference
  // would leave a progress display short of its end.
  EXPECT_EQ(progress.back()["total"], last) << "the count ends at the announced size";
  EXPECT_EQ(tallow::to_compact(progress.front()).rfind(R"({"downloaded":)", 0), 0u);
  auto all = svc.events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "update-ready");
  EXPECT_EQ(tallow::to_compact(all.back().second), R"({"version":"2.5.0"})");

  auto checked = check_for_updates();
  EXPECT_EQ((*checked)["ready"], true);

  // Again for the same version: checked, nothing fetched, ready again.
  int downloads = package_downloads();
  svc.events.clear();
  EXPECT_EQ(text_of(download_update()), R"({"ready":true,"version":"2.5.0"})");
  EXPECT_EQ(package_downloads(), downloads);
  EXPECT_TRUE(svc.events.named("update-download-progress").empty());
  EXPECT_EQ(svc.events.named("update-ready").size(), 1u);

  // The release document moved on: the held package is not that version.
  control({{"version", "2.5.1"}});
  EXPECT_EQ((*check_for_updates())["ready"], false);
}

TEST_F(UpdateTest, AChunkedAnswerHasNoTotal) {
  control({{"version", "2.5.0"}, {"chunked", true}, {"padding_kib", 64}});
  ASSERT_TRUE(download_update().ok());
  auto progress = svc.events.named("update-download-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_TRUE(p["total"].is_null()) << p.dump();
}

TEST_F(UpdateTest, OneDownloadAtATimeAndTheGuardClearsOnEveryEnding) {
  control({{"version", "2.5.0"}, {"delay_ms", 150}, {"padding_kib", 64}});
  // Runs on a thread of its own because download_update returns when the download is over, and the
  // delay set above keeps it busy while the second call is made.
  auto first = std::async(std::launch::async, [] { return download_update(); });
  // Wait until the first one is receiving.
  for (int i = 0; i < 400 && svc.events.named("update-download-progress").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above is limited to 400 rounds of 10 ms, about 4 seconds, so a download that does not
  // start fails here and does not hang the run.
  ASSERT_FALSE(svc.events.named("update-download-progress").empty());
  // A second call is answered with a success value whose `started` is false, not with an error,
  // and it leaves the running download alone: the first one still ends ready.
  EXPECT_EQ(text_of(download_update()), R"({"reason":"already downloading","started":false})");
  EXPECT_EQ(text_of(first.get()), R"({"ready":true,"version":"2.5.0"})");

  // A failing download ends the guard too: the next one starts at once.
  reset_update_state_for_tests();
  control({{"delay_ms", 0}, {"status", 503}});
  EXPECT_EQ(text_of(download_update()),
            "error: download failed: Download request failed with status: 503");
  control({{"status", 200}});
  EXPECT_EQ(text_of(download_update()), R"({"ready":true,"version":"2.5.0"})");
}

TEST_F(UpdateTest, ATamperedPackageOrAnotherKeyIsRefusedAndNothingIsHeld) {
  // `rollback` carries a genuine signature and is stopped by comparing the version in that
  // signature with the one offered. `legacy` has to stay last: its held package is the one entry
  // counted in the temporary folder at the end, and the reset at the start of a later round would
  // drop it.
  struct Case {
    const char* package;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"tampered", "download failed: bad signature: the package's signature does not match"},
      {"wrong_key", "download failed: bad signature: the package was signed with key "},
      // The genuine package and signature of 2.4.0, offered as 2.5.0.
      {"rollback", "download failed: bad signature: the signature is for version 2.4.0, not 2.5.0"},
      {"legacy", nullptr},
  };
  for (const auto& c : cases) {
    reset_update_state_for_tests();
    control({{"version", "2.5.0"}, {"package", c.package}});
    auto r = download_update();
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.package << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.package;
    // Compared as a prefix, because the wrong-key text goes on with the key after the words given
    // in the table.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ((*check_for_updates())["ready"], false) << c.package;
    auto slot = ready_update_slot();
    EXPECT_FALSE(slot.slot.has_value());
  }
  // Nothing of a refused package is left in the temporary folder.
  size_t left =
      std::distance(std::filesystem::directory_iterator(std::filesystem::temp_directory_path()),
                    std::filesystem::directory_iterator());
  EXPECT_EQ(left, 1u) << "only the accepted legacy package is held";
}

TEST_F(UpdateTest, NoNewerReleaseNoServerOrNoKeyFailWithTheirTexts) {
  EXPECT_EQ(text_of(download_update()), "error: no update available");
  EXPECT_EQ(text_of(install_update()), "error: no update available");

  auto d = tallow::deployment();
  d.update_pubkey = "";
  tallow::set_deployment(d);
  EXPECT_EQ(text_of(check_for_updates()),
            "error: updater unavailable: no update public key is configured");

  d = cloudtest::deployment_for(standin);
  set_loopback_http_allowed(false);
  tallow::set_deployment(d);
  EXPECT_EQ(text_of(check_for_updates()),
            "error: updater unavailable: update endpoint not an https URL: " + d.update_url);
  set_loopback_http_allowed(true);

  // Nothing is expected to listen on port 1, so the connection fails. The text then begins with
  // `check failed`, where the configuration errors above begin with `updater unavailable`; its end
  // is left open, as it depends on the system.
  d.update_url = "http://127.0.0.1:1/audio/desktop/updates.json";
  tallow::set_deployment(d);
  auto r = check_for_updates();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("check failed: error sending request for url (http://127.0.0.1:1/", 0),
            0u)
      << r.error();
}

TEST_F(UpdateTest, InstallSwapsTheInstallFolderAndRestartsIntoItsBinary) {
  auto dir = old_install();
  control({{"version", "2.5.0"}});
  ASSERT_TRUE(download_update().ok());
  auto r = install_update();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), "2.5.0\n");
  // Copying the new files over the old folder would leave this one behind; its absence shows that
  // the whole folder was exchanged.
  EXPECT_FALSE(std::filesystem::exists(dir / "old-only.txt")) << "the old tree is gone";
  // Masked to the nine permission bits, so a setgid or sticky bit does not upset the comparison.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755))
      << "others can still start the application";
  // The restart is recorded and not performed, so the test process goes on and can check which
  // binary would have been started.
  EXPECT_EQ(restarted, std::vector<std::string>{(dir / "bin/tallowmere").string()});
  EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"}) << "no staging or old folder left";
  auto slot = ready_update_slot();
  EXPECT_FALSE(slot.slot.has_value()) << "the held release was taken out";
}

// Install folders that are not the program's own, each as it is found on a disk: the
// release's files mixed into a prefix that holds much else, a build tree, prefixes that
// `cmake --install` or a distribution filled, a package's folder with something added,
// and a list that is missing, no file, a link or of another version. The check still
// tells of the new version; nothing is fetched, unpacked beside the folder or swapped,
// and the folder keeps every byte.
// A build tree; a folder not made from a package; the program's own folder holding one
// of `holds` (the first the walk meets), which the user is to move out.
enum class Refusal { BuildTree, NotOwn, Holds };

// One install folder that an update must leave alone. `make` builds it below the given root and
// answers the folder itself, `refusal` picks the expected text, and `holds` names the foreign
// entry for the cases in which that text mentions it.
struct ForeignFolder {
  const char* name;
  Refusal refusal;
  std::function<fs::path(const fs::path& root)> make;  // answers the install folder
  std::vector<std::string> holds = {};
  // gtest would otherwise print the raw bytes of the struct as the parameter, which says nothing
  // in a failure report.
  friend void PrintTo(const ForeignFolder& c, std::ostream* os) { *os << c.name; }
};

namespace {

using updatetest::put;

void put_all(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, text] : files) put(dir / name, text);
}

// What a person keeps in ~/.local besides a program: another program's data, this one's
// data folder (transcripts, settings, consent) and the keyring.
const std::vector<std::pair<std::string, std::string>> kHomeLocalData = {
    {"share/otherapp/precious.txt", "another program's data"},
    {"share/com.brastane.tallowmere/transcripts/t1.json", R"({"id":"t1"})"},
    {"share/com.brastane.tallowmere/settings.json", "{}"},
    {"share/com.brastane.tallowmere/consent.json", R"({"analytics":true})"},
    {"share/keyrings/login.keyring", "secrets"},
    {"bin/other-tool", "#!/bin/sh\n"},
};

// What `cmake --install` puts in a prefix.
const std::vector<std::pair<std::string, std::string>> kInstalledFiles = {
    {"bin/tallowmere", "#!/bin/sh\necho built\n"},
    {"lib/tallowmere/web-process/libtallowmere-web-process.so", "elf"},
    {"share/applications/com.brastane.tallowmere.desktop", "[Desktop Entry]\n"},
    {"share/icons/hicolor/32x32/apps/com.brastane.tallowmere.png", "png"},
};

// An install folder unpacked from the running version's package, then changed by `change`.
std::function<fs::path(const fs::path&)> package_folder(
    std::function<void(const fs::path& dir)> change) {
  // `change` is captured by value, as the returned function is kept among the test parameters and
  // called long after package_folder has returned.
  return [change](const fs::path& root) {
    fs::path dir = updatetest::unpack_release(root / "opt" / "tallowmere", tallow::kAppVersion);
    change(dir);
    return dir;
  };
}

}  // namespace

class UpdateForeignFolder : public UpdateTest,
                            public ::testing::WithParamInterface<ForeignFolder> {};

INSTANTIATE_TEST_SUITE_P(
    Folders, UpdateForeignFolder,
    ::testing::Values(
        // The release's files as `tar -C ~/.local --strip-components=1` leaves them, its list
        // among them, beside other programs' files: none is named, as the user is not to
        // move those out.
        ForeignFolder{"HomeLocalWithTheRelease", Refusal::NotOwn,
                      [](const fs::path& root) {
                        fs::path dir = updatetest::unpack_release(root / "home/ada/.local",
                                                                  tallow::kAppVersion);
                        put_all(dir, kHomeLocalData);
                        return dir;
                      }},
        // The program's files without a list, as a package without a top folder left them.
        ForeignFolder{"HomeLocal", Refusal::NotOwn,
                      [](const fs::path& root) {
                        fs::path dir = root / "home/ada/.local";
                        put_all(dir, kInstalledFiles);
                        put_all(dir, kHomeLocalData);
                        return dir;
                      }},
        ForeignFolder{"BuildTree", Refusal::BuildTree,
                      [](const fs::path& root) {
                        fs::path dir = root / "checkout/build";
                        // The file named by kBuildTreeFile marks a build tree, which gets the text
                        // that points to git and not the one about release packages.
                        put_all(dir, {{"bin/tallowmere", "#!/bin/sh\necho built\n"},
                                      {kBuildTreeFile, "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"},
                                      {"CMakeFiles/tallowmere_core.dir/json.cpp.o", "object"}});
                        return dir;
                      }},
        ForeignFolder{"CmakeInstallPrefix", Refusal::NotOwn,
                      [](const fs::path& root) {
                        fs::path dir = root / "usr/local";
                        put_all(dir, kInstalledFiles);
                        put_all(dir, {{"share/applications/mimeinfo.cache", "[MIME Cache]\n"},
                                      {"share/man/man1/other.1", "a page"}});
                        return dir;
                      }},
        // `DESTDIR=stage cmake --install build --prefix /usr`: the program's files alone.
        ForeignFolder{"DestdirStaged", Refusal::NotOwn,
                      [](const fs::path& root) {
                        // Nothing foreign lies here, yet the folder is refused all the same:
                        // without a package's list, nothing tells which files belong to the
                        // program.
                        fs::path dir = root / "stage/usr";
                        put_all(dir, kInstalledFiles);
                        return dir;
                      }},
        ForeignFolder{"DistributionPrefix", Refusal::NotOwn,
                      [](const fs::path& root) {
                        fs::path dir = root / "usr";
                        put_all(dir, kInstalledFiles);
                        put_all(dir, {{"bin/ls", "elf"},
                                      {"lib/x86_64-linux-gnu/libc.so.6", "elf"},
                                      {"share/doc/tallowmere/copyright", "text"}});
                        return dir;
                      }},
        ForeignFolder{"PackageFolderWithAUserFile",
                      Refusal::Holds,
                      package_folder([](const fs::path& dir) {
                        // The file lies inside a folder of the program, so a look at the top level
                        // alone would miss it.
                        put(dir / "share/tallowmere/my-notes.txt", "mine");
                      }),
                      {"share/tallowmere/my-notes.txt"}},
        ForeignFolder{"PackageFolderWithAFolderOfTheUsers",
                      Refusal::Holds,
                      package_folder([](const fs::path& dir) {
                        // Two files in one unlisted folder count as a single entry: the refusal
                        // names `notes` and not what is inside.
                        put(dir / "notes/monday.txt", "mine");
                        put(dir / "notes/tuesday.txt", "mine");
                      }),
                      {"notes"}},
        ForeignFolder{"PackageFolderWithTwoUserFiles", Refusal::NotOwn,
                      package_folder([](const fs::path& dir) {
                        // Two separate foreign entries, one at the top and one deeper, turn the
                        // refusal into the general text that names neither. A single foreign entry
                        // is named, as in the cases around this one.
                        put(dir / "notes.txt", "mine");
                        put(dir / "share/tallowmere/todo.txt", "mine");
                      })},
        ForeignFolder{"PackageFolderWithNotesAtItsTop",
                      Refusal::Holds,
                      package_folder([](const fs::path& dir) { put(dir / "notes.txt", "mine"); }),
                      {"notes.txt"}},
        ForeignFolder{"PackageFolderWithAUserLink",
                      Refusal::Holds,
                      package_folder([](const fs::path& dir) {
                        // The link itself is the foreign entry and is reported by its own path;
                        // following it would lead the walk through /etc.
                        fs::create_symlink("/etc", dir / "lib/etc");
                      }),
                      {"lib/etc"}},
        ForeignFolder{"ListMissing", Refusal::NotOwn, package_folder([](const fs::path& dir) {
                        fs::remove(dir / tallow::kPackageListFile);
                      })},
        ForeignFolder{"ListAFolder", Refusal::NotOwn, package_folder([](const fs::path& dir) {
                        fs::remove(dir / tallow::kPackageListFile);
                        fs::create_directories(dir / tallow::kPackageListFile);
                      })},
        ForeignFolder{"ListAFifo", Refusal::NotOwn, package_folder([](const fs::path& dir) {
                        fs::remove(dir / tallow::kPackageListFile);
                        // Opening a FIFO for reading waits for a writer, so code that opened the
                        // list without looking at its type first would hang here.
                        ASSERT_EQ(mkfifo((dir / tallow::kPackageListFile).c_str(), 0644), 0);
                      })},
        // A link to a copy of the list, whole and true, outside the folder.
        ForeignFolder{"ListALink", Refusal::NotOwn, package_folder([](const fs::path& dir) {
                        fs::path list = dir / tallow::kPackageListFile;
                        fs::path copy = dir.parent_path() / "package-files";
                        fs::copy_file(list, copy);
                        fs::remove(list);
                        // The copy is complete and correct, so the refusal rests on the list being
                        // a link and on nothing else.
                        fs::create_symlink(copy, list);
                      })},
        ForeignFolder{"ListOfAnotherVersion", Refusal::NotOwn,
                      [](const fs::path& root) {
                        // The folder agrees with its own list, but that list is for 2.3.0 while
                        // another version is running.
                        return updatetest::unpack_release(root / "opt/tallowmere", "2.3.0");
                      }},
        ForeignFolder{"ListNotInItsForm", Refusal::NotOwn, package_folder([](const fs::path& dir) {
                        // The heading is right and carries the running version. The entry is what
                        // fails: `bin/..` is the install folder itself, and the second `..` leads
                        // to the folder above it.
                        put(dir / tallow::kPackageListFile,
                            std::string("# tallowmere ") + tallow::kAppVersion + "\nbin/../..\n");
                      })}),
    [](const ::testing::TestParamInfo<ForeignFolder>& info) {
      // gtest takes letters, digits and underscores in the name of a parameterised test, hence the
      // case names without spaces.
      return std::string(info.param.name);
    });

TEST_P(UpdateForeignFolder, AnUpdateOfferedIsRefusedAndTheFolderKeepsEveryByte) {
  const fs::path root = fs::temp_directory_path() / "disk";
  const fs::path dir = GetParam().make(root);
  // Both pictures are taken before a command runs and are compared at the end: the content of the
  // folder, and the names next to it, where a staging folder would show up.
  const std::vector<std::string> before = updatetest::snapshot(dir);
  const std::vector<std::string> next_to = beside(dir);
  set_install_folder_override(dir);
  record_restarts(dir);
  control({{"version", "2.5.0"}});
  std::string refusal =
      GetParam().refusal == Refusal::BuildTree
          ? "not updatable: this copy was built from source in " + dir.string() +
                ": update it with git and scripts/run.sh"
          : "not updatable: the folder " + dir.string() +
                " holds more than Tallowmere, or was not made from a release package: unpack "
                "the new version into a folder of its own, such as ~/.local/opt/tallowmere, as "
                "\"Installing a release\" in the README says";

  auto checked = check_for_updates();
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_EQ((*checked)["version"], "2.5.0");
  if (GetParam().refusal == Refusal::Holds) {
    // Which of the entries the walk meets first is the file system's order.
    const std::string said = text_of(download_update());
    // Emptied so that it is filled again just when the answer equals one of the permitted texts in
    // full. If it stays empty, the refusal named something else. The text found here is then
    // demanded from the later calls as well.
    refusal.clear();
    for (const auto& name : GetParam().holds) {
      std::string one = "not updatable: the folder " + dir.string() + " holds " + name +
                        ", which is not part of Tallowmere: move it out, then check again";
      if (said == "error: download failed: " + one) refusal = one;
    }
    ASSERT_FALSE(refusal.empty()) << said;
  }
  // One reason is expected from three ways in: the two commands put their own prefix before it,
  // and install_package_fd below gives the bare text.
  EXPECT_EQ(text_of(download_update()), "error: download failed: " + refusal);
  EXPECT_EQ(text_of(install_update()), "error: install failed: " + refusal);
  EXPECT_EQ(package_downloads(), 0) << "nothing is fetched that could not be installed";
  // Nor does a package handed straight to the installer (the privileged helper's way).
  fs::path package = fs::temp_directory_path() / "tallowmere-2.5.0.tar.gz";
  put(package, standin::release_package("2.5.0"));
  // install_package_fd works on a descriptor that stays the caller's, so the test closes it after
  // the call, whatever the result.
  int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  tallow::Status direct = install_package_fd(fd, dir, "2.5.0");
  close(fd);
  EXPECT_EQ(direct.ok() ? "installed" : direct.error(), refusal);

  EXPECT_EQ(updatetest::snapshot(dir), before) << "every byte as it was";
  EXPECT_EQ(beside(dir), next_to) << "nothing unpacked beside it";
  EXPECT_TRUE(restarted.empty());
  EXPECT_TRUE(svc.events.named("update-download-progress").empty());
}

// The folder a release package was unpacked into takes an update, and the one after it
// (run by the version it restarted into), and each time holds exactly what the new
// version's list names.
TEST_F(UpdateTest, AFolderUnpackedFromAReleaseTakesUpdateAfterUpdateAndHoldsExactlyItsList) {
  fs::path dir = installed_by_package(fs::temp_directory_path() / "home/ada/.local/opt/tallowmere");
  record_restarts(dir);
  // The second round starts from the folder that the first one produced, so it would be refused if
  // an update left the list out or added something the list does not name.
  for (const char* version : {"2.5.0", "2.6.0"}) {
    control({{"version", version}});
    auto downloaded = download_update();
    ASSERT_TRUE(downloaded.ok()) << version << ": " << downloaded.error();
    auto installed = install_update();
    ASSERT_TRUE(installed.ok()) << version << ": " << installed.error();
    EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), std::string(version) + "\n");
    auto list = read_package_list(dir);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->version, version);
    auto held = tree_entries(dir);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(*held, std::vector<std::string>(list->entries.begin(), list->entries.end()))
        << version;
    EXPECT_TRUE(fs::is_symlink(dir / "lib/current")) << "the package's link is kept as a link";
    EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"}) << version;
  }
  EXPECT_EQ(restarted, (std::vector<std::string>(2, (dir / "bin/tallowmere").string())));
  // One fetch for each version, as install_update takes the release that download_update holds.
  EXPECT_EQ(package_downloads(), 2);
}

// A signed package whose archive is not what its list says is refused at the install, and
// what was unpacked of it is removed; the install folder stays as it was.
TEST_F(UpdateTest, APackageThatIsNotWhatItsListSaysIsRefusedAndRemoved) {
  auto dir = old_install();
  const std::vector<std::string> before = updatetest::snapshot(dir);
  control({{"version", "2.5.0"}, {"package", "unlisted"}});
  // The signature covers the bytes of the archive and not whether its content agrees with its own
  // list, so the download succeeds and the mismatch appears at the install.
  ASSERT_TRUE(download_update().ok()) << "its signature holds";
  EXPECT_EQ(text_of(install_update()),
            "error: install failed: the package holds bin/tallowmere-helper, which its list "
            "does not name");
  EXPECT_EQ(updatetest::snapshot(dir), before);
  EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"}) << "nothing of it left";
  EXPECT_TRUE(restarted.empty());

  using K = standin::TarEntry::Kind;
  standin::ReleaseContents no_list;
  no_list.without_list = true;
  standin::ReleaseContents unlisted_link;
  unlisted_link.unlisted.push_back({"bin/tm", K::Symlink, "tallowmere", 0777});
  // The four packages are all handed over as version 2.5.0, which fixes the permitted top folder
  // as tallowmere-2.5.0/. For the archive without such a folder the text names `bin/`, the first
  // part of the path, and not the file.
  struct Case {
    const char* name;
    std::string package;
    std::string error;  // its start
  } cases[] = {
      {"no list", standin::release_package("2.5.0", no_list), "the package's list: read "},
      {"a link its list does not name", standin::release_package("2.5.0", unlisted_link),
       "the package holds bin/tm, which its list does not name"},
      {"another version's top folder", standin::release_package("2.6.0"),
       "the package holds tallowmere-2.6.0/ outside its top folder tallowmere-2.5.0/"},
      {"files at the top, no folder",
       standin::make_tar_gz({{"bin/tallowmere", K::File, "#!/bin/sh\n", 0755}}),
       "the package holds bin/ outside its top folder tallowmere-2.5.0/"},
  };
  for (const auto& c : cases) {
    fs::path file = fs::temp_directory_path() / "tallowmere-2.5.0.tar.gz";
    put(file, c.package);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tallow::Status s = install_package_fd(fd, dir, "2.5.0");
    close(fd);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << c.name << ": " << s.error();
    EXPECT_EQ(updatetest::snapshot(dir), before) << c.name;
    EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"}) << c.name;
  }
}

TEST_F(UpdateTest, InstallWithoutAHeldReleaseFetchesChecksAndInstallsWithoutProgress) {
  auto dir = old_install();
  control({{"version", "2.6.0"}});
  // No download came before, so install_update fetches and checks the package by itself. It does
  // so silently: the progress events belong to download_update.
  auto r = install_update();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), "2.6.0\n");
  EXPECT_TRUE(svc.events.named("update-download-progress").empty());
  EXPECT_EQ(restarted.size(), 1u);

  // 2.7.0 is offered as newer but fails the signature check, so the 2.6.0 just installed has to
  // stay and the restart count has to remain at 1.
  control({{"version", "2.7.0"}, {"package", "tampered"}});
  auto refused = install_update();
  EXPECT_EQ(text_of(refused),
            "error: install failed: bad signature: the package's signature does not match");
  EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), "2.6.0\n");
  EXPECT_EQ(restarted.size(), 1u);

  control({{"package", "rollback"}});
  EXPECT_EQ(text_of(install_update()),
            "error: install failed: bad signature: the signature is for version 2.4.0, not 2.7.0");
  EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), "2.6.0\n");
  EXPECT_EQ(restarted.size(), 1u);
}

TEST_F(UpdateTest, TheDownloadStopsAtTheReleasesLengthOrTheCeiling) {
  control({{"version", "2.5.0"}, {"padding_kib", 100}});
  // Updater is used directly, since the table has to vary the ceiling in its options.
  UpdaterOptions o;
  o.endpoints = {tallow::deployment().update_url};
  o.pubkey = tallow::deployment().update_pubkey;
  o.current_version = tallow::kAppVersion;
  auto updater = Updater::build(o);
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release.ok() && *release) << "the release";
  ASSERT_TRUE((*release)->length.has_value()) << "the stand-in gives the package's length";
  const uint64_t size = *(*release)->length;
  // More than 102400 bytes, which is what makes the ceiling of 64 * 1024 = 65536 bytes in the
  // table too small for this package.
  ASSERT_GT(size, 100u * 1024);

  // Two limits apply, the length the release states and the ceiling. A package exactly at the
  // ceiling is accepted, as the case whose `ceiling` equals `size` shows. In the last case the
  // release states 8 GiB against a ceiling of 1 GiB, or 1073741824 bytes, and the stated length is
  // what gets it refused, as the package itself is far smaller.
  struct Case {
    const char* name;
    nlohmann::json length;  // the document's; null: none
    bool chunked;
    uint64_t ceiling;
    std::string error;  // empty: downloaded
  } cases[] = {
      {"the true length", size, false, kMaxPackageBytes, ""},
      {"no length, under the ceiling", nullptr, false, size, ""},
      {"no length, over the ceiling", nullptr, false, 64 * 1024,
       "the package is larger than 65536 bytes"},
      {"no length, over the ceiling, no content length", nullptr, true, 64 * 1024,
       "the package is larger than 65536 bytes"},
      {"a length the package is longer than", size - 1, false, kMaxPackageBytes,
       "the package is larger than the release says (" + std::to_string(size - 1) + " bytes)"},
      {"the same, no content length", size - 1, true, kMaxPackageBytes,
       "the package is larger than the release says (" + std::to_string(size - 1) + " bytes)"},
      {"a length the package is shorter than", size + 10, false, kMaxPackageBytes,
       "the package is shorter than the release says (" + std::to_string(size) + " of " +
           std::to_string(size + 10) + " bytes)"},
      {"a length over the ceiling", 8ull << 30, false, 1ull << 30,
       "the package is larger than 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    control({{"length", c.length}, {"chunked", c.chunked}});
    o.max_package_bytes = c.ceiling;
    auto u = Updater::build(o);
    auto r = u->check();
    ASSERT_TRUE(r.ok() && *r) << c.name;
    uint64_t received = 0;
    // The callback is given the size of one piece and not a running count, so the pieces are added
    // up here.
    auto package = u->download(**r, [&](uint64_t n, std::optional<uint64_t>) { received += n; });
    if (c.error.empty()) {
      EXPECT_TRUE(package.ok()) << c.name << ": " << package.error();
      EXPECT_EQ(received, size) << c.name;
      continue;
    }
    ASSERT_FALSE(package.ok()) << c.name;
    EXPECT_EQ(package.error(), c.error) << c.name;
    EXPECT_LE(received, std::max<uint64_t>(c.ceiling, size)) << c.name;
  }
  // Accepted packages count as well: `package` has gone out of scope at the end of its round, and
  // its file must have gone with it.
  size_t left =
      std::distance(std::filesystem::directory_iterator(std::filesystem::temp_directory_path()),
                    std::filesystem::directory_iterator());
  EXPECT_EQ(left, 0u) << "nothing of a refused download is left behind";

  // Through the command, with the error text the page shows.
  control({{"length", size - 1}, {"chunked", false}});
  EXPECT_EQ(text_of(download_update()),
            "error: download failed: the package is larger than the "
            "release says (" +
                std::to_string(size - 1) + " bytes)");
  // A length given as text makes the release itself unusable, so the download command fails in its
  // check stage, before a transfer begins.
  control({{"length", "12"}});
  EXPECT_EQ(text_of(download_update()), std::string("error: check failed: the release for ") +
                                            platform_key() +
                                            " has a length that is not a byte count");
}

TEST_F(UpdateTest, ThePrivilegedHelperRefusesAnOlderReleaseAndFirstUndoesAnInterruptedSwap) {
  auto dir = old_install();
  // A swap cut short between its two renames: no install folder, the old one aside, a
  // staging folder of unknown state.
  std::filesystem::rename(dir, dir.parent_path() / ".tallowmere.old-Ab3dE9");
  // Neither leftover may remain when the helper returns: the folder set aside becomes the install
  // folder again, and this half-filled one is removed. The first case below shows it, as its
  // package is refused and 2.4.1 is back in place all the same.
  updatetest::put(dir.parent_path() / ".tallowmere.staging-Zx81Qp/bin/tallowmere", "half\n");

  // Writes a package and its signature to disk and calls the helper's entry point with the
  // arguments it would get as a process. The key and the signed bytes are right in all calls; the
  // file name, the packed version and the trusted comment vary. `dir` is captured by reference, so
  // the last call below works on the folder assigned there.
  auto helper = [&](const std::string& file, const std::string& version,
                    const std::string& signed_file, const std::string& signed_version) {
    fs::path pkg = fs::temp_directory_path() / "download" / file;
    const std::string bytes = standin::release_package(version);
    updatetest::put(pkg, bytes);
    standin::SignOptions o;
    o.trusted_comment = standin::release_trusted_comment(signed_file, signed_version);
    updatetest::put(pkg.string() + ".minisig",
                    standin::sign_minisign(standin::update_signing_key(), bytes, o));
    std::vector<std::string> args = {"tallowmere", kApplyUpdateArg, pkg.string(),
                                     pkg.string() + ".minisig", dir.string()};
    // The pointers lead into `args`, so that vector must not change between here and the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return apply_update_helper(static_cast<int>(argv.size()), argv.data());
  };
  // The signed version counts, not the file name: a 2.3.0 package named 2.5.0 is refused because
  // its trusted comment says 2.3.0, and a comment without a version is refused too. The accepted
  // case has to stay last, since it moves the installed version from the 2.4.1 that the other rows
  // expect to 2.5.0.
  struct Case {
    const char* name;
    const char* file;
    const char* version;  // of the package
    const char* signed_file;
    const char* signed_version;
    int status;
    const char* installed;
  } cases[] = {
      {"an older release", "tallowmere-2.3.0.tar.gz", "2.3.0", "tallowmere-2.3.0.tar.gz", "2.3.0",
       1, "2.4.1\n"},
      {"an older release under a newer name", "tallowmere-2.5.0.tar.gz", "2.3.0",
       "tallowmere-2.3.0.tar.gz", "2.3.0", 1, "2.4.1\n"},
      {"a signature without a version", "tallowmere-2.5.0.tar.gz", "2.5.0",
       "tallowmere-2.5.0.tar.gz", "", 1, "2.4.1\n"},
      {"a newer release", "tallowmere-2.5.0.tar.gz", "2.5.0", "tallowmere-2.5.0.tar.gz", "2.5.0", 0,
       "2.5.0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper(c.file, c.version, c.signed_file, c.signed_version), c.status) << c.name;
    EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), c.installed) << c.name;
    EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"}) << c.name;
  }

  // The helper checks the folder itself, whoever started it: a folder that holds more than
  // the program is not touched, even with a good package.
  dir = fs::temp_directory_path() / "home/ada/.local";
  updatetest::put(dir / "bin/tallowmere", "#!/bin/sh\n");
  updatetest::put(dir / "share/keyrings/login.keyring", "secrets");
  const auto before = updatetest::snapshot(dir);
  // 2.6.0 is newer and properly signed, so the status 1 can come just from the folder, which has
  // no package list and holds a keyring.
  EXPECT_EQ(helper("tallowmere-2.6.0.tar.gz", "2.6.0", "tallowmere-2.6.0.tar.gz", "2.6.0"), 1);
  EXPECT_EQ(updatetest::snapshot(dir), before);
  EXPECT_EQ(beside(dir), std::vector<std::string>{".local"});
}

TEST_F(UpdateTest, AFailedSwapKeepsTheOldVersionAndTheNextInstallStartsAfresh) {
  auto dir = old_install();
  control({{"version", "2.5.0"}});
  ASSERT_TRUE(download_update().ok());
  int downloads = package_downloads();
  // Makes the swap fail with EXDEV, the error for a rename across file systems. The fault works
  // once: the second install_update below goes through without a call to clear it.
  set_swap_fault_for_tests(EXDEV);
  auto r = install_update();
  EXPECT_EQ(text_of(r), "error: install failed: move the new version into " + dir.string() + ": " +
                            tallow::os_error_text(EXDEV));
  // This file belongs to the old tree alone, so finding it shows that the old version is in its
  // place.
  EXPECT_EQ(updatetest::slurp(dir / "old-only.txt"), "left over from 2.4.1\n");
  EXPECT_EQ(beside(dir), std::vector<std::string>{"tallowmere"});
  EXPECT_TRUE(restarted.empty());

  auto again = install_update();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(package_downloads(), downloads + 1) << "the discarded release is fetched anew";
  EXPECT_EQ(updatetest::slurp(dir / "share/tallowmere/VERSION"), "2.5.0\n");
}

TEST_F(UpdateTest, ThePageCommandsAreAsynchronousAndAnswerThroughTheTable) {
  // Registers into a fresh table and calls by name, so a wrong name or a missing registration
  // shows up here and not in the tests above, which call the functions directly.
  tallow::register_update_commands(tallow::testing::fresh_command_table());
  control({{"version", "2.5.0"}});
  auto r = tallow::testing::call_command("check_for_updates", Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["version"], "2.5.0");
}
