// The `WatchedFolder` fixture: the real pipeline behind a watcher the test drives, through
// the real queue, with the stand-in.
#include <atomic>
#include <future>

#include "watch_fixture.h"
#include "watch_pipeline_fixture.h"

using namespace tallow;
using namespace tallow::watch;
using integrationstest::eventually;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using watchtest::Pipeline;
using watchtest::wait_past_last_change;

// The real pipeline behind a watcher the test drives, with the stand-in.
class WatchedFolder : public Pipeline {
 protected:
  // Runs `on_pause` at each pause of the settle timer, before the reading that follows it.
  class ScriptedSleeper : public Sleeper {
   public:
    bool sleep(milliseconds d) override {
      std::function<void(int)> fn;
      int n = 0;
      {
        std::lock_guard<std::mutex> lk(m);
        if (d != milliseconds(kSettlePauseMs)) return true;
        n = ++pauses;
        fn = on_pause;
      }
      if (fn) fn(n);
      return true;
    }
    void script(std::function<void(int)> fn) {
      std::lock_guard<std::mutex> lk(m);
      pauses = 0;
      on_pause = std::move(fn);
    }
    std::mutex m;
    int pauses = 0;
    std::function<void(int)> on_pause;
  };

  void SetUp() override {
    Pipeline::SetUp();
    watch::stop_watcher_for_tests();
    services().sleeper = &sleeper;
    set_file_watcher_factory(watchers.factory());
    configure([&](Settings& s) {
      s.watch.enabled = true;
      s.watch.folder = folder.string();
    });
    ASSERT_TRUE(watch::restart_watcher());
  }
  void TearDown() override {
    watch::set_comparison_hook(nullptr);
    watch::stop_watcher_for_tests();
    set_file_watcher_factory(nullptr);
    Pipeline::TearDown();
  }
  size_t count(const std::string& name, const std::string& phase) {
    size_t n = 0;
    for (auto& e : svc.events.named(name)) n += e.value("phase", "") == phase;
    return n;
  }
  // Sends a file through the watch and waits for its end: every earlier event is handled.
  void settle_watch() {
    const std::string marker = media("zz-marker-" + std::to_string(++markers) + ".wav");
    ASSERT_TRUE(watchers.emit(EventKind::Modify, {marker}));
    ASSERT_TRUE(eventually([&] { return ends_of(marker).done == 1; }));
  }
  void append(const std::string& path, size_t bytes, char c) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(bytes, c);
  }
  // Announcements of a file of this name.
  size_t announced_as(const std::string& name) {
    size_t n = 0;
    for (auto& r : standin.requests_to("/api/v1/uploads/init"))
      n += Json::parse(r.body)["filename"] == name;
    return n;
  }
  // Signs out as the user does, and holds the sign-out once it has cancelled the requests
  // in flight until `decided` holds: what their callers made of the cancel is decided
  // before the sign-out goes on to forget the tokens.
  void sign_out_decided_by(const std::function<bool()>& decided) {
    rt::Oneshot<bool> ready;
    // A request of the test's own, registered after those in flight, so that the cancel
    // reaches it last.
    auto last = rt::spawn([ready, decided] {
      std::stop_callback at_cancel(rt::current_stop_token(),
                                   [decided] { (void)eventually(decided); });
      ready.send(true);
      (void)rt::sleep_for(std::chrono::hours(1));
    });
    ASSERT_TRUE(ready.recv());
    cloud::register_in_flight(cloud::InFlightHandle(last));
    ASSERT_TRUE(cloud::end_session().ok());
  }

  ScriptedSleeper sleeper;
  watchtest::FakeWatchers watchers;
  int markers = 0;
};

TEST_F(WatchedFolder, AFileThatChangedAfterItsDeliveringRunIsTakenAgainOnceUnchangedNever) {
  const std::string path = media("Growing.wav", 1000);
  standin.hold("GET", "/api/v1/jobs/job_000001/result");
  ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
  ASSERT_TRUE(standin.wait_held(1, 20000));
  // Written on while its first copy is transcribed: its events come while the path is
  // taken, and the last one may come before the run ends.
  append(path, 500, 'g');
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  standin.release_all();
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 2; }));
  EXPECT_EQ(upload("job_000001"), std::make_pair(std::string(1000, 'm'), true));
  EXPECT_EQ(upload("job_000002"),
            std::make_pair(std::string(1000, 'm') + std::string(500, 'g'), true));

  // Unchanged since its delivery, an event about it takes nothing.
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  settle_watch();
  EXPECT_EQ(announced(), 3u);  // the two copies and the marker
  EXPECT_TRUE(svc.events.named("watch-error").empty());
}

