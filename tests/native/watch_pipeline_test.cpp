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
#include "watch_fixture.h"

using namespace tallow;
using namespace tallow::watch;
using integrationstest::eventually;
using integrationstest::IntegrationsTest;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

// Feeds sizes of one file (nullopt: a failed reading; none left: failed readings) to a
// settle check until it ends; `taken`: how many readings it asked for.
Result<FileIdentity> settle_readings(std::vector<std::optional<uint64_t>> readings,
                                     int* taken = nullptr, bool longer_quiet = false) {
  std::deque<std::optional<uint64_t>> left(readings.begin(), readings.end());
  SettleCheck check(longer_quiet);
  for (int n = 1; n <= 10000; ++n) {
    std::optional<FileIdentity> reading;
    if (!left.empty()) {
      if (left.front()) {
        reading.emplace();
        reading->size = *left.front();
      }
      left.pop_front();
    }
    const SettleCheck::Step step = check.feed(reading);
    if (taken) *taken = n;
    if (step == SettleCheck::Step::Settled) return *check.last();
    if (step == SettleCheck::Step::NotSettled) return err(kNotSettled);
  }
  return err("the check never ended");
}

// Waits until the clock the file system stamps changes with has moved past the last change
// of `path`, so that any later change of it carries a later change time.
void wait_past_last_change(const std::string& path) {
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

}  // namespace

TEST(WatchSettle, ThreeEqualNonZeroReadingsInARow) {
  using R = std::vector<std::optional<uint64_t>>;
  struct Case {
    R readings;
    std::optional<uint64_t> settled;  // nullopt: did not settle
    int taken;
  };
  const std::vector<Case> cases = {
      {R{1000, 2000, 2000, 2000}, 2000, 4},
      // A failed reading between equal sizes neither counts nor resets.
      {R{5, std::nullopt, 5, 5}, 5, 4},
      {R{7, 7, 8, 8, 8}, 8, 5},
      {R{0, 0, 9, 9, 9}, 9, 5},
      // Zero never settles, nor does a file that cannot be read: 60 readings.
      {R(70, uint64_t{0}), std::nullopt, 60},
      {R{}, std::nullopt, 60},
  };
  for (const Case& c : cases) {
    int n = 0;
    auto r = settle_readings(c.readings, &n);
    if (c.settled)
      EXPECT_EQ(r.value().size, *c.settled) << n;
    else
      EXPECT_EQ(r.error(), "file did not settle within 30s");
    EXPECT_EQ(n, c.taken);
  }

  // Another file put at the path at the same size starts the quiet again.
  SettleCheck check;
  FileIdentity a{.dev = 1, .ino = 10, .size = 100}, b{.dev = 1, .ino = 11, .size = 100};
  EXPECT_EQ(check.feed(a), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(a), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Settled);
  EXPECT_EQ(check.last()->ino, 11u);
}

TEST(WatchSettle, ALongerQuietWaitsWhileTheFileKeepsChanging) {
  using R = std::vector<std::optional<uint64_t>>;
  // A recording that grows by one piece every third reading (a second of quiet between
  // its writes) for 100 readings, then stops.
  R growing;
  for (int i = 0; i < 100; ++i) growing.push_back(uint64_t(1000 + 100 * (i / 3)));
  const uint64_t whole = *growing.back();
  for (int i = 0; i < 20; ++i) growing.push_back(whole);
  int n = 0;
  // The usual quiet settles on the first second of quiet, a third of a piece in.
  EXPECT_EQ(settle_readings(growing, &n).value().size, 1000u);
  EXPECT_EQ(n, 3);
  // The longer one waits for eleven equal readings, past 60 readings while it grows.
  EXPECT_EQ(settle_readings(growing, &n, true).value().size, whole);
  EXPECT_EQ(n, 99 + 11);
  R ten_equal(10, uint64_t{5});
  ten_equal.push_back(6);
  EXPECT_EQ(settle_readings(ten_equal, &n, true).error(), "file did not settle within 30s");
  // Without a change it still ends after 60 readings: an empty file, or one gone.
  EXPECT_EQ(settle_readings(R(70, uint64_t{0}), &n, true).error(),
            "file did not settle within 30s");
  EXPECT_EQ(n, 60);
  EXPECT_EQ(settle_readings(R{}, &n, true).error(), "file did not settle within 30s");
  EXPECT_EQ(n, 60);
}

