/*
 * Checks the settings store through the commands the page calls and through load_settings,
 * save_settings and modify_settings directly. A load joins settings.json with the Notion token
 * from the key store and caches the record; a save puts the token in the key store, the rest in
 * the file, and then replaces the cached record. Because of that cache, a test that changes the
 * file behind the store's back calls reset_settings_cache_for_tests before it expects to see the
 * change. Hooks make the atomic write or the watcher restart fail on demand, and latches hold
 * threads at a chosen point to fix the order of racing calls.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/command_table.h"
#include "core/path_handle.h"
#include "golden_files.h"
#include "shell/command_registry.h"
#include "support/fakes.h"

using namespace tallow;
using tallow::testing::call_command;
namespace fs = std::filesystem;

namespace {

// Fixture with fake services, a fresh command table and the two paths. SetUp writes no settings
// file, so a test starts without one unless it calls write_file or saves.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    register_settings_commands(tallow::testing::fresh_command_table());
    dir = *app_data_dir();
    path = dir / "settings.json";
  }
  // Both hooks outlast a test and may hold references to its locals, so they are removed before
  // another test can trigger them.
  void TearDown() override {
    set_atomic_write_fault_for_tests(nullptr);
    set_watcher_restart_hook(nullptr);
  }
  // Writes around the store: no atomic rename, no key store and no change to the cached record.
  void write_file(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string file() { return golden::read_path(path); }
  // Lists the whole folder, so that a temporary file left behind shows up. Directory order is
  // unspecified, so a caller expecting several names has to sort them.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  // Being a member, it is built before SetUp runs, so the fakes are in place when the commands are
  // registered. Its keys member plays the keychain.
  tallow::testing::ServicesScope svc;
  fs::path dir, path;
};

}  // namespace

TEST_F(SettingsStore, MissingOrEmptyFileGivesDefaultsWithoutCreatingOne) {
  auto s = call_command("get_settings", Json::object());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["webhook"]["max_attempts"], 3);
  EXPECT_EQ((*s)["obsidian"]["subfolder"], "Transcripts");
  EXPECT_FALSE(fs::exists(path));

  // Without the reset the next load could answer from the record cached by the call above and not
  // look at the empty file.
  reset_settings_cache_for_tests();
  // Zero bytes count as no settings, while a file holding just a line break is a JSON error, as
  // the next test shows.
  write_file("");
  auto empty = load_settings();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, default_settings());
}

TEST_F(SettingsStore, OnlyNotFoundMeansDefaults) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"only a line break", [&] { write_file("\n"); },
       "json: EOF while parsing a value at line 2 column 0"},
      {"settings.json is a folder", [&] { fs::create_directories(path); },
       "io: Is a directory (os error 21)"},
      {"data folder is a file",
       [&] {
         fs::create_directories(dir.parent_path());
         std::ofstream(dir) << "x";
       },
       "io: Not a directory (os error 20)"},
      {"duplicate key", [&] { write_file("{\"watch\": {},\n\"watch\": {}}"); },
       "json: duplicate field `watch` at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The case before may have left a folder named settings.json or a plain file where the data
    // folder belongs; remove_all clears either, so each arrange starts from nothing.
    fs::remove_all(dir, ec);
    reset_settings_cache_for_tests();
    c.arrange();
    auto a = call_command("get_settings", Json::object());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
    // Nothing was cached: the next call reads again and fails again.
    EXPECT_EQ(load_settings().error(), c.error);
  }
}

TEST_F(SettingsStore, SetSettingsReplacesTheWholeRecord) {
  // Gives a value to keys in each section, so that anything surviving the second, much smaller
  // call would show up in the comparison.
  Json full = Json::parse(R"({"watch": {"folder": "/a", "enabled": false},
    "webhook": {"url": "https://h", "headers": {"k": "v"}, "max_attempts": 7, "enabled": true},
    "notion": {"database_id": "db", "enabled": true}, "obsidian": {"vault_path": "/v", "subfolder": "S"},
    "webhook_log": [{"at": 1, "ok": true}], "local_model": "m", "recordings_dir": "/r"})");
  ASSERT_TRUE(call_command("set_settings", {{"settings", full}}));

  // Keys left out go back to their defaults, not to what the first call stored. The log sent in
  // the first call leaves no trace either, because a save from the page keeps the store's own log,
  // which was empty.
  auto a = call_command("set_settings", {{"settings", {{"watch", {{"folder", "/b"}}}}}});
  ASSERT_TRUE(a) << a.error();
  Settings expected = default_settings();
  expected.watch.folder = "/b";
  EXPECT_EQ(*a, Json(settings_to_json(expected)));
  EXPECT_EQ(file(), write_settings_json(expected));
}

TEST_F(SettingsStore, SetSettingsNormalisesAndRefusesBadValues) {
  // Zero attempts is not refused: it is turned into the default of 3, in the answer as well as in
  // the file.
  auto a = call_command("set_settings", {{"settings", {{"webhook", {{"max_attempts", 0}}}}}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["webhook"]["max_attempts"], 3);
  EXPECT_NE(file().find("\"max_attempts\": 3"), std::string::npos);

  auto null_value = call_command("set_settings", {{"settings", nullptr}});
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error(), "invalid settings: invalid type: null, expected struct Settings");
  // A fraction is an error and is not rounded to 2 or 3.
  auto frac = call_command("set_settings", {{"settings", {{"webhook", {{"max_attempts", 2.5}}}}}});
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error(), "invalid settings: invalid type: floating point `2.5`, expected u32");
  // A missing argument is refused as "invalid args", unlike a null one, which gets as far as the
  // settings parser and fails there as "invalid settings".
  auto missing = call_command("set_settings", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("invalid args `settings` for command `set_settings`", 0), 0u);
}

TEST_F(SettingsStore, WatcherFailureBecomesAWarning) {
  int restarts = 0;
  set_watcher_restart_hook([&]() -> Status {
    ++restarts;
    return err("watch folder is not a directory: /etc/hosts");
  });
  // The save itself succeeds although the restart fails: the folder is stored and the failure
  // travels inside a successful answer.
  auto a = call_command("set_settings",
                        {{"settings", {{"watch", {{"folder", "/etc/hosts"}, {"enabled", true}}}}}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ((*a)["watch_warning"], "watch folder is not a directory: /etc/hosts");
  std::string dumped = a->dump();
  // The warning's place in the answer is fixed too, after watch and before webhook; it belongs to
  // the answer alone and must not reach the file.
  EXPECT_LT(dumped.find("\"watch\""), dumped.find("\"watch_warning\""));
  EXPECT_LT(dumped.find("\"watch_warning\""), dumped.find("\"webhook\""));
  EXPECT_EQ(file().find("watch_warning"), std::string::npos);

  set_watcher_restart_hook(nullptr);  // the default: nothing to restart, no warning
  auto b = call_command("set_settings", {{"settings", Json::object()}});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->contains("watch_warning"));
}

TEST_F(SettingsStore, InterruptedWriteLeavesThePreviousFileAndRecord) {
  ASSERT_TRUE(call_command("set_settings", {{"settings", {{"local_model", "first"}}}}));
  std::string before = file();
  int restarts = 0;
  set_watcher_restart_hook([&]() -> Status {
    ++restarts;
    return {};
  });
  // The hook runs between writing the temporary file and the rename, the last moment at which a
  // failure can still leave the old file whole.
  set_atomic_write_fault_for_tests([](const fs::path& tmp) -> Status {
    EXPECT_TRUE(fs::exists(tmp));  // the new bytes are written and flushed, not yet renamed
    return err("Input/output error (os error 5)");
  });
  auto a = call_command("set_settings", {{"settings", {{"local_model", "second"}}}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "io: Input/output error (os error 5)");
  EXPECT_EQ(restarts, 0);  // a failed save leaves the watcher alone
  EXPECT_EQ(file(), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});  // no temporary file left
  // The cached record must not run ahead of the disk: after the failed save it still answers
  // "first", the same as the file.
  auto now = call_command("get_settings", Json::object());
  EXPECT_EQ((*now)["local_model"], "first");
}

TEST_F(SettingsStore, SavedFileIsOwnerOnly) {
  // The file is first made readable by others, to show that a save sets the mode to 0600 and does
  // not carry over that of the file it replaces.
  write_file("{}");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(call_command("set_settings", {{"settings", Json::object()}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SettingsStore, SavedRecordIsCachedAndHandEditsAreNotSeen) {
  ASSERT_TRUE(call_command("set_settings", {{"settings", {{"local_model", "saved"}}}}));
  // The store does not watch its own file, so this edit stays unseen while the cached record
  // lives.
  write_file(R"({"local_model": "edited"})");
  EXPECT_EQ((*call_command("get_settings", Json::object()))["local_model"], "saved");
}

TEST_F(SettingsStore, NotionTokenMovesFromAnOldFileToTheKeychain) {
  write_file(R"({"notion": {"api_token": "secret_old", "enabled": true}})");
  auto got = call_command("get_settings", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["notion"]["api_token"], "secret_old");
  // Loading an old file passes its token on but writes nothing to the keychain; the move happens
  // with the next save.
  EXPECT_FALSE(svc.keys.item(kNotionTokenAccount));

  // Sends back the record the page was given, token included, which is what carries the token into
  // the keychain and leaves null in the file.
  ASSERT_TRUE(call_command("set_settings", {{"settings", *got}}));
  EXPECT_EQ(svc.keys.item(kNotionTokenAccount), "secret_old");
  EXPECT_EQ(file().find("secret_old"), std::string::npos);
  EXPECT_NE(file().find("\"api_token\": null"), std::string::npos);

  // A keychain item wins over a token left in the file.
  reset_settings_cache_for_tests();
  write_file(R"({"notion": {"api_token": "stale"}})");
  EXPECT_EQ(load_settings()->notion.api_token, "secret_old");
}

TEST_F(SettingsStore, NullTokenDeletesTheItemAndKeychainFailuresAreReported) {
  // Puts an item straight into the fake keychain. The default settings hold no token, so saving
  // them has to delete it.
  svc.keys.items[kNotionTokenAccount] = "t";
  ASSERT_TRUE(save_settings(default_settings()));
  EXPECT_FALSE(svc.keys.item(kNotionTokenAccount));
  ASSERT_TRUE(save_settings(default_settings()));  // no item: still fine

  Settings with_token = default_settings();
  with_token.notion.api_token = "new";
  // A second change in the same record, to show that a keychain failure stops the whole save and
  // not just the token.
  with_token.local_model = "x";
  svc.keys.fail_set = "the collection is locked";
  auto s = save_settings(with_token);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "keychain: the collection is locked");
  EXPECT_EQ(load_settings()->local_model, std::nullopt);  // cache and file unchanged
  EXPECT_EQ(file().find("\"x\""), std::string::npos);

  reset_settings_cache_for_tests();
  svc.keys.fail_get = "no secret service";
  EXPECT_EQ(load_settings().error(), "keychain: no secret service");
  // The fake fails a single read, so this second load gets through; a cached error would make it
  // fail again.
  EXPECT_TRUE(load_settings());  // nothing was cached by the failure
}

TEST_F(SettingsStore, ConcurrentSetSettingsAndLogAppendLoseNeitherChange) {
  // set_in_write opens once the setter is inside its write, and release lets it go on.
  std::latch set_in_write(1), release(1);
  std::atomic<int> writes{0};
  set_atomic_write_fault_for_tests([&](const fs::path&) -> Status {
    // Only the first write, the setter's, is held. The appender's write must skip this branch,
    // since counting a latch below zero is undefined.
    if (writes++ == 0) {
      set_in_write.count_down();
      release.wait();
    }
    return {};
  });
  // A start value that is an error, so a thread that never stored its answer fails the check
  // below.
  Result<Json> answer = err("not run");
  std::thread setter([&] {
    answer = call_command("set_settings", {{"settings", {{"watch", {{"folder", "/w"}}}}}});
  });
  set_in_write.wait();
  // The append starts while set_settings is between writing and publishing its record.
  std::thread appender([&] {
    auto r = modify_settings([](Settings& s) {
      s.webhook_log.push_back({42, "https://h", 200, true, "delivered (2 bytes)"});
    });
    EXPECT_TRUE(r) << r.error();
  });
  // Gives the appender time to reach the store while the setter is held. If it read the old record
  // now, its later write would drop the folder "/w"; it has to wait and then build on the setter's
  // record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  setter.join();
  appender.join();
  ASSERT_TRUE(answer) << answer.error();

  // Reads the file's text directly, so both changes are proved on disk before the cached record is
  // compared with it.
  auto on_disk = read_settings_json(file());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->watch.folder, "/w");
  ASSERT_EQ(on_disk->webhook_log.size(), 1u);
  EXPECT_EQ(on_disk->webhook_log[0].at, 42);
  EXPECT_EQ(*load_settings(), normalise_settings(*on_disk));
}

namespace {

// A keychain whose first read waits until released, to hold a first load between
// reading the file and filling the cache.
class GatedKeys : public tallow::testing::FakeKeyStore {
 public:
  Result<std::optional<std::string>> get(const std::string& account) override {
    // The exchange lets exactly one read take the gate, so the reads made by the save and by later
    // loads pass straight through.
    if (gate_next.exchange(false)) {
      reached.count_down();
      release.wait();
    }
    return FakeKeyStore::get(account);
  }
  std::atomic<bool> gate_next{false};
  // Latches cannot be reset, so the gate works once for each object.
  std::latch reached{1}, release{1};
};

}  // namespace

TEST_F(SettingsStore, FirstLoadFinishingAfterASaveKeepsTheSavedRecord) {
  write_file(R"({"local_model": "old"})");
  GatedKeys keys;
  services().keys = &keys;
  keys.gate_next = true;
  Result<Settings> first = err("not run");
  std::thread loader([&] { first = load_settings(); });
  // Relies on a load reading the file before the keychain: once the gate is reached, the loader
  // already holds "old".
  keys.reached.wait();  // the loader has read the old file
  Settings newer = default_settings();
  newer.local_model = "new";
  // The save has to finish while the loader is held, so a load that kept a lock needed by saves
  // during its keychain read would hang here.
  ASSERT_TRUE(save_settings(newer));
  keys.release.count_down();
  loader.join();
  ASSERT_TRUE(first);
  // When the held load resumes it must not put its older record over the saved one. What it
  // answers its own caller is left open: only success is asked of it.
  EXPECT_EQ(load_settings()->local_model, "new");
  // keys is a local, so the fixture's key store goes back in before it is destroyed.
  services().keys = &svc.keys;
}

TEST_F(SettingsStore, ModifyAnswersTheSavedRecordAndRecordingsFolderFollowsIt) {
  EXPECT_EQ(resolve_recordings_dir(), default_recordings_dir());
  EXPECT_EQ(default_recordings_dir(), fs::path(getenv("TMPDIR")) / "tallowmere-recordings");
  // The bytes E2 80 83 are U+2003, an em space, so the trimming covers Unicode white space as well
  // as blanks and tabs.
  auto r = modify_settings([](Settings& s) { s.recordings_dir = " \t/data/rec\xE2\x80\x83 "; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->webhook.max_attempts, 3u);
  EXPECT_EQ(resolve_recordings_dir(), fs::path("/data/rec"));
  // A folder of nothing but white space counts as not set, so the default applies again.
  ASSERT_TRUE(modify_settings([](Settings& s) { s.recordings_dir = "  \n"; }));
  EXPECT_EQ(resolve_recordings_dir(), default_recordings_dir());
}

TEST(AppPaths, DataFolderFollowsXdgThenHomeThenTheUserDatabase) {
  // Needs XDG_DATA_HOME and HOME set by whoever runs the tests, the first to an absolute path.
  EXPECT_EQ(*app_data_dir(), fs::path(getenv("XDG_DATA_HOME")) / "com.brastane.tallowmere");
  std::string home = getenv("HOME");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(*app_data_dir(), fs::path(home) / ".local/share/com.brastane.tallowmere");
  unsetenv("XDG_DATA_HOME");
  // An empty HOME is treated like a missing one, which leaves the user database as the last
  // source.
  setenv("HOME", "", 1);
  std::string from_db = home_dir();
  EXPECT_FALSE(from_db.empty());
  // Holds only when the tests run with a HOME other than the user's real one.
  EXPECT_NE(from_db, home);
  EXPECT_EQ(*app_data_dir(), fs::path(from_db) / ".local/share/com.brastane.tallowmere");
}

TEST(CommandRegistry, SettingsAndLibraryCommandsAreSynchronous) {
  CommandTable table;
  register_all_commands(table);
  auto names = table.names();
  // The listing is not among them: it reads the whole library, on a task.
  for (const char* name :
       {"get_settings", "set_settings", "get_local_transcript", "local_set_notes",
        "local_set_summary", "local_set_chat", "update_local_transcript", "delete_local_transcript",
        "delete_all_local_transcripts"}) {
    // Checked before the lookup below, because operator[] on a map would add a default entry for a
    // missing name.
    ASSERT_TRUE(names.count(name)) << name;
    EXPECT_EQ(names[name], CommandKind::Sync) << name;
  }
}

// The page has no control for the webhook log: a save from the page keeps the stored log
// whatever the page sends, and a settings.json that no longer reads can still be replaced
// (its log is lost with it, the page's copy is kept).
TEST_F(SettingsStore, SetSettingsKeepsTheStoredWebhookLog) {
  auto stored = modify_settings([](Settings& s) {
    s.webhook_log.push_back({7, "https://h", 200, true, "delivered (9 bytes)"});
  });
  ASSERT_TRUE(stored) << stored.error();
  // The page sends a new folder and an empty log in one call: the folder is taken, the log
  // ignored.
  auto a =
      call_command("set_settings",
                   {{"settings", {{"watch", {{"folder", "/w"}}}, {"webhook_log", Json::array()}}}});
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ((*a)["webhook_log"].size(), 1u);
  EXPECT_EQ((*a)["webhook_log"][0]["at"], 7);
  reset_settings_cache_for_tests();
  auto on_disk = load_settings();
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->watch.folder, "/w");
  ASSERT_EQ(on_disk->webhook_log.size(), 1u);

  // JSON cut off in the middle, so the old log cannot be read back and the page's entry is the
  // only one left to store.
  write_file("{\"watch\": ");
  reset_settings_cache_for_tests();
  ASSERT_FALSE(load_settings());
  auto replaced =
      call_command("set_settings",
                   {{"settings", {{"webhook_log", {{{"at", 3}, {"url", "u"}, {"ok", false}}}}}}});
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_EQ((*replaced)["webhook_log"].size(), 1u);
  EXPECT_EQ((*replaced)["webhook_log"][0]["at"], 3);
  reset_settings_cache_for_tests();
  EXPECT_TRUE(load_settings());
}

// The recordings folder is changed on its own: the rest of the stored record (the Notion
// token in the keychain, the webhook log, every other key) is what the store held, and the
// answer carries the folder alone, never the token.
TEST_F(SettingsStore, SetRecordingsDirChangesThatKeyAlone) {
  // Fills the neighbours of the recordings folder, token and log included, so that losing any of
  // them breaks the comparison after a step.
  Settings before = default_settings();
  before.notion.api_token = "secret_notion";
  before.notion.database_id = "db";
  before.notion.enabled = true;
  before.watch.folder = "/w";
  before.local_model = "m";
  before.webhook_log.push_back({7, "https://h", 200, true, "delivered (9 bytes)"});
  ASSERT_TRUE(save_settings(before));

  struct Step {
    const char* name;
    Json path;
    Json answer;
  };
  // The steps run on one store in this order, so the final null clears a folder that is really
  // set. The bytes FF FE are not UTF-8, so that handle stays as it is, while C3 A9 decodes to a
  // valid name and is stored as a plain path.
  const Step steps[] = {
      {"a folder", "/home/u/Recordings", "/home/u/Recordings"},
      {"white space around it is dropped", "  /srv/rec dir \t", "/srv/rec dir"},
      // The folder chooser answers a path as its handle (core/path_handle.h), which is kept.
      {"a handle of a name that is not UTF-8", "file:///home/u/Aufnahmen%FF%FE",
       "file:///home/u/Aufnahmen%FF%FE"},
      {"a handle of a UTF-8 name is kept as the path", "file:///home/u/Caf%C3%A9",
       "/home/u/Caf\xc3\xa9"},
      {"null goes back to the default", nullptr, nullptr},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto a = call_command("set_recordings_dir", {{"path", st.path}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, st.answer);
    EXPECT_EQ(a->dump().find("secret_notion"), std::string::npos);

    reset_settings_cache_for_tests();  // read back from the file and the keychain
    auto now = load_settings();
    ASSERT_TRUE(now) << now.error();
    // The expected record is the starting one with a single key changed, so one comparison covers
    // both the change and everything that must stay.
    Settings expected = before;
    expected.recordings_dir = st.answer.is_null()
                                  ? std::nullopt
                                  : std::optional<std::string>(st.answer.get<std::string>());
    EXPECT_EQ(*now, expected);
    EXPECT_EQ(svc.keys.item(kNotionTokenAccount), "secret_notion");
    EXPECT_EQ(file().find("secret_notion"), std::string::npos);
  }
}

// A folder whose name is not UTF-8, as the folder chooser answers it, is stored so that its
// bytes come back: the recordings go to that folder and the watcher watches it; a folder
// stored as a plain path (every file written before) reads as before.
TEST_F(SettingsStore, AFolderWhoseNameIsNotUtf8KeepsItsBytes) {
  const fs::path base = fs::path(std::getenv("TMPDIR"));
  // The bytes FF and FE cannot occur in UTF-8, and JSON text has to be UTF-8, so this name cannot
  // go into settings.json as it stands.
  const fs::path odd = base / "Aufnahmen \xff\xfe";
  fs::create_directories(odd);
  const std::string handle = path_handle(odd.string());
  // Guards the rest of the test: a plain path here would mean that the handle form was not
  // exercised at all.
  ASSERT_EQ(handle.rfind("file://", 0), 0u);

  auto a = call_command("set_recordings_dir", {{"path", handle}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, handle);
  reset_settings_cache_for_tests();
  EXPECT_EQ(resolve_recordings_dir(), odd);
  EXPECT_NE(file().find(handle), std::string::npos);

  std::vector<std::string> watched;
  // The hook loads the settings itself, so the new record must be in place before the restart, and
  // no lock that a load needs may be held during it.
  set_watcher_restart_hook([&watched]() -> Status {
    auto s = load_settings();
    if (s && s->watch.folder) watched.push_back(path_from_handle(*s->watch.folder));
    return {};
  });
  auto current = call_command("get_settings", Json::object());
  ASSERT_TRUE(current) << current.error();
  Json next = *current;
  next["watch"]["folder"] = handle;
  next["watch"]["enabled"] = true;
  auto saved = call_command("set_settings", {{"settings", next}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["watch"]["folder"], handle);
  // One entry means one restart for the save, and its bytes are those of the real folder, not of
  // the handle.
  EXPECT_EQ(watched, std::vector<std::string>{odd.string()});

  write_file(R"({"recordings_dir": "/srv/rec dir", "watch": {"folder": "/w \u00e9"}})");
  reset_settings_cache_for_tests();
  EXPECT_EQ(resolve_recordings_dir(), fs::path("/srv/rec dir"));
  EXPECT_EQ(path_from_handle(*load_settings()->watch.folder), "/w \xc3\xa9");
}

// A delivery logged while the page was choosing a folder survives the change.
TEST_F(SettingsStore, SetRecordingsDirKeepsALogEntryWrittenMeanwhile) {
  // Stands for the page reading its copy before the log grows. The later command sends just a
  // path, so this outdated copy cannot overwrite the new entry.
  auto page_copy = call_command("get_settings", Json::object());
  ASSERT_TRUE(page_copy);
  ASSERT_TRUE(modify_settings([](Settings& s) {
    s.webhook_log.push_back({42, "https://h", 500, false, "server error"});
  }));
  ASSERT_TRUE(call_command("set_recordings_dir", {{"path", "/r"}}));
  auto on_disk = read_settings_json(file());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->recordings_dir, "/r");
  ASSERT_EQ(on_disk->webhook_log.size(), 1u);
  EXPECT_EQ(on_disk->webhook_log[0].at, 42);
}

TEST_F(SettingsStore, SetRecordingsDirRefusesBadInputAndKeepsTheFolder) {
  // A good folder is stored first, so that a refused call which still wrote something would be
  // noticed at the end.
  ASSERT_TRUE(call_command("set_recordings_dir", {{"path", "/kept"}}));
  const std::string prefix = "invalid args `path` for command `set_recordings_dir`: ";
  struct Case {
    const char* name;
    Json args;
    std::string reason;
  };
  // A home-relative path is not expanded, and a file URL naming a host is not taken as a handle,
  // so both count as relative. The NUL case passes its length of 8 because the string would
  // otherwise stop at "/tmp/a", a valid path.
  const Case cases[] = {
      {"no path", Json::object(), "missing required key path"},
      {"a number", {{"path", 5}}, "invalid type: integer, expected a string"},
      {"a list", {{"path", Json::array({"/a"})}}, "invalid type: sequence, expected a string"},
      {"a relative path",
       {{"path", "Music/rec"}},
       "invalid value: a relative path, expected an absolute folder path"},
      {"a home-relative path",
       {{"path", "~/rec"}},
       "invalid value: a relative path, expected an absolute folder path"},
      {"a file URL of another host",
       {{"path", "file://host/tmp/rec"}},
       "invalid value: a relative path, expected an absolute folder path"},
      {"empty", {{"path", ""}}, "invalid value: an empty path, expected an absolute folder path"},
      {"only blanks",
       {{"path", "   "}},
       "invalid value: an empty path, expected an absolute folder path"},
      {"a NUL inside",
       {{"path", std::string("/tmp/a\0b", 8)}},
       "invalid value: the path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call_command("set_recordings_dir", c.args);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), prefix + c.reason);
  }
  EXPECT_EQ(load_settings()->recordings_dir, "/kept");

  // A store that cannot be read is reported and nothing is written over it.
  write_file("{\"watch\": ");
  reset_settings_cache_for_tests();
  // Changing one key needs the rest of the stored record, so an unreadable file is an error here,
  // whereas set_settings brings a whole record and may replace it.
  auto a = call_command("set_recordings_dir", {{"path", "/new"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("json: ", 0), 0u) << a.error();
  EXPECT_EQ(file(), "{\"watch\": ");
}

TEST_F(SettingsStore, WebhookHeadersThatCouldNotBeSentAsTheyAreAreRefused) {
  write_file("{}");
  // Holds the file as of the last accepted case, which a refused one must leave untouched byte for
  // byte.
  std::string before = file();
  struct Case {
    std::string name;
    std::string value;
    const char* error;  // empty: stored
  };
  // A tab is allowed inside a value. A carriage return or line feed is not, as it would end the
  // header line: "abc\r\nX-Injected: 1" would go out as two headers. A name may not be empty or
  // contain a space.
  const Case cases[] = {
      {"X-Token", "abc", ""},
      {"X-Tabbed", "a\tb", ""},
      {"X-Token", "abc\r\nX-Injected: 1",
       "invalid settings: invalid HTTP header value in webhook headers"},
      {"X-Token", "abc\ndef", "invalid settings: invalid HTTP header value in webhook headers"},
      {"X-Token", "abc\rdef", "invalid settings: invalid HTTP header value in webhook headers"},
      {"X-Token\r\nX-Injected", "1",
       "invalid settings: invalid HTTP header name in webhook headers"},
      {"X Token", "1", "invalid settings: invalid HTTP header name in webhook headers"},
      {"", "1", "invalid settings: invalid HTTP header name in webhook headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    Json settings = {
        {"webhook", {{"url", "https://hooks.example/x"}, {"headers", {{c.name, c.value}}}}}};
    auto r = call_command("set_settings", {{"settings", settings}});
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);  // the value itself is never repeated
      EXPECT_EQ(file(), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["webhook"]["headers"][c.name], c.value);
      // An accepted case rewrites the file, so the text to compare with moves along.
      before = file();
    }
  }
}

TEST_F(SettingsStore, ALinkedSettingsFileIsWrittenThroughAndStaysALink) {
  fs::path dotfiles = fs::path(std::getenv("TMPDIR")) / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(dir);
  std::ofstream(dotfiles / "settings.json") << "{}";
  // The settings path becomes a link into another folder, as when settings are kept in a dotfiles
  // folder.
  fs::create_symlink(dotfiles / "settings.json", path);

  auto r = call_command("set_settings", {{"settings", {{"local_model", "linked"}}}});
  ASSERT_TRUE(r) << r.error();
  // Renaming a temporary file onto the link itself would replace it with a regular file, so the
  // save has to write to the link's target.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_NE(golden::read_path(dotfiles / "settings.json").find("\"local_model\": \"linked\""),
            std::string::npos);
  struct stat st {};
  // stat follows the link, so this is the mode of the target file.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One entry: no temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
  reset_settings_cache_for_tests();
  EXPECT_EQ((*call_command("get_settings", Json::object()))["local_model"], "linked");
}

TEST_F(SettingsStore, TemporaryFilesACrashLeftAreSweptAtTheFirstLoad) {
  write_file(R"({"local_model": "kept"})");
  // An hour back, old enough for a temporary file to count as left over from an earlier run.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name :
       {".settings.json.tmp-a1B2c3", ".tokens.json.tmp-a1B2c3", ".settings.json.tmp-new000"}) {
    // Cut-off JSON, as an interrupted write would leave it; the load must take its record from
    // settings.json and not from here.
    std::ofstream(dir / name) << "{\"local_model\": \"par";
    // The file with "new" in its name keeps its present time, so it looks like one that a running
    // save still needs.
    if (std::string(name).find("new") == std::string::npos) fs::last_write_time(dir / name, old);
  }
  // The first load does the sweeping, so the folder is listed after this call.
  auto got = call_command("get_settings", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["local_model"], "kept");
  auto names = entries();
  std::sort(names.begin(), names.end());
  // Only the settings' own stale temporary file goes; another store's, or one of this run, stays.
  EXPECT_EQ(names, (std::vector<std::string>{".settings.json.tmp-new000", ".tokens.json.tmp-a1B2c3",
                                             "settings.json"}));
}
