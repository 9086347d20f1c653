#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/json.h"
#include "core/path_handle.h"
#include "watch_fixture.h"

using namespace tallow;
using namespace tallow::watch;
using watchtest::eventually;
using watchtest::WatchTest;
namespace fs = std::filesystem;

TEST(WatchPaths, ComparedComponentByComponent) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_TRUE(path_starts_with("/w/x.mp3", "/w/"));
  EXPECT_TRUE(path_starts_with("/w//x.mp3", "/w"));
  EXPECT_FALSE(path_starts_with("/wx/x.mp3", "/w"));
  EXPECT_FALSE(path_starts_with("/other/x.mp3", "/w"));
  EXPECT_EQ(path_extension("/w/archive.tar.mp3"), "mp3");
  EXPECT_EQ(path_extension("/w/.mp3"), "");
  EXPECT_EQ(path_extension("/w/noext"), "");
  EXPECT_EQ(last_component("/w/x/.."), "");
}

TEST(WatchPaths, NameRulesOfTheWatch) {
  struct Case {
    std::string path;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"/w/talk.mp3", true},
      {"/w/Talk.MP3", true},
      {"/w/archive.tar.mp3", true},
      {"/w/clip.M4v", true},
      {"/w/talk.mpeg", false},
      {"/w/talk.aif", false},
      {"/w/book.m4b", false},
      {"/w/talk.mp3 ", false},
      {"/w/.talk.mp3", false},
      {"/w/.mp3", false},
      {"/w/talk", false},
      {"/elsewhere/talk.mp3", false},
      {"/w2/talk.mp3", false},
      {"/w/caf\xE9.wav", true},               // a name that is not valid text still counts
      {"/w/talk.\xFFmp3", false},             // an extension that is not valid text does not
      {"/w/t\xC3\xA4lk.\xC3\x9CMP3", false},  // only ASCII letters are lower-cased
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_path(c.path, "/w"), c.accepted) << c.path;
  for (const MediaType& m : kMediaTypes)
    EXPECT_TRUE(accepts_path("/w/x." + std::string(m.extension), "/w")) << m.extension;
}

TEST(WatchPaths, ContentTypes) {
  EXPECT_EQ(content_type_for_watched("/w/a.amr"), "application/octet-stream");
  EXPECT_EQ(content_type_for_watched("/w/a.opus"), "audio/ogg");
  EXPECT_EQ(content_type_for_watched("/w/a.M4A"), "audio/m4a");
  EXPECT_EQ(content_type_for_watched("/w/a.mov"), "video/quicktime");
  EXPECT_EQ(content_type_for_watched("/w/a"), "application/octet-stream");
  EXPECT_EQ(content_type_for_watched("/w/a.\xFF"), "application/octet-stream");
}

TEST_F(WatchTest, StartKeepAndStop) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(to_compact(statuses()[0]), R"({"folder":")" + root.string() + R"(","running":true})");
  EXPECT_EQ(watched_folder(), root.string());

  const std::string a = touch("a.mp3");
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {a}));
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);

  // Saved again unchanged, and with a trailing separator: nothing restarts, nothing is
  // emitted, the file is not taken again.
  ASSERT_TRUE(watch::restart_watcher());
  configure(true, root.string() + "/");
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(watchers.count(), 1u);
  EXPECT_EQ(statuses().size(), 1u);
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {a}));
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);

  // Disabled: stopped with an event; stopping again does nothing.
  configure(false, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(to_compact(statuses()[1]), R"({"running":false})");
  EXPECT_EQ(watchers.alive(), 0u);
  EXPECT_EQ(watched_folder(), std::nullopt);
  ASSERT_TRUE(watch::restart_watcher());
  configure(true, std::nullopt);
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(statuses().size(), 2u);

  // Enabled again: a new run, and the file is taken again on its next change.
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {a}));
  settle_loop();
  EXPECT_EQ(tasks.count(a), 2u);
}