// Written on without a second of quiet past the first 60 readings, a file is still being
// written: the check goes on with the longer quiet and settles on the whole file, rather
// than ending with "did not settle" and taking the file again at its next change.
TEST(WatchSettle, AFileStillGrowingAfterSixtyReadingsIsWaitedForWhole) {
  using R = std::vector<std::optional<uint64_t>>;
  R growing;
  for (int i = 0; i < 100; ++i) growing.push_back(uint64_t(1000 + 100 * i));
  const uint64_t whole = *growing.back();
  for (int i = 0; i < 20; ++i) growing.push_back(whole);
  int n = 0;
  EXPECT_EQ(settle_readings(growing, &n).value().size, whole);
  EXPECT_EQ(n, 100 + 10);
  // Changed once, then gone: it ends 60 readings after its last change.
  EXPECT_EQ(settle_readings(R{5, 6}, &n).error(), kNotSettled);
  EXPECT_EQ(n, 2 + 60);
  // Unchanged (empty, or never readable): 60 readings, as before.
  EXPECT_EQ(settle_readings(R(70, uint64_t{0}), &n).error(), kNotSettled);
  EXPECT_EQ(n, 60);
}

TEST(WatchPipelineNames, AnnouncedNameAndContentType) {
  EXPECT_EQ(announced_filename("/w/Talk.MP3"), "Talk.MP3");
  // A name that is not valid UTF-8 is announced as the user reads it, never "upload.bin".
  EXPECT_EQ(announced_filename("/w/caf\xFF.mp3"), "caf\xEF\xBF\xBD.mp3");
  EXPECT_EQ(announced_filename("/w/\xFF\xFE.wav"), "\xEF\xBF\xBD\xEF\xBF\xBD.wav");
  EXPECT_EQ(content_type_for_watched("/w/caf\xFF.mp3"), "audio/mpeg");
  EXPECT_EQ(announced_filename("/w/.."), "upload.bin");
}