TEST_F(WatchedFolder, AfterADidNotSettleTheNextRunWaitsForALongerQuiet) {
  const std::string path = media("Recording.wav", 0);
  ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
  ASSERT_TRUE(eventually([&] { return svc.events.named("watch-error").size() == 1; }));
  EXPECT_EQ(to_compact(svc.events.named("watch-error")[0]),
            to_compact(Json{{"error", kNotSettled}, {"path", path}}));

  // Written again, in pieces with a second of quiet between them (three equal readings),
  // the last one before the tenth reading.
  sleeper.script([&](int pause) {
    if (pause == 4 || pause == 7 || pause == 10) append(path, 100, 'r');
  });
  append(path, 100, 'r');
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 1; }));
  EXPECT_EQ(upload("job_000001"), std::make_pair(std::string(400, 'r'), true));
  EXPECT_EQ(announced(), 1u);
  EXPECT_EQ(svc.events.named("watch-error").size(), 1u);
}

// A file that could not be sent because nobody was signed in waits for the next sign-in,
// without a "watch-error": the files settling when the user signed out, and one whose
// upload the sign-out cancelled.
TEST_F(WatchedFolder, FilesThatFoundNobodySignedInAreTakenAtTheNextSignIn) {
  follow_session_in_tray(nullptr);  // the hooks the start-up installs
  struct Unhook {
    ~Unhook() { cloud::set_session_hooks({}); }
  } unhook;
  auto sign_in = [&] {
    auto r = cloud::sign_in(standin.options().demo_email, standin.options().demo_password);
    ASSERT_TRUE(r.ok()) << r.error().text();
  };

  // Written while signed in, and the user signs out before they settle.
  sleeper.script([&](int pause) {
    if (pause == 1) (void)cloud::end_session();
  });
  std::vector<std::string> paths;
  for (const char* name : {"one.wav", "two.wav", "three.wav"}) {
    paths.push_back(media(name, 1000));
    ASSERT_TRUE(watchers.emit(EventKind::Create, {paths.back()}));
  }
  ASSERT_TRUE(eventually([&] { return files_held_for_sign_in() == 3; }));
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  EXPECT_EQ(announced(), 0u);
  sleeper.script(nullptr);
  sign_in();
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 3; }));
  EXPECT_EQ(announced(), 3u);
  EXPECT_EQ(files_held_for_sign_in(), 0u);

  // The sign-out cancels an upload in its first moment (held by the service): nothing is
  // committed, and it goes, once, at the next sign-in. Its run decides what the cancel
  // means before the sign-out forgets the tokens.
  const std::string cut = media("cut.wav", 1000);
  standin.hold("PUT", "/storage/media/job_000004");
  ASSERT_TRUE(watchers.emit(EventKind::Create, {cut}));
  ASSERT_TRUE(standin.wait_held(1, 20000));
  sign_out_decided_by(
      [&] { return files_held_for_sign_in() == 1 || !svc.events.named("watch-error").empty(); });
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  ASSERT_TRUE(eventually([&] { return files_held_for_sign_in() == 1; }));
  standin.release_all();
  EXPECT_FALSE(upload("job_000004").second);
  sign_in();
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 4; }));
  EXPECT_EQ(upload("job_000005"), std::make_pair(std::string(1000, 'm'), true));
  EXPECT_EQ(announced_as("cut.wav"), 2u);
  EXPECT_EQ(ends_of(cut).done, 1u);
  EXPECT_TRUE(svc.events.named("watch-error").empty());
}

