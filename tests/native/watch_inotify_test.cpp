// The inotify layer on a real folder, and the watcher over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/inotify_watcher.h"
#include "watch_fixture.h"

using namespace tallow;
using namespace tallow::watch;
using watchtest::eventually;
namespace fs = std::filesystem;

namespace {

struct Seen {
  std::mutex m;
  std::vector<WatchEvent> events;
  int errors = 0;

  WatchCallback callback() {
    return [this](Result<WatchEvent> e) {
      std::lock_guard<std::mutex> lk(m);
      if (e)
        events.push_back(std::move(e).value());
      else
        ++errors;
    };
  }
  bool has(EventKind kind, const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    for (const auto& e : events)
      if (e.kind == kind && e.paths == std::vector<std::string>{path}) return true;
    return false;
  }
  bool any_about(const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    for (const auto& e : events)
      for (const auto& p : e.paths)
        if (p == path) return true;
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return events.size();
  }
};

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace

TEST(InotifyWatcher, ReportsChangesDirectlyInTheFolderByKind) {
  fs::path dir = fs::path(getenv("HOME")) / "in";
  fs::path away = fs::path(getenv("HOME")) / "away";
  fs::create_directories(dir / "sub");
  fs::create_directories(away);
  write_file(dir / "before.mp3", "old");
  write_file(away / "incoming.mp3", "x");

  Seen seen;
  auto w = platform::start_inotify_watcher(dir.string(), seen.callback());
  ASSERT_TRUE(w) << w.error();

  write_file(dir / "new.mp3", "data");
  fs::create_directory(dir / "folder.mp3");
  write_file(dir / "sub" / "deep.mp3", "deep");
  fs::rename(away / "incoming.mp3", dir / "incoming.mp3");
  fs::rename(dir / "before.mp3", away / "before.mp3");
  write_file(dir / "last.wav", "end");

  const std::string d = dir.string();
  ASSERT_TRUE(eventually([&] { return seen.any_about(d + "/last.wav"); }));
  EXPECT_TRUE(seen.has(EventKind::Modify, d + "/new.mp3"));
  {
    std::lock_guard<std::mutex> lk(seen.m);
    auto& first = seen.events.front();
    EXPECT_EQ(first.kind, EventKind::Create);
    EXPECT_EQ(first.item, ItemKind::Unknown);
    EXPECT_EQ(first.paths, std::vector<std::string>{d + "/new.mp3"});
    bool folder_create = false;
    for (auto& e : seen.events)
      if (e.kind == EventKind::Create && e.item == ItemKind::Folder &&
          e.paths[0] == d + "/folder.mp3")
        folder_create = true;
    EXPECT_TRUE(folder_create);
  }
  EXPECT_TRUE(seen.has(EventKind::Modify, d + "/incoming.mp3"));  // moved in
  EXPECT_TRUE(seen.has(EventKind::Remove, d + "/before.mp3"));    // moved out
  EXPECT_FALSE(seen.has(EventKind::Modify, d + "/before.mp3"));
  EXPECT_FALSE(seen.any_about(d + "/sub/deep.mp3"));  // not recursive
  EXPECT_EQ(seen.errors, 0);

  // Destroyed: no more deliveries, and the callback is let go.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  {
    auto w2 = platform::start_inotify_watcher(dir.string(), [held](Result<WatchEvent>) {});
    ASSERT_TRUE(w2);
    held.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  w->reset();
  size_t n = seen.size();
  write_file(dir / "after.mp3", "late");
  usleep(100 * 1000);
  EXPECT_EQ(seen.size(), n);
}

TEST(InotifyWatcher, FailsForWhatIsNotAFolder) {
  fs::path home = getenv("HOME");
  write_file(home / "plain.txt", "x");
  auto missing =
      platform::start_inotify_watcher((home / "missing").string(), [](Result<WatchEvent>) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "watch " + (home / "missing").string() + ": No such file or directory (os error 2)");
  auto file =
      platform::start_inotify_watcher((home / "plain.txt").string(), [](Result<WatchEvent>) {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "watch " + (home / "plain.txt").string() + ": Not a directory (os error 20)");
}

class InotifyWatch : public watchtest::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    set_file_watcher_factory(platform::start_inotify_watcher);
  }
};

TEST_F(InotifyWatch, ACopiedFileIsTakenOnceAndOnlyNewChangesCount) {
  const std::string before = touch("before.mp3", "already here");
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());

  // A copy in many pieces: many events, one task.
  const std::string copied = (root / "copied.wav").string();
  {
    FILE* f = fopen(copied.c_str(), "wb");
    for (int i = 0; i < 200; ++i) {
      fwrite("0123456789abcdef", 1, 16, f);
      fflush(f);
    }
    fclose(f);
  }
  touch("sub/deep.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(copied) == 1; }));
  const std::string marker = touch("marker.ogg");
  ASSERT_TRUE(eventually([&] { return tasks.count(marker) == 1; }));
  EXPECT_EQ(tasks.count(copied), 1u);
  EXPECT_EQ(tasks.count(before), 0u);
  EXPECT_EQ(tasks.count((root / "sub" / "deep.mp3").string()), 0u);

  // The file that was there first counts from its next change.
  {
    std::ofstream out(before, std::ios::app);
    out << " and more";
  }
  ASSERT_TRUE(eventually([&] { return tasks.count(before) == 1; }));
}