TEST(WatchPipelinePayload, JobDocumentFirstThenResult) {
  struct Case {
    const char* job;
    const char* result;
    std::optional<double> duration;
    std::optional<std::string> language;
  };
  std::vector<Case> cases = {
      {R"({"duration_seconds":"12"})", R"({"duration_seconds":30})", 30.0, std::nullopt},
      {R"({"duration_seconds":12.5})", R"({"duration_seconds":30})", 12.5, std::nullopt},
      {R"({"language":"de"})", R"({"language":"en"})", std::nullopt, "de"},
      {R"({"language":5})", R"({"language":"en"})", std::nullopt, "en"},
      {R"({})", R"({})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = watched_payload("j", "f.mp3", Json::parse(c.job), Json::parse(c.result));
    EXPECT_EQ(p.duration_seconds, c.duration) << c.job;
    EXPECT_EQ(p.language, c.language) << c.job;
    EXPECT_EQ(p.source, "watch");
    EXPECT_EQ(p.job_id, "j");
    EXPECT_EQ(p.filename, "f.mp3");
  }
  auto p =
      watched_payload("j", "f", Json::object(),
                      Json::parse(R"({"transcript":{"segments":[{"text":"a"},{"text":"b"}]}})"));
  EXPECT_EQ(p.transcript_text, "a b");
  EXPECT_EQ(p.segments.size(), 2u);
}

TEST_F(Pipeline, AWatchedFileGoesAllTheWay) {
  configure([&](Settings& s) {
    s.watch.library_folder_id = "folder-1";
    s.watch.delete_after = true;
    s.webhook.enabled = true;
    s.webhook.url = hook_url("watch");
    s.obsidian.enabled = true;
    s.obsidian.vault_path = vault.string();
  });
  const std::string path = media("Talk.MP3", 1000);
  Status s = run_file(path);
  ASSERT_TRUE(s) << s.error();

  auto events = progress();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"filename":"Talk.MP3","phase":"init"})");
  EXPECT_EQ(events[1], R"({"filename":"Talk.MP3","job_id":"job_000001","phase":"uploading"})");
  EXPECT_EQ(events[2], R"({"filename":"Talk.MP3","job_id":"job_000001","phase":"transcribing"})");
  Json done = svc.events.named("watch-progress")[3];
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["job_id"], "job_000001");
  EXPECT_EQ(done["report"]["webhook_attempted"], true);
  ASSERT_TRUE(done["report"]["obsidian_path"].is_string());
  EXPECT_TRUE(fs::exists(done["report"]["obsidian_path"].get<std::string>()));
  EXPECT_TRUE(svc.events.named("watch-error").empty());

  {
    auto& m = standin::media_state(standin);
    std::lock_guard<std::mutex> lk(m.m);
    const auto& up = m.uploads.at("job_000001");
    EXPECT_EQ(up.filename, "Talk.MP3");
    EXPECT_EQ(up.content_type, "audio/mpeg");
    EXPECT_EQ(up.size_bytes, 1000u);
    EXPECT_EQ(up.received, 1000u);
    EXPECT_TRUE(up.committed);
  }
  auto init = standin.requests_to("/api/v1/uploads/init");
  ASSERT_EQ(init.size(), 1u);
  Json announced = Json::parse(init[0].body);
  EXPECT_EQ(announced["diarize"], true);
  EXPECT_EQ(announced["word_timestamps"], false);

  auto polls = standin.requests_to("/api/v1/jobs/job_000001");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/api/v1/jobs/job_000001?wait=30");
  EXPECT_EQ(polls.back().target, "/api/v1/jobs/job_000001/result?format=json");

  {
    auto& st = standin::integrations_state(standin);
    std::lock_guard<std::mutex> lk(st.m);
    ASSERT_EQ(st.folder_items["folder-1"].size(), 1u);
    EXPECT_EQ(st.folder_items["folder-1"][0].dump(),
              R"({"job_id":"job_000001","title":"Talk.MP3","type":"transcript"})");
  }
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(eventually([&] { return deliveries("watch").size() == 1; }));
  Json body = Json::parse(deliveries("watch")[0].body);
  EXPECT_EQ(body["source"], "watch");
  EXPECT_EQ(body["job_id"], "job_000001");
  EXPECT_EQ(body["language"], "en");
  EXPECT_TRUE(body["duration_seconds"].is_number());
  EXPECT_EQ(pauses_of(milliseconds(500)).size(), 3u);
}

TEST_F(Pipeline, FailuresEndTheRunWithAWatchErrorAndKeepTheFile) {
  configure([](Settings& s) { s.watch.delete_after = true; });
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"job id not a text",
       [&] {
         standin.script("POST", "/api/v1/uploads/init",
                        cloudtest::answer(200, R"({"job_id":5,"upload_url":"u","object_key":"k"})",
                                          "application/json", 1));
       },
       "init: missing job_id"},
      {"no upload url",
       [&] {
         standin.script(
             "POST", "/api/v1/uploads/init",
             cloudtest::answer(200, R"({"job_id":"j","object_key":"k"})", "application/json", 1));
       },
       "init: missing upload_url"},
      {"announcement refused",
       [&] {
         standin.script("POST", "/api/v1/uploads/init",
                        cloudtest::answer(402, "{}", "application/json", 1));
       },
       "payment required"},
      {"upload refused",
       [&] {
         knobs([](standin::MediaState& m) {
           m.put_fail_status = 500;
           m.put_fail_body = "disk full";
         });
       },
       "upload PUT failed: server 500: disk full"},
      {"failed job without an error",
       [&] { knobs([](standin::MediaState& m) { m.fail_next_job = nullptr; }); },
       "transcription failed: unknown"},
      {"failed job",
       [&] { knobs([](standin::MediaState& m) { m.fail_next_job = "unreadable audio"; }); },
       "transcription failed: unreadable audio"},
  };
  for (const Case& c : cases) {
    knobs([](standin::MediaState& m) {
      m.put_fail_status = 0;
      m.fail_next_job.reset();
    });
    svc.events.clear();
    c.arrange();
    const std::string path = media("clip.wav");
    EXPECT_FALSE(run_file(path)) << c.what;
    auto errors = svc.events.named("watch-error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(to_compact(errors[0]), to_compact(Json{{"error", c.error}, {"path", path}}))
        << c.what;
    for (auto& e : svc.events.named("watch-progress")) EXPECT_NE(e["phase"], "done") << c.what;
    EXPECT_TRUE(fs::exists(path)) << c.what;
  }
}