// A delivered file rewritten in place at the same size with its time of last write put
// back (as `cp -p`, `rsync -t` or tar leave it) is sent again; a chmod of it is not.
TEST_F(WatchedFolder, ADeliveredFileRewrittenWithItsTimePutBackIsSentAgainAChmodIsNot) {
  const std::string path = media("Minutes.wav", 1000);
  ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 1; }));

  const auto written = fs::last_write_time(path);
  wait_past_last_change(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(1000, 'n');
  }
  fs::last_write_time(path, written);
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 2; }));
  EXPECT_EQ(upload("job_000002"), std::make_pair(std::string(1000, 'n'), true));

  // Its mode changed, its bytes the same: not sent again.
  wait_past_last_change(path);
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::remove);
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  settle_watch();
  EXPECT_EQ(announced(), 3u);  // the two copies and the marker
  EXPECT_TRUE(svc.events.named("watch-error").empty());
}

// A file of the size last delivered from its path is sent, and charged, again only when it
// holds other bytes, whatever its times say and however the watcher first saw the change:
// touched, copied over with its time kept (`cp -p`), or seen half-way through such a copy.
TEST_F(WatchedFolder, AFileOfTheDeliveredSizeIsSentAgainOnlyWithOtherBytes) {
  struct Case {
    const char* what;
    char bytes;     // what the file holds after the change ('m': what was delivered)
    bool touch;     // only its times change
    bool half_way;  // the watcher sees the copy at half the size, before it ends
  };
  const Case cases[] = {
      {"touch", 'm', true, false},
      {"cp -p, the same bytes", 'm', false, false},
      {"cp -p, other bytes", 'n', false, false},
      {"cp -p seen half-way, the same bytes", 'm', false, true},
      {"cp -p seen half-way, other bytes", 'n', false, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Delivered-" + std::to_string(++row) + ".wav";
    const std::string path = media(name, 1000);
    ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
    ASSERT_TRUE(
        eventually([&] { return ends_of(path).done == 1 && unfinished_watched_files() == 0; }));

    const auto written = fs::last_write_time(path);
    wait_past_last_change(path);
    if (c.touch) {
      fs::last_write_time(path, fs::file_time_type::clock::now());
    } else {
      // As `cp -p` copies over it: emptied, written again, its time of last write put back.
      const std::string bytes(1000, c.bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, 500);
      auto rest = [path, bytes, written] {
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(500);
        fs::last_write_time(path, written);
      };
      if (c.half_way)
        sleeper.script([rest](int pause) {
          if (pause == 1) rest();
        });
      else
        rest();
    }
    ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
    settle_watch();
    ASSERT_TRUE(eventually([&] { return unfinished_watched_files() == 0; }));
    sleeper.script(nullptr);

    const bool other = c.bytes != 'm';
    EXPECT_EQ(announced_as(name), other ? 2u : 1u);
    EXPECT_EQ(ends_of(path).done, other ? 2u : 1u);
    if (other) {
      std::string job;
      for (auto& e : svc.events.named("watch-progress"))
        if (e["phase"] == "done" && e["filename"] == name) job = e["job_id"];
      EXPECT_EQ(upload(job), std::make_pair(std::string(1000, 'n'), true));
    }
  }
  EXPECT_TRUE(svc.events.named("watch-error").empty());
}

// Reading a delivered file to compare its bytes (a touch of a large recording) holds no
// other file: while a comparison is held before its read, a new file is taken and
// delivered, and the touched file is still not sent again once its comparison ends.
TEST_F(WatchedFolder, AComparisonOfADeliveredFileHoldsNoOtherFile) {
  const std::string path = media("Long recording.wav", 1000);
  ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
  ASSERT_TRUE(
      eventually([&] { return ends_of(path).done == 1 && unfinished_watched_files() == 0; }));

  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();
  std::atomic<int> held{0};
  watch::set_comparison_hook([&held, let_go](const std::string&) {
    ++held;
    let_go.wait();
  });
  struct Release {  // the comparison's worker is let go however the test ends
    std::promise<void>& go;
    ~Release() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{go};

  wait_past_last_change(path);
  fs::last_write_time(path, fs::file_time_type::clock::now());
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {path}));
  ASSERT_TRUE(eventually([&] { return held.load() == 1; }));

  const std::string next = media("Next meeting.wav", 800);
  ASSERT_TRUE(watchers.emit(EventKind::Create, {next}));
  ASSERT_TRUE(eventually([&] { return ends_of(next).done == 1; }));
  EXPECT_EQ(comparing_watched_files(), 1u) << "the comparison is still held";

  go.set_value();
  ASSERT_TRUE(eventually([&] { return comparing_watched_files() == 0; }));
  settle_watch();
  EXPECT_EQ(announced_as("Long recording.wav"), 1u);
  EXPECT_EQ(ends_of(path).done, 1u);
  EXPECT_TRUE(svc.events.named("watch-error").empty());
}

