// A file watcher the test drives by hand, and a record of the file tasks the event loop
// starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_watcher.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "watch/watcher.h"

namespace watchtest {

using tallow::testing::eventually;

// Watchers made through the factory; the test calls `emit` as the watcher's thread would.
struct FakeWatchers {
  // Shared by `made` and the watcher, so the record outlives the watcher: `count()` still includes
  // it and `alive` tells the two states apart.
  struct Entry {
    std::string folder;
    tallow::WatchCallback callback;
    bool alive = true;
  };
  class Watcher : public tallow::FileWatcher {
   public:
    Watcher(FakeWatchers* owner, std::shared_ptr<Entry> e) : owner_(owner), e_(std::move(e)) {}
    ~Watcher() override {
      // The destructor reaches back into the owner, so the `FakeWatchers` must outlive each
      // watcher its factory made.
      std::lock_guard<std::mutex> lk(owner_->m);
      e_->alive = false;
      e_->callback = nullptr;
    }

   private:
    FakeWatchers* owner_;
    std::shared_ptr<Entry> e_;
  };

  tallow::FileWatcherFactory factory() {
    return
        [this](const std::string& folder,
               tallow::WatchCallback cb) -> tallow::Result<std::unique_ptr<tallow::FileWatcher>> {
          std::lock_guard<std::mutex> lk(m);
          // A scripted failure returns before an entry is recorded, so `count()` counts only the
          // watchers that were made.
          if (fail) return tallow::err(*fail);
          auto e = std::make_shared<Entry>();
          e->folder = folder;
          e->callback = std::move(cb);
          made.push_back(e);
          return std::unique_ptr<tallow::FileWatcher>(new Watcher(this, e));
        };
  }

  // Delivers to the newest live watcher; false when none is alive.
  bool emit(tallow::EventKind kind, std::vector<std::string> paths,
            tallow::ItemKind item = tallow::ItemKind::File) {
    tallow::WatchCallback cb;
    {
      // The callback is copied under the lock but called after its release: `m` is not recursive,
      // so a callback that led to making or destroying a watcher on this thread would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lk(m);
      if (made.empty() || !made.back()->alive) return false;
      cb = made.back()->callback;
    }
    tallow::WatchEvent e;
    e.kind = kind;
    e.item = item;
    e.paths = std::move(paths);
    cb(std::move(e));
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m);
    return made.size();
  }
  size_t alive() {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    // Each flag adds 0 or 1: three entries with one watcher destroyed give 2.
    for (auto& e : made) n += e->alive;
    return n;
  }

  std::mutex m;
  std::vector<std::shared_ptr<Entry>> made;
  std::optional<std::string> fail;
};

// Records the file tasks instead of running the pipeline.
struct TaskLog {
  void install() {
    // The starter keeps a pointer to this log, so it must be replaced before the log is destroyed;
    // `TearDown` does that.
    tallow::watch::set_file_task_starter([this](const std::string& path, uint64_t run) {
      std::lock_guard<std::mutex> lk(m);
      taken.emplace_back(path, run);
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> out;
    // Kept in the order taken, with a path repeated for each time it was taken.
    for (auto& [p, r] : taken) out.push_back(p);
    return out;
  }
  size_t count(const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    for (auto& [p, r] : taken) n += p == path;
    return n;
  }
  // The run of the first take: a path taken in runs 3 and 7 gives 3, and one not taken gives 0.
  uint64_t run_of(const std::string& path) {
    std::lock_guard<std::mutex> lk(m);
    for (auto& [p, r] : taken)
      if (p == path) return r;
    return 0;
  }
  std::mutex m;
  std::vector<std::pair<std::string, uint64_t>> taken;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tallow::watch::stop_watcher_for_tests();
    tallow::set_file_watcher_factory(watchers.factory());
    tasks.install();
    root = std::filesystem::path(getenv("HOME")) / "Watched";
    std::filesystem::create_directories(root);
  }
  void TearDown() override {
    // Stopped while `watchers` and `tasks` still exist, since the factory and the starter hold
    // pointers to them; clearing both afterwards keeps later calls away from a destroyed fixture.
    tallow::watch::stop_watcher_for_tests();
    tallow::watch::set_file_task_starter(nullptr);
    tallow::watch::set_file_runner(nullptr);
    tallow::set_file_watcher_factory(nullptr);
  }

  // Stores the settings and makes no watcher itself; a test calls `restart_watcher` afterwards. A
  // failed assertion here returns from this helper only, not from the test.
  void configure(bool enabled, std::optional<std::string> folder) {
    auto r = tallow::modify_settings([&](tallow::Settings& s) {
      s.watch.enabled = enabled;
      s.watch.folder = folder;
    });
    ASSERT_TRUE(r) << r.error();
  }
  // A regular file in the watched folder (or at `rel` below it).
  std::string touch(const std::string& rel, const std::string& content = "data") {
    auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    // Opening with "wb" empties an existing file, so a second call with the same name replaces its
    // content, and empty content leaves a file of zero bytes.
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return p.string();
  }
  // Sends a sentinel file through the loop and waits for it: every event sent before it
  // has been handled.
  void settle_loop() {
    // The number makes each marker's name new, so the count of 1 cannot come from an earlier call.
    // The log must be the installed starter, or the wait fails; the marker also stays in
    // `tasks.paths()`.
    std::string marker = touch("zz-marker-" + std::to_string(++markers) + ".wav");
    ASSERT_TRUE(watchers.emit(tallow::EventKind::Modify, {marker}));
    ASSERT_TRUE(eventually([&] { return tasks.count(marker) == 1; }));
  }
  std::vector<tallow::Json> statuses() { return svc.events.named("watch-status"); }

  tallow::testing::ServicesScope svc;
  FakeWatchers watchers;
  TaskLog tasks;
  std::filesystem::path root;
  int markers = 0;
};

}  // namespace watchtest