TEST_F(WatchTest, FailuresLeaveNoWatcherRunning) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  svc.events.clear();

  const std::string missing = (root / "missing").string();
  configure(true, missing);
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: " + missing);
  EXPECT_EQ(watched_folder(), std::nullopt);
  EXPECT_EQ(watchers.alive(), 0u);
  EXPECT_TRUE(statuses().empty());

  configure(true, std::string(""));
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: ");
  configure(true, touch("file.txt"));
  EXPECT_EQ(watch::restart_watcher().error(),
            "watch folder is not a directory: " + (root / "file.txt").string());

  watchers.fail = "watch: out of watches";
  configure(true, root.string());
  EXPECT_EQ(watch::restart_watcher().error(), "watch: out of watches");
  EXPECT_EQ(watched_folder(), std::nullopt);
  EXPECT_TRUE(statuses().empty());

  // Settings that cannot be read leave a running watcher as it was.
  watchers.fail.reset();
  ASSERT_TRUE(watch::restart_watcher());
  fs::path file = *settings_path();
  std::ofstream(file) << "{ broken";
  reset_settings_cache_for_tests();
  auto r = watch::restart_watcher();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("json: ", 0), 0u) << r.error();
  EXPECT_EQ(watched_folder(), root.string());
  EXPECT_EQ(watchers.alive(), 1u);
}

TEST_F(WatchTest, OnlyCreatedOrChangedMediaFilesAreTaken) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string created = touch("created.wav");
  const std::string unknown = touch("unknown.wav");
  const std::string removed = touch("removed.wav");
  const std::string accessed = touch("accessed.wav");
  const std::string other = touch("other.wav");
  const std::string folder_kind = touch("folderkind.wav");
  const std::string dot = touch(".hidden.mp3");
  const std::string text = touch("notes.txt");
  fs::create_directory(root / "dir.mp3");
  fs::create_symlink(created, root / "link.mp3");
  ASSERT_EQ(::mkfifo((root / "pipe.mp3").c_str(), 0600), 0);

  watchers.emit(EventKind::Create, {created}, ItemKind::File);
  watchers.emit(EventKind::Create, {unknown}, ItemKind::Unknown);
  watchers.emit(EventKind::Remove, {removed});
  watchers.emit(EventKind::Access, {accessed});
  watchers.emit(EventKind::Other, {other});
  watchers.emit(EventKind::Create, {folder_kind}, ItemKind::Folder);
  watchers.emit(EventKind::Create, {folder_kind}, ItemKind::Other);
  watchers.emit(EventKind::Modify,
                {dot, text, (root / "dir.mp3").string(), (root / "link.mp3").string(),
                 (root / "pipe.mp3").string(), (root / "gone.mp3").string(), "/elsewhere/x.mp3"});
  settle_loop();
  std::vector<std::string> got = tasks.paths();
  got.pop_back();  // the marker
  EXPECT_EQ(got, (std::vector<std::string>{created, unknown}));
}

TEST_F(WatchTest, EachPathIsTakenOncePerRunAndForgottenOnlyByItsOwnRun) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string a = touch("a.flac");
  const std::string b = touch("b.flac");
  for (int i = 0; i < 50; ++i) watchers.emit(i % 2 ? EventKind::Modify : EventKind::Create, {a});
  watchers.emit(EventKind::Modify, {a, b, a, b});
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);
  EXPECT_EQ(tasks.count(b), 1u);

  // Removed and made again within the run: not taken again.
  fs::remove(a);
  watchers.emit(EventKind::Remove, {a});
  touch("a.flac");
  watchers.emit(EventKind::Create, {a});
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);

  // A stale run's forget does nothing; the current run's makes the next change count.
  const uint64_t run = tasks.run_of(a);
  forget_watched_path(a, run + 1);
  watchers.emit(EventKind::Modify, {a});
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);
  forget_watched_path(a, run);
  watchers.emit(EventKind::Modify, {a});
  settle_loop();
  EXPECT_EQ(tasks.count(a), 2u);
}