// Committed jobs wait for their transcripts together, not four at a time behind the
// workers that sent them: 40 files whose jobs take ten scripted seconds are all long-polled
// at once, and all are done when ten scripted seconds have passed, each polled once.
TEST_F(WatchedFolder, CommittedJobsWaitTogetherAndHoldNoWorker) {
  constexpr int kFiles = 40;
  auto scripted_ms = std::make_shared<std::atomic<int64_t>>(0);
  const auto start = std::chrono::steady_clock::now();
  knobs([&](standin::MediaState& m) {
    m.done_after_ms = 10000;
    m.clock = [scripted_ms, start] { return start + milliseconds(scripted_ms->load()); };
  });
  auto job = [](int n) {
    char id[32];
    std::snprintf(id, sizeof id, "job_%06d", n);
    return std::string(id);
  };
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(watchers.emit(EventKind::Create, {media("take-" + std::to_string(i) + ".wav")}));

  // Every job committed and its first long poll held by the service, none finished.
  ASSERT_TRUE(eventually([&] {
    for (int n = 1; n <= kFiles; ++n)
      if (polls_of(job(n)) != 1) return false;
    return true;
  }));
  EXPECT_EQ(waiting_watched_jobs(), static_cast<size_t>(kFiles));
  EXPECT_EQ(count("watch-progress", "done"), 0u);

  // One job time passes.
  *scripted_ms += 10000;
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == kFiles; }));
  for (int n = 1; n <= kFiles; ++n) {
    EXPECT_EQ(polls_of(job(n)), 1u) << n;
    EXPECT_EQ(standin.requests_to("/api/v1/jobs/" + job(n) + "/result").size(), 1u) << n;
  }
  EXPECT_EQ(announced(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  ASSERT_TRUE(eventually([&] { return unfinished_watched_files() == 0; }));
}

// A recording written on for longer than the settle check's 60 readings ends in one
// outcome: delivered whole, with no "did not settle" before.
TEST_F(WatchedFolder, AFileStillBeingWrittenEndsInOneOutcome) {
  const std::string path = media("Dictation.wav", 1000);
  sleeper.script([&](int pause) {
    if (pause <= 70) append(path, 10, 'g');
  });
  ASSERT_TRUE(watchers.emit(EventKind::Create, {path}));
  ASSERT_TRUE(eventually([&] { return count("watch-progress", "done") == 1; }));
  EXPECT_EQ(upload("job_000001"),
            std::make_pair(std::string(1000, 'm') + std::string(700, 'g'), true));
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  EXPECT_EQ(announced(), 1u);
}

class WatchedPipeline : public watchtest::WatchTest {};

TEST_F(WatchedPipeline, AFileThatDidNotSettleIsTakenAgainOnItsNextChange) {
  set_file_task_starter(nullptr);  // the real pipeline
  configure(true, root.string());
  ASSERT_TRUE(watch::restart_watcher());
  const std::string empty = touch("empty.mp3", "");
  ASSERT_TRUE(watchers.emit(EventKind::Create, {empty}));
  ASSERT_TRUE(eventually([&] { return svc.events.named("watch-error").size() == 1; }));
  EXPECT_EQ(to_compact(svc.events.named("watch-error")[0]),
            R"({"error":"file did not settle within 30s","path":")" + empty + R"("})");
  // An event while it is as it was takes nothing (the task log sees what is taken); a
  // change takes it again.
  tasks.install();
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {empty}));
  settle_loop();
  EXPECT_EQ(tasks.count(empty), 0u);
  set_file_task_starter(nullptr);
  fs::last_write_time(empty, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(watchers.emit(EventKind::Modify, {empty}));
  ASSERT_TRUE(eventually([&] { return svc.events.named("watch-error").size() == 2; }));
}