TEST_F(InotifyWatch, ARemovedFolderIsReportedAndWatchedAgainWhenItIsBack) {
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string a = touch("a.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(a) == 1; }));
  auto errors = [&] { return svc.events.named("watch-error"); };
  const std::string gone_text =
      R"({"error":"watch folder is not a directory: )" + root.string() + R"(","phase":"watch"})";

  // Removed: said once, and the run waits for the folder.
  fs::remove_all(root);
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  EXPECT_EQ(to_compact(errors()[0]), gone_text);
  EXPECT_EQ(watched_folder(), root.string());
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: " + root.string());
  ASSERT_EQ(statuses().size(), 1u);

  // Made again: watched again on its own. What came meanwhile is taken, and the name
  // taken before is not taken twice.
  fs::create_directories(root);
  const std::string early = touch("early.mp3");
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(to_compact(statuses()[1]), R"({"folder":")" + root.string() + R"(","running":true})");
  const std::string b = touch("b.mp3");
  touch("a.mp3", "a new file under the old name");
  ASSERT_TRUE(eventually([&] { return tasks.count(b) == 1; }));
  ASSERT_TRUE(eventually([&] { return tasks.count(early) == 1; }));
  const std::string marker = touch("marker1.ogg");
  ASSERT_TRUE(eventually([&] { return tasks.count(marker) == 1; }));
  EXPECT_EQ(tasks.count(a), 1u);
  EXPECT_EQ(tasks.count(early), 1u);

  // Removed again and back before the next look: saving the settings watches it at once.
  fs::remove_all(root);
  ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
  fs::create_directories(root);
  ASSERT_TRUE(watch::restart_watcher());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  const std::string c = touch("c.wav");
  ASSERT_TRUE(eventually([&] { return tasks.count(c) == 1; }));

  // Moved away and back: the same folder, watched again, and what it holds counts from
  // its next change only.
  const std::string kept = touch("kept.mp3", "unchanged");
  const std::string marker2 = touch("marker2.ogg");
  ASSERT_TRUE(eventually([&] { return tasks.count(marker2) == 1; }));
  const fs::path away = root.string() + "-away";
  fs::rename(root, away);
  ASSERT_TRUE(eventually([&] { return errors().size() == 3; }));
  fs::rename(away, root);
  ASSERT_TRUE(eventually([&] { return statuses().size() == 4; }));
  const std::string marker3 = touch("marker3.ogg");
  ASSERT_TRUE(eventually([&] { return tasks.count(marker3) == 1; }));
  EXPECT_EQ(tasks.count(kept), 1u);  // taken once, when it was written
  EXPECT_EQ(errors().size(), 3u);
}

namespace {

// Points the link at `target` as `ln -sfn` does: a new link under a temporary name, renamed
// over the old one.
void retarget(const fs::path& link, const fs::path& target) {
  const fs::path tmp = link.string() + ".tmp";
  fs::create_symlink(target, tmp);
  fs::rename(tmp, link);
}

// Puts a new, empty folder where the link is in one step (the two exchanged, the link then
// removed): the path leads to a folder throughout, as it does while `retarget` runs.
void replace_with_folder(const fs::path& link) {
  const fs::path tmp = link.string() + ".new";
  fs::create_directory(tmp);
  ASSERT_EQ(::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  fs::remove(tmp);
}

}  // namespace

TEST_F(InotifyWatch, AWatchedLinkFollowsWhereItLeads) {
  const fs::path home = getenv("HOME");
  const fs::path a = home / "SyncA", b = home / "SyncB", missing = home / "SyncGone";
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path link = home / "Linked";
  fs::create_symlink(a, link);
  const std::string l = link.string();
  configure(true, l);
  ASSERT_TRUE(watch::restart_watcher());
  auto errors = [&] { return svc.events.named("watch-error"); };
  auto write_in = [](const fs::path& dir, const std::string& name) {
    std::ofstream(dir / name, std::ios::binary) << "data";
  };

  write_in(a, "first.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/first.mp3") == 1; }));

  // Retargeted: the new target is watched at once, with what arrived in it since the run
  // started; the old target is no longer heard.
  write_in(b, "early.mp3");
  retarget(link, b);
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(to_compact(statuses()[1]), R"({"folder":")" + l + R"(","running":true})");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/early.mp3") == 1; }));
  write_in(b, "second.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/second.mp3") == 1; }));
  write_in(a, "left-behind.mp3");
  write_in(b, "marker1.ogg");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/marker1.ogg") == 1; }));
  EXPECT_EQ(tasks.count(l + "/left-behind.mp3"), 0u);

  // Replaced by a real folder in one step. (Removed first, the link would leave the path
  // leading nowhere for a moment: a going-away of its own, told when the loop sees it.)
  replace_with_folder(link);
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  write_in(link, "third.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/third.mp3") == 1; }));

  // A link that leads nowhere: said once; the path is watched again once it leads to a
  // folder.
  fs::remove_all(link);
  fs::create_symlink(missing, link);
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  EXPECT_EQ(to_compact(errors()[0]),
            R"({"error":"watch folder is not a directory: )" + l + R"(","phase":"watch"})");
  EXPECT_EQ(watch::restart_watcher().error(), "watch folder is not a directory: " + l);
  fs::create_directories(missing);
  ASSERT_TRUE(eventually([&] { return statuses().size() == 4; }));
  write_in(missing, "fourth.mp3");
  ASSERT_TRUE(eventually([&] { return tasks.count(l + "/fourth.mp3") == 1; }));
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(tasks.count(l + "/first.mp3"), 1u);
}