// A run that found nobody signed in holds its path until the next sign-in; a sign-in
// that came while the run went (after it began) takes the path again at once, as the
// hook ran before the path was held. A new watcher run starts with nothing held.
TEST_F(WatchTest, APathHeldForASignInIsTakenAtTheNextOne) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string a = touch("a.mp3");
  const std::string b = touch("b.mp3");
  watchers.emit(EventKind::Create, {a, b});
  settle_loop();
  const uint64_t run = tasks.run_of(a);
  auto not_signed_in = [](uint64_t sign_ins) {
    RunEnded ended;
    ended.status = err("auth: not signed in");
    ended.end = RunEnd::NotSignedIn;
    ended.sign_ins = sign_ins;
    return ended;
  };

  release_watched_path(a, run, not_signed_in(sign_ins_heard()));
  EXPECT_EQ(files_held_for_sign_in(), 1u);
  watchers.emit(EventKind::Modify, {a});  // still taken while held
  settle_loop();
  EXPECT_EQ(tasks.count(a), 1u);
  take_files_held_for_sign_in();
  EXPECT_EQ(tasks.count(a), 2u);
  EXPECT_EQ(files_held_for_sign_in(), 0u);

  // Its run began before the last sign-in: taken again now, not held.
  release_watched_path(b, run, not_signed_in(sign_ins_heard() - 1));
  EXPECT_EQ(tasks.count(b), 2u);
  EXPECT_EQ(files_held_for_sign_in(), 0u);

  // Held, then the watcher starts anew: nothing is held by the new run.
  release_watched_path(a, run, not_signed_in(sign_ins_heard()));
  EXPECT_EQ(files_held_for_sign_in(), 1u);
  configure(false, std::nullopt);
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(files_held_for_sign_in(), 0u);
  take_files_held_for_sign_in();
  EXPECT_EQ(tasks.count(a), 2u);
}

TEST_F(WatchTest, AnotherFolderStartsAFreshRunAndTheOldLoopDrains) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string a = touch("a.ogg");
  watchers.emit(EventKind::Modify, {a});
  settle_loop();

  fs::path second = root / "second";
  fs::create_directories(second);
  configure(true, second.string());
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(watchers.count(), 2u);
  EXPECT_EQ(watchers.alive(), 1u);
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(statuses()[1]["folder"], second.string());

  // Back to the first folder: its file is taken again on its next change.
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  watchers.emit(EventKind::Modify, {a});
  settle_loop();
  EXPECT_EQ(tasks.count(a), 2u);
}

TEST_F(WatchTest, WatcherErrorsAreDroppedAndTheHookAndBootTaskReport) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  {
    WatchCallback cb;
    {
      std::lock_guard<std::mutex> lk(watchers.m);
      cb = watchers.made.back()->callback;
    }
    cb(err("overflow"));
  }
  settle_loop();

  const std::string missing = (root / "nope").string();
  configure(true, missing);
  svc.events.clear();
  boot_watch_task();
  auto errors = svc.events.named("watch-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(to_compact(errors[0]),
            R"({"error":"watch folder is not a directory: )" + missing + R"(","phase":"boot"})");
}

namespace {

// Threads of this process now.
int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

TEST_F(WatchTest, ThousandsOfFilesRunOnAFewWorkersEachOnce) {
  set_file_task_starter(nullptr);  // the pool
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int active = 0, peak = 0;
  std::map<std::string, int> runs;
  set_file_runner([&](const std::string& path, uint64_t) {
    std::unique_lock<std::mutex> lk(m);
    peak = std::max(peak, ++active);
    cv.wait(lk, [&] { return open; });  // held until every file is queued
    --active;
    ++runs[path];
  });
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const int baseline = thread_count();

  constexpr size_t kFiles = 6000;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kFiles; ++i) paths.push_back(touch("f" + std::to_string(i) + ".wav"));
  for (const std::string& p : paths) watchers.emit(EventKind::Create, {p}, ItemKind::Unknown);
  for (const std::string& p : paths) watchers.emit(EventKind::Modify, {p});