TEST_F(Pipeline, TheWaitEndsAfter120PollsOrAtACancel) {
  // A job that never ends: 120 long polls, then the end.
  knobs([](standin::MediaState& m) {
    m.done_after_ms = -1;
    m.max_hold_ms = 0;
  });
  const std::string path = media("long.mp3");
  EXPECT_EQ(run_file(path).error(), "timed out waiting for transcript");
  EXPECT_EQ(standin.requests_to("/api/v1/jobs/job_000001").size(), 120u);
  EXPECT_TRUE(pauses_of(milliseconds(3000)).empty());

  // Every poll fails: 120 polls with a 3-second pause after each.
  standin.script("GET", "/api/v1/jobs/job_000002", cloudtest::answer(500, "{}"));
  EXPECT_EQ(run_file(path).error(), "timed out waiting for transcript");
  EXPECT_EQ(standin.requests_to("/api/v1/jobs/job_000002").size(), 120u);
  EXPECT_EQ(pauses_of(milliseconds(3000)).size(), 120u);

  // A cancelled poll ends the wait at once.
  standin.hold("GET", "/api/v1/jobs/job_000003");
  const Ends before = take(path);
  ASSERT_TRUE(standin.wait_held(1, 20000));
  EXPECT_EQ(cloud::cancel_all_in_flight(), 1u);
  EXPECT_EQ(ended(path, before).error(), "cancelled");
  standin.release_all();
}

// The job is done: a result fetch that fails in passing (the service's 503, a proxy's page)
// is tried again after the poll's pause, and the file ends done, never "failed" for a job
// the service lists as done.
TEST_F(Pipeline, APassingFailureOfTheResultFetchIsRiddenOut) {
  standin.script("GET", "/api/v1/jobs/job_000001/result",
                 cloudtest::answer(503, "<html>busy</html>", "text/html", 1));
  const std::string path = media("clip.wav");
  Status run = run_file(path);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(standin.requests_to("/api/v1/jobs/job_000001/result").size(), 2u);
  EXPECT_EQ(pauses_of(milliseconds(3000)).size(), 1u);
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  EXPECT_EQ(svc.events.named("watch-progress").back()["phase"], "done");
}

// The service finished the job but answers its result with 409 ("job is not done"): not
// ready yet, which is one poll of the wait, after the pause of a failed poll; the file ends
// done, and no text of the service's is shown.
TEST_F(Pipeline, AResultNotReadyYetIsAPollOfTheWait) {
  standin.script("GET", "/api/v1/jobs/job_000001/result",
                 cloudtest::answer(409, R"({"detail":"busy"})", "application/json", 1));
  const std::string path = media("busy.wav");
  Status run = run_file(path);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(standin.requests_to("/api/v1/jobs/job_000001/result").size(), 2u);
  EXPECT_EQ(polls_of("job_000001"), 2u);
  EXPECT_EQ(pauses_of(milliseconds(3000)).size(), 1u);
  EXPECT_TRUE(svc.events.named("watch-error").empty());
  EXPECT_EQ(svc.events.named("watch-progress").back()["phase"], "done");
  EXPECT_EQ(announced(), 1u);

  // Never ready: the wait's 120 polls, then its end.
  standin::Scripted never = cloudtest::answer(409, R"({"detail":"busy"})", "application/json", 1);
  never.times = 0;
  standin.script("GET", "/api/v1/jobs/job_000002/result", never);
  EXPECT_EQ(run_file(path).error(), "timed out waiting for transcript");
  EXPECT_EQ(polls_of("job_000002"), 120u);
  EXPECT_EQ(pauses_of(milliseconds(3000)).size(), 1u + 120u);
}

