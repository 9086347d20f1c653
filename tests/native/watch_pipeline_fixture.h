// The watched folder's pipeline with the stand-in: the `Pipeline` fixture (a signed-in
// account, a watched folder, the stand-in's media knobs) and what its tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <thread>

#include "cloud/inflight.h"
#include "cloud/session_hooks.h"
#include "cloud/signin.h"
#include "core/runtime.h"
#include "golden_files.h"
#include "integrations_fixture.h"
#include "shell/tray_menu.h"
#include "watch/pipeline.h"
#include "watch/queue.h"
#include "watch/watcher.h"

namespace watchtest {

using namespace tallow;
using namespace tallow::watch;
using integrationstest::eventually;
using integrationstest::IntegrationsTest;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Waits until the clock the file system stamps changes with has moved past the last change
// of `path`, so that any later change of it carries a later change time.
inline void wait_past_last_change(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(eventually([&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
  }));
}

class Pipeline : public IntegrationsTest {
 protected:
  void SetUp() override {
    IntegrationsTest::SetUp();
    sign_in_demo();
    knobs([](standin::MediaState& m) { m.done_after_ms = 0; });
    folder = fs::path(getenv("HOME")) / "Watched";
    vault = fs::path(getenv("HOME")) / "Vault";
    fs::create_directories(folder);
  }
  void knobs(const std::function<void(standin::MediaState&)>& f) {
    auto& m = standin::media_state(standin);
    std::lock_guard<std::mutex> lk(m.m);
    f(m);
  }
  std::string media(const std::string& name, size_t bytes = 1000) {
    fs::path p = folder / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'm');
    return p.string();
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& e : svc.events.named("watch-progress")) out.push_back(to_compact(e));
    return out;
  }
  // The stored bytes of a job's upload, and whether it was committed.
  std::pair<std::string, bool> upload(const std::string& job) {
    auto& m = standin::media_state(standin);
    std::lock_guard<std::mutex> lk(m.m);
    const auto& up = m.uploads.at(job);
    return {golden::read_path(up.stored), up.committed};
  }
  size_t announced() { return standin.requests_to("/api/v1/uploads/init").size(); }
  // The long polls of a job ("job_000001").
  size_t polls_of(const std::string& job) {
    size_t n = 0;
    for (auto& r : standin.requests_to("/api/v1/jobs/" + job))
      n += r.target == "/api/v1/jobs/" + job + "?wait=30";
    return n;
  }

  // How many runs of `path` ended so far: "done" events of its name, "watch-error" events
  // of its path.
  struct Ends {
    size_t done = 0, failed = 0;
  };
  Ends ends_of(const std::string& path) {
    Ends e;
    const std::string name = announced_filename(path);
    for (auto& p : svc.events.named("watch-progress"))
      e.done += p["phase"] == "done" && p["filename"] == name;
    for (auto& p : svc.events.named("watch-error")) e.failed += p["path"] == path;
    return e;
  }
  // Hands `path` to the settle timer and the pool as the watcher hands on a file it takes
  // (no watcher runs here, so the end of the run releases nothing); answers the runs of it
  // that ended before.
  Ends take(const std::string& path) {
    const Ends before = ends_of(path);
    take_watched_file(path, 0);
    return before;
  }
  // Waits for the end of the run taken after `before`: success, or its "watch-error" text.
  Status ended(const std::string& path, Ends before) {
    Ends now;
    if (!eventually([&] {
          now = ends_of(path);
          return now.done > before.done || now.failed > before.failed;
        }))
      return err("the run did not end");
    if (now.failed == before.failed) return {};
    std::string error;
    for (auto& p : svc.events.named("watch-error"))
      if (p["path"] == path) error = p["error"];
    return err(error);
  }
  // One run of `path` from its settle check to its end.
  Status run_file(const std::string& path) { return ended(path, take(path)); }
  std::vector<milliseconds> pauses_of(milliseconds d) {
    std::vector<milliseconds> out;
    for (auto p : pauses())
      if (p == d) out.push_back(p);
    return out;
  }

  fs::path folder, vault;
};

}  // namespace watchtest