  // All taken, a handful running, the rest waiting in memory rather than on threads.
  ASSERT_TRUE(eventually([&] { return pending_watched_files() == kFiles - kWatchWorkers; }));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(active, static_cast<int>(kWatchWorkers));
  }
  EXPECT_LE(thread_count(), baseline + static_cast<int>(kWatchWorkers) + 2);

  {
    std::lock_guard<std::mutex> lk(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(m);
    return runs.size() == kFiles && active == 0;
  }));
  // Changed again: none is handed on again (the marker goes to the task log).
  tasks.install();
  for (const std::string& p : paths) watchers.emit(EventKind::Modify, {p});
  settle_loop();
  EXPECT_EQ(tasks.paths().size(), 1u);
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(peak, static_cast<int>(kWatchWorkers));
  ASSERT_EQ(runs.size(), kFiles);
  for (const auto& [path, n] : runs) EXPECT_EQ(n, 1) << path;
}

TEST_F(WatchTest, APathThatLeadsElsewhereIsNoticedByALookAndBySavingTheSettings) {
  // A file watcher that hears nothing of the link: the loop's looks and the saves notice.
  const fs::path a = root / "a", b = root / "b", c = root / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c);
  const fs::path link = root / "link";
  fs::create_symlink(a, link);
  const std::string l = link.string();
  configure(true, l);
  ASSERT_TRUE(watch::restart_watcher());
  auto relink = [&](const fs::path& target) {  // in one step, as `ln -sfn` does
    const fs::path tmp = root / "link.tmp";
    fs::create_symlink(target, tmp);
    fs::rename(tmp, link);
  };
  auto newest_folder = [&] {
    std::lock_guard<std::mutex> lk(watchers.m);
    return watchers.made.back()->folder;
  };

  // Left alone, the loop looks where the path leads and watches the new target.
  relink(b);
  ASSERT_TRUE(eventually([&] { return watchers.count() == 2; }));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(watchers.alive(), 1u);
  EXPECT_EQ(newest_folder(), l);
  EXPECT_TRUE(svc.events.named("watch-error").empty());

  // Saving the same settings looks at once: another target is watched.
  relink(c);
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(watchers.count(), 3u);
  EXPECT_EQ(watchers.alive(), 1u);
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  std::ofstream(c / "new.mp3") << "data";
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {l + "/new.mp3"}));
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/new.mp3") == 1; }));

  // Nowhere: the save says so, and "watch-error" once, whichever noticed first.
  relink(root / "missing");
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: " + l);
  EXPECT_EQ(watchers.alive(), 0u);
  auto errors = svc.events.named("watch-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(to_compact(errors[0]),
            R"({"error":"watch folder is not a directory: )" + l + R"(","phase":"watch"})");
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: " + l);
  EXPECT_EQ(svc.events.named("watch-error").size(), 1u);
  EXPECT_EQ(watched_folder(), l);
}

// A folder whose name is not UTF-8 is kept in the settings as its handle (a file URI, as
// the folder chooser answers it): the watcher watches that folder, and its files are taken
// by their own bytes.
TEST_F(WatchTest, AFolderWhoseNameIsNotUtf8IsWatched) {
  const std::filesystem::path odd = root / "Eingang \xff\xfe";
  std::filesystem::create_directories(odd);
  const std::string handle = tallow::path_handle(odd.string());
  ASSERT_EQ(handle.rfind("file://", 0), 0u);
  configure(true, handle);
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(watched_folder(), odd.string());
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0]["folder"], tallow::lossy_utf8(odd.string()));

  const std::string a = touch("Eingang \xff\xfe/a.mp3");
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {a}));
  EXPECT_TRUE(eventually([&] { return tasks.count(a) == 1; }));

  // Saved again as the plain path: the same folder, nothing restarts.
  configure(true, odd.string());
  ASSERT_TRUE(watch::restart_watcher());
  EXPECT_EQ(watchers.count(), 1u);
  EXPECT_EQ(statuses().size(), 1u);
}