TEST_F(Pipeline, SettingsAreReadAgainAfterTheIntegrations) {
  configure([&](Settings& s) {
    s.watch.delete_after = true;
    s.watch.library_folder_id = "f";
  });
  const std::string path = media("late.mp3");
  standin.hold("GET", "/api/v1/jobs/job_000001/result");
  const Ends before = take(path);
  ASSERT_TRUE(standin.wait_held(1, 20000));
  std::ofstream(*settings_path()) << "{\"watch\": 3}";
  reset_settings_cache_for_tests();
  standin.release_all();
  Status result = ended(path, before);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("json: ", 0), 0u) << result.error();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(standin.requests_to("/api/v1/library/").empty());
  for (auto& e : svc.events.named("watch-progress")) EXPECT_NE(e["phase"], "done");
}

TEST_F(Pipeline, AFailedFilingStillEndsDone) {
  configure([](Settings& s) { s.watch.library_folder_id = "broken"; });
  standin.script("POST", "/api/v1/library/folders/broken/items", cloudtest::answer(500, "{}"));
  const std::string path = media("filed.m4a");
  ASSERT_TRUE(run_file(path));
  EXPECT_EQ(standin.requests_to("/api/v1/library/folders/broken/items").size(), 1u);
  EXPECT_EQ(svc.events.named("watch-progress").back()["phase"], "done");
  EXPECT_TRUE(fs::exists(path));  // delete_after is off
}

TEST_F(Pipeline, WhatIsPutAtThePathAfterTheEventIsNeverRead) {
  configure([](Settings& s) { s.watch.delete_after = true; });
  const fs::path secret = fs::path(getenv("HOME")) / "private.txt";
  const std::string secret_bytes = "PRIVATE KEY " + std::string(988, 's');
  std::ofstream(secret, std::ios::binary) << secret_bytes;
  auto stored = [&](const std::string& job) {
    auto& m = standin::media_state(standin);
    std::lock_guard<std::mutex> lk(m.m);
    return golden::read_path(m.uploads.at(job).stored);
  };

  // A link put in place of the file after its event, before the file is opened: refused,
  // nothing announced.
  const std::string swapped = media("swapped.mp3");
  fs::remove(swapped);
  fs::create_symlink(secret, swapped);
  EXPECT_FALSE(run_file(swapped));
  auto errors = svc.events.named("watch-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(to_compact(errors[0]),
            to_compact(Json{{"error", "open: not a regular file"}, {"path", swapped}}));
  EXPECT_TRUE(standin.requests_to("/api/v1/uploads/init").empty());
  EXPECT_TRUE(svc.events.named("watch-progress").empty());

  // Swapped once the file is open (while it is being announced): the file as opened is
  // sent, whole, but not committed, as the file at its name is another one now; taken
  // again, the link there is refused, and it is not deleted.
  const std::string opened = media("opened.mp3", 1000);
  standin.hold("POST", "/api/v1/uploads/init");
  const Ends before = take(opened);
  ASSERT_TRUE(standin.wait_held(1, 20000));
  const fs::path link = folder / ".link-tmp";
  fs::create_symlink(secret, link);
  fs::rename(link, opened);
  standin.release_all();
  EXPECT_EQ(ended(opened, before).error(), "open: not a regular file");
  EXPECT_EQ(stored("job_000001"), std::string(1000, 'm'));
  EXPECT_TRUE(standin.requests_to("/api/v1/uploads/job_000001/commit").empty());
  EXPECT_EQ(standin.requests_to("/api/v1/uploads/init").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(opened));
  EXPECT_EQ(golden::read_path(secret), secret_bytes);
}

