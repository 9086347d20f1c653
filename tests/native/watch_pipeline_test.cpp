// The `Pipeline` fixture: a file handed to the settle timer and the pool as the watcher
// hands one on, through the stand-in to its end.
#include "watch_pipeline_fixture.h"

using namespace tallow;
using namespace tallow::watch;
using integrationstest::eventually;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using watchtest::Pipeline;
using watchtest::wait_past_last_change;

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