TEST_F(Pipeline, AFileChangedWhileItIsSentIsNotDeliveredAndIsTakenAgain) {
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("changed");
  });
  // The uploads of these jobs are held as they come; `while_sent` lets one go on once
  // `change` has run.
  auto hold_uploads = [&](std::initializer_list<const char*> jobs) {
    for (const char* job : jobs) standin.hold("PUT", std::string("/storage/media/") + job);
  };
  auto while_sent = [&](const std::string& job, const std::function<void()>& change) {
    const std::string put = "/storage/media/" + job;
    ASSERT_TRUE(eventually([&] { return standin.requests_to(put).size() == 1; })) << job;
    change();
    standin.release("PUT", put);
  };
  const std::string path = media("Rewritten.mp3", 1000);
  // Written long ago, so a rewrite now always shows in the time of the last write.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, long_ago);
  auto rewrite_in_place = [&](char c) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(1000, c);
  };

  // Rewritten in place while it is sent (the same size), then replaced by another file:
  // neither upload is committed, and the file at the path is sent again, once.
  hold_uploads({"job_000001", "job_000002"});
  const Ends before = take(path);
  while_sent("job_000001", [&] { rewrite_in_place('n'); });
  while_sent("job_000002", [&] {
    const fs::path other = folder / ".incoming";
    std::ofstream(other, std::ios::binary) << std::string(700, 'r');
    fs::rename(other, path);
  });
  Status result = ended(path, before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(upload("job_000001").second);
  EXPECT_FALSE(upload("job_000002").second);
  EXPECT_EQ(upload("job_000003"), std::make_pair(std::string(700, 'r'), true));
  auto done = svc.events.named("watch-progress");
  ASSERT_EQ(done.back()["phase"], "done");
  EXPECT_EQ(done.back()["job_id"], "job_000003");
  size_t dones = 0;
  for (auto& e : done) dones += e["phase"] == "done";
  EXPECT_EQ(dones, 1u);
  ASSERT_TRUE(eventually([&] { return deliveries("changed").size() == 1; }));
  EXPECT_EQ(Json::parse(deliveries("changed")[0].body)["job_id"], "job_000003");

  // Changed at every run: given up after three, and nothing delivered.
  svc.events.clear();
  fs::last_write_time(path, long_ago);
  hold_uploads({"job_000004", "job_000005", "job_000006"});
  const Ends again = take(path);
  for (const char* job : {"job_000004", "job_000005", "job_000006"})
    while_sent(job, [&] {
      rewrite_in_place(job[9]);
      fs::last_write_time(path, long_ago - std::chrono::minutes(job[9] - '0'));
    });
  EXPECT_EQ(ended(path, again).error(), kChangedWhileSent);
  auto errors = svc.events.named("watch-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(to_compact(errors[0]), to_compact(Json{{"error", kChangedWhileSent}, {"path", path}}));
  for (const char* job : {"job_000004", "job_000005", "job_000006"})
    EXPECT_FALSE(upload(job).second) << job;
  EXPECT_EQ(svc.events.named("watch-progress").size(), 6u);  // init and uploading, thrice
  EXPECT_EQ(deliveries("changed").size(), 1u);
}

TEST_F(Pipeline, AFileRewrittenWithItsTimePutBackIsNotDelivered) {
  // As `touch -r` or a copy tool that keeps times would leave it: the same size and the
  // same time of the last write, other bytes.
  const std::string path = media("Kept.mp3", 1000);
  wait_past_last_change(path);
  standin.hold("PUT", "/storage/media/job_000001");
  const Ends before = take(path);
  ASSERT_TRUE(eventually([&] { return standin.requests_to("/storage/media/job_000001").size(); }));
  const auto written = fs::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(1000, 'n');
  }
  fs::last_write_time(path, written);
  standin.release("PUT", "/storage/media/job_000001");
  Status result = ended(path, before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(upload("job_000001").second);
  EXPECT_EQ(upload("job_000002"), std::make_pair(std::string(1000, 'n'), true));
  EXPECT_EQ(svc.events.named("watch-progress").back()["job_id"], "job_000002");
}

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
      std::stop_callback at_cancel(rt::current_stop_token(), [decided] { (void)eventually(decided); });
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
  sign_out_decided_by([&] {
    return files_held_for_sign_in() == 1 || !svc.events.named("watch-error").empty();
  });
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
    ASSERT_TRUE(eventually([&] { return ends_of(path).done == 1 && unfinished_watched_files() == 0; }));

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
