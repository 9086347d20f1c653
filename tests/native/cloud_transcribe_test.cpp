// The wait loop, file and URL transcription and the URL-job table against the stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "cloud/transcription.h"
#include "core/text_util.h"
#include "media_fixture.h"

namespace tallow::testing {
namespace {

using namespace std::chrono_literals;

class TranscribeTest : public MediaTest {
 protected:
  void set(const std::function<void(standin::MediaState&)>& f) {
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    f(st);
  }

  Result<Json> transcribe_small_file() {
    std::string path = make_media_file("memo.m4a", 1000);
    return call_command("transcribe_file_cloud", {{"filePath", path}});
  }

  // A fresh start for the next case of a table: no scripted answers, no logged requests or
  // pauses (and no events, with `events`).
  void start_case(bool events) {
    si.clear_scripts();
    si.clear_log();
    if (events) svc.events.clear();
    std::lock_guard<std::mutex> lk(svc.sleeper.m);
    svc.sleeper.pauses.clear();
  }

  std::vector<standin::LoggedRequest> polls() {
    std::vector<standin::LoggedRequest> out;
    for (const auto& r : si.requests_to("/api/v1/jobs/"))
      if (r.method == "GET" && r.path.find("/result") == std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(TranscribeTest, AJobFailedAtTheServiceNamesItsReason) {
  struct Case {
    nlohmann::json error;  // the job's `error` value
    const char* answer;
  } cases[] = {
      {"speech not found", "transcription failed: speech not found"},
      {nullptr, "transcription failed: unknown"},
      {42, "transcription failed: unknown"},
      {"", "transcription failed: "},
  };
  for (const auto& c : cases) {
    set([&](auto& st) { st.fail_next_job = c.error; });
    svc.events.clear();
    auto r = transcribe_small_file();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.answer);
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"init", "uploading", "committing", "transcribing"}));
  }
}

TEST_F(TranscribeTest, GivesUpAfter120UnfinishedPolls) {
  set([](auto& st) {
    st.done_after_ms = -1;  // never done
    st.max_hold_ms = 0;     // answer every poll at once
  });
  auto r = transcribe_small_file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timed out waiting for transcript");
  auto ps = polls();
  ASSERT_EQ(ps.size(), 120u);
  for (const auto& p : ps) EXPECT_EQ(p.target, "/api/v1/jobs/job_000001?wait=30");
  auto ph = phases();
  EXPECT_EQ(std::count(ph.begin(), ph.end(), "transcribing"), 120);
  EXPECT_TRUE(svc.sleeper.taken().empty()) << "an unfinished poll is followed at once";
}

TEST_F(TranscribeTest, AFailedPollPausesThreeSecondsAndGoesOn) {
  si.script("GET", "/api/v1/jobs/job_000001", once(500, "busy"));
  si.script("GET", "/api/v1/jobs/job_000001", once(503, R"({"detail":"later"})"));
  auto r = transcribe_small_file();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(svc.sleeper.taken(), (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"init", "uploading", "committing", "transcribing",
                                                "transcribing", "transcribing", "done"}));
}

TEST_F(TranscribeTest, OnlyExactDoneOrFailedEndTheWait) {
  si.script("GET", "/api/v1/jobs/job_000001", once(200, R"({"status":"DONE"})"));
  si.script("GET", "/api/v1/jobs/job_000001", once(200, R"({"status":42})"));
  si.script("GET", "/api/v1/jobs/job_000001", once(200, R"({"job_id":"job_000001"})"));
  si.script("GET", "/api/v1/jobs/job_000001", once(200, R"([])"));
  auto r = transcribe_small_file();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(polls().size(), 5u);
  EXPECT_TRUE(svc.sleeper.taken().empty());
}

TEST_F(TranscribeTest, TheAnsweredFileNameAndResult) {
  // The job's own non-empty name wins; the result is the service's document.
  set([](auto& st) { st.job_filename = "Board meeting.m4a"; });
  auto r = transcribe_small_file();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["filename"], "Board meeting.m4a");
  auto segs = (*r)["result"]["transcript"]["segments"];
  ASSERT_GE(segs.size(), 2u);
  EXPECT_NE(segs[0]["speaker"], segs[1]["speaker"]);
  EXPECT_EQ(si.requests_to("/api/v1/jobs/job_000001/result").at(0).target,
            "/api/v1/jobs/job_000001/result?format=json");

  // An empty or non-text name keeps the local one.
  for (nlohmann::json name : {nlohmann::json(""), nlohmann::json(7)}) {
    set([&](auto& st) { st.job_filename = name; });
    r = transcribe_small_file();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["filename"], "memo.m4a");
  }
}

TEST_F(TranscribeTest, TheStandInTimesItsTranscriptByTheWavLength) {
  // 3 s of 8 kHz mono 16-bit audio.
  std::string path = (std::filesystem::temp_directory_path() / "three.wav").string();
  {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = 8000 * 2 * 3;
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out << std::string(data, '\0');
  }
  auto r = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto segs = (*r)["result"]["transcript"]["segments"];
  EXPECT_DOUBLE_EQ(segs.back()["end"].get<double>(), 3.0);
  EXPECT_EQ((*r)["result"]["standin"], true);
}

// Once a poll finds the job done, the result fetch rides out what the polls ride out: a
// renewal the identity provider could not answer or reach, a failure of the service. The
// finished job is never reported failed for a passing fault.
TEST_F(TranscribeTest, TheResultOfAFinishedJobIsFetchedAgainAfterAPassingFailure) {
  struct Case {
    const char* name;
    int result_status;   // the result fetch's first answer
    int renewal_status;  // the renewal after a 401 (0: none)
  } cases[] = {
      {"renewal answered 429", 401, 429},
      {"renewal answered 503", 401, 503},
      {"renewal answered by a proxy's 403", 401, 403},
      {"result store answered 500", 500, 0},
      {"result store answered 503", 503, 0},
      {"result store answered 408", 408, 0},
      {"result store answered 429", 429, 0},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(true);
    const std::string result_path = "/api/v1/jobs/job_00000" + std::to_string(++job) + "/result";
    si.script("GET", result_path, once(c.result_status, R"({"detail":"not now"})"));
    if (c.renewal_status)
      si.script("POST", "/idp/v1/token", once(c.renewal_status, R"({"error":{"message":"X"}})"));
    auto r = transcribe_small_file();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["job_id"], "job_00000" + std::to_string(job));
    EXPECT_EQ(si.requests_to(result_path).size(), 2u);
    EXPECT_EQ(polls().size(), 1u);
    EXPECT_EQ(svc.sleeper.taken(), std::vector<std::chrono::milliseconds>{3000ms});
    auto ph = phases();
    EXPECT_EQ(std::count(ph.begin(), ph.end(), "done"), 1);
    EXPECT_EQ(si.requests_to("/api/v1/uploads/init").size(), 1u) << "one job, never a second";
  }
}

// A job the service lists as done whose result it answers with 409 ("job is not done"):
// not ready yet, a poll of the wait like one that found it running, after the pause of a
// failed poll. Never ready, the wait ends as any wait does, without the service's words.
TEST_F(TranscribeTest, AResultNotReadyYetIsAPollOfTheWait) {
  struct Case {
    const char* name;
    int times;  // 409s before the result (0: every time)
  } cases[] = {{"ready at the second poll", 1}, {"never ready", 0}};
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(true);
    const std::string result_path = "/api/v1/jobs/job_00000" + std::to_string(++job) + "/result";
    standin::Scripted busy = once(409, R"({"detail":"busy"})");
    busy.times = c.times;
    si.script("GET", result_path, busy);
    auto r = transcribe_small_file();
    const size_t polled = c.times ? 2 : cloud::kMaxPolls;
    if (c.times)
      ASSERT_TRUE(r.ok()) << r.error();
    else
      EXPECT_EQ(r.error(), "timed out waiting for transcript");
    EXPECT_EQ(polls().size(), polled);
    EXPECT_EQ(si.requests_to(result_path).size(), polled);
    EXPECT_EQ(svc.sleeper.taken(),
              std::vector<std::chrono::milliseconds>(c.times ? 1 : polled, 3000ms));
    EXPECT_EQ(si.requests_to("/api/v1/uploads/init").size(), 1u) << "one job, never a second";
  }
}

TEST_F(TranscribeTest, AResultThatCannotBeFetchedEndsWithoutDone) {
  // The service keeps failing: after as many tries as the polls have, its text, told as a
  // job done on the service whose transcript is still to be had.
  standin::Scripted down = once(500, "result store down");
  down.times = 0;
  si.script("GET", "/api/v1/jobs/job_000001/result", down);
  auto r = transcribe_small_file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "done on the service: server 500: result store down");
  EXPECT_EQ(si.requests_to("/api/v1/jobs/job_000001/result").size(),
            static_cast<size_t>(cloud::kMaxPolls));
  auto ph = phases();
  EXPECT_EQ(std::count(ph.begin(), ph.end(), "done"), 0);

  // The session ended meanwhile: at once, without a pause.
  start_case(false);
  standin::Scripted expired = once(401, R"({"detail":"token expired"})");
  expired.times = 0;
  si.script("GET", "/api/v1/jobs/job_000002/result", expired);
  si.script("POST", "/idp/v1/token", once(400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})"));
  auto ended = transcribe_small_file();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "unauthorized");
  EXPECT_EQ(si.requests_to("/api/v1/jobs/job_000002/result").size(), 1u);
  EXPECT_TRUE(svc.sleeper.taken().empty());
}

// A refusal of the result by the service stays whatever the wait: the job deleted on the
// web site (404), a balance too low (402), any other 4xx but 408 and 429. The wait ends at
// the first refusal, without a pause, and says what happened.
TEST_F(TranscribeTest, ARefusedResultEndsTheWaitAtOnce) {
  struct Case {
    int status;
    const char* body;
    std::string error;
  } cases[] = {
      {404, R"({"detail":"job not found"})", cloud::kJobDeletedText},
      {402, R"({"detail":"no credits"})", "payment required"},
      {403, R"({"detail":"forbidden"})", R"(server 403: {"detail":"forbidden"})"},
      {400, R"({"detail":"bad format"})", R"(server 400: {"detail":"bad format"})"},
      {410, "", "server 410: "},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    start_case(true);
    const std::string result_path = "/api/v1/jobs/job_00000" + std::to_string(++job) + "/result";
    standin::Scripted refused = once(c.status, c.body);
    refused.times = 0;
    si.script("GET", result_path, refused);
    auto r = transcribe_small_file();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(si.requests_to(result_path).size(), 1u);
    EXPECT_TRUE(svc.sleeper.taken().empty());
    auto ph = phases();
    EXPECT_EQ(std::count(ph.begin(), ph.end(), "done"), 0);
  }
}

// The sign-in service does not answer for longer than the wait, for a job the service had
// finished: the transcript is done there, and the text says so (never "transcription
// failed").
TEST_F(TranscribeTest, ASignInOutageLongerThanTheWaitTellsTheTranscriptIsDoneOnTheService) {
  standin::Scripted expired = once(401, R"({"detail":"token expired"})");
  expired.times = 0;
  si.script("GET", "/api/v1/jobs/job_000001/result", expired);
  standin::Scripted outage = once(503, R"({"error":{"message":"BACKEND_ERROR"}})");
  outage.times = 0;
  si.script("POST", "/idp/v1/token", outage);
  ::testing::internal::CaptureStderr();
  auto r = transcribe_small_file();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "done on the service: auth: unavailable: the identity provider answered 503");
  EXPECT_EQ(si.requests_to("/api/v1/jobs/job_000001/result").size(),
            static_cast<size_t>(cloud::kMaxPolls));
  EXPECT_EQ(svc.sleeper.taken().size(), static_cast<size_t>(cloud::kMaxPolls - 1));
  EXPECT_TRUE(cloud::is_signed_in()) << "the session stays";
}

// The text of a failed result fetch, for each kind of failure.
TEST(DoneResultFailure, EachKindHasItsText) {
  using cloud::ApiError;
  cloud::AuthError outage = cloud::AuthError::unavailable("the identity provider answered 429");
  const std::pair<ApiError, std::string> cases[] = {
      {ApiError::not_found(), cloud::kJobDeletedText},
      {ApiError::payment_required(), "payment required"},
      {ApiError::unauthorized(), "unauthorized"},
      {ApiError::server(403, "no"), "server 403: no"},
      {ApiError::server(502, "gateway"), "done on the service: server 502: gateway"},
      {ApiError::server(408, ""), "done on the service: server 408: "},
      {ApiError::http("error sending request for url (x): timed out"),
       "done on the service: http: error sending request for url (x): timed out"},
      {ApiError::from_auth(outage),
       "done on the service: auth: unavailable: the identity provider answered 429"},
      {ApiError::from_auth(cloud::AuthError::keychain("locked")), "auth: keychain: locked"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(cloud::done_result_failure_text(e), text);
}

TEST_F(TranscribeTest, CommitFailureIsTheServiceText) {
  si.script("POST", "/api/v1/uploads/job_000001/commit", once(404, R"({"detail":"gone"})"));
  auto r = transcribe_small_file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not found");
  EXPECT_EQ(phases(), (std::vector<std::string>{"init", "uploading", "committing"}));
}

TEST_F(TranscribeTest, FetchJobWithoutAWaitHasNoQuery) {
  auto r = transcribe_small_file();
  ASSERT_TRUE(r.ok()) << r.error();
  si.clear_log();
  auto job = cloud::fetch_job("job_000001", std::nullopt);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)["status"], "done");
  EXPECT_EQ(si.requests_to("/api/v1/jobs/").at(0).target, "/api/v1/jobs/job_000001");
  // Ids are one encoded path segment.
  auto odd = cloud::fetch_job("a/b c", 0);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(si.requests().back().target, "/api/v1/jobs/a%2Fb%20c?wait=0");
}

TEST_F(TranscribeTest, SignOutDuringTheWaitEndsItAtOnce) {
  set([](auto& st) { st.done_after_ms = -1; });  // polls are held for their 30 s
  auto fut = std::async(std::launch::async, [&] { return transcribe_small_file(); });
  ASSERT_TRUE(wait_for_request("GET", "/api/v1/jobs/job_000001"));
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  sign_out();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_TRUE(svc.sleeper.taken().empty());
}

TEST_F(TranscribeTest, TheCancelCommandEndsTheWaitToo) {
  set([](auto& st) { st.done_after_ms = -1; });
  auto fut = std::async(std::launch::async, [&] { return transcribe_small_file(); });
  ASSERT_TRUE(wait_for_request("GET", "/api/v1/jobs/job_000001"));
  std::this_thread::sleep_for(50ms);
  auto n = call_command("cancel_in_flight_cloud_requests", Json::object());
  ASSERT_TRUE(n.ok());
  EXPECT_GE(n->get<uint64_t>(), 1u);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
}

TEST_F(TranscribeTest, ASessionEndedDuringTheWaitEndsItAtTheFirstRefusedPoll) {
  standin::Scripted expired = once(401, R"({"detail":"token expired"})");
  expired.times = 0;
  si.script("GET", "/api/v1/jobs/job_000001", expired);
  standin::Scripted refused = once(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
  refused.times = 0;
  si.script("POST", "/idp/v1/token", refused);

  auto r = transcribe_small_file();
  ASSERT_FALSE(r.ok());
  // The text the page takes for an ended session, after one poll and no pause.
  EXPECT_EQ(r.error(), "unauthorized");
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_TRUE(svc.sleeper.taken().empty());
}

TEST_F(TranscribeTest, ARenewalThatCannotReachTheIdentityProviderPausesAndPollsAgain) {
  // Each poll is refused (401) until the sign-in service is back; the renewal after each
  // refusal meets the outage. The wait pauses and polls again, and finishes.
  struct Case {
    const char* outage;
    int refused_polls;
  } cases[] = {{"503", 2}, {"500", 1}, {"429", 2}, {"unreachable", 2}};
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outage);
    start_case(false);
    const std::string job_path = "/api/v1/jobs/job_00000" + std::to_string(++job);
    for (int i = 0; i < c.refused_polls; ++i)
      si.script("GET", job_path, once(401, R"({"detail":"token expired"})"));
    Deployment d = deployment();
    const Deployment normal = d;
    if (std::string(c.outage) == "unreachable") {
      d.idp_refresh_url = "http://127.0.0.1:1/idp/v1/token";
      set_deployment(d);
    } else {
      for (int i = 0; i < c.refused_polls; ++i)
        si.script("POST", "/idp/v1/token", once(std::stoi(c.outage), R"({"error":"down"})"));
    }
    auto r = transcribe_small_file();
    set_deployment(normal);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(polls().size(), static_cast<size_t>(c.refused_polls + 1));
    EXPECT_EQ(svc.sleeper.taken(),
              std::vector<std::chrono::milliseconds>(static_cast<size_t>(c.refused_polls), 3000ms));
  }
}

TEST_F(TranscribeTest, OnlyARegularFileIsAnnounced) {
  auto dir = std::filesystem::temp_directory_path() / "media";
  std::filesystem::create_directories(dir);
  std::string fifo = (dir / "pipe.m4a").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    svc.events.clear();
    auto r = call_command("transcribe_file_cloud", {{"filePath", path}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "open " + path + ": not a regular file");
    EXPECT_TRUE(phases().empty());
  }
  EXPECT_TRUE(si.requests_to("/api/v1/uploads").empty());
  // The upload stream refuses one too, should it be swapped in after the check.
  auto body = http::file_body(fifo);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "not a regular file");
  std::filesystem::remove(fifo);
}

TEST_F(TranscribeTest, TheStandInListsWhatWasTranscribedThroughItNewestFirst) {
  // As the service does: a file just transcribed can be found again (Home, the Library).
  auto listed = [&] {
    auto r = call_command("list_jobs", {{"limit", 50u}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  };
  const Json before = listed();
  const size_t canned = before["jobs"].size();
  ASSERT_GT(canned, 0u);

  auto file = transcribe_small_file();
  ASSERT_TRUE(file.ok()) << file.error();
  auto link =
      call_command("transcribe_url_cloud", {{"url", "https://media.example/talks/keynote.mp4"}});
  ASSERT_TRUE(link.ok()) << link.error();

  Json after = listed();
  const Json& rows = after["jobs"];
  ASSERT_EQ(rows.size(), canned + 2) << after.dump();
  EXPECT_EQ(after["total"], canned + 2);
  EXPECT_EQ(rows[0]["job_id"], (*link)["job_id"]);
  EXPECT_EQ(rows[0]["filename"], "keynote.mp4");
  EXPECT_EQ(rows[0]["source_url"], "https://media.example/talks/keynote.mp4");
  EXPECT_EQ(rows[1]["job_id"], (*file)["job_id"]);
  EXPECT_EQ(rows[1]["filename"], "memo.m4a");
  for (const Json& row : {rows[0], rows[1]}) {
    EXPECT_EQ(row["status"], "done") << row.dump();
    EXPECT_GT(row["created_at"].get<int64_t>(), 1700000000) << "newer than the canned jobs";
    EXPECT_TRUE(row["audio_duration_seconds"].is_number()) << row.dump();
    EXPECT_FALSE(row["transcript_text"].get<std::string>().empty()) << row.dump();
  }
  for (size_t i = 0; i < canned; ++i) EXPECT_EQ(rows[i + 2], before["jobs"][i]);
  // Newest first also through the query the Activity screen sends.
  auto sorted = call_command("list_jobs", {{"limit", 1u}});
  ASSERT_TRUE(sorted.ok()) << sorted.error();
  EXPECT_EQ((*sorted)["jobs"][0]["job_id"], (*link)["job_id"]);

  // Another account sees none of them.
  standin::identity(si).add_user("grace@example.com", "another password");
  cloud::reset_token_cache_for_tests();
  sign_in("grace@example.com");
  EXPECT_EQ(listed()["jobs"].size(), canned);
}

// ---- links and the URL-job table ----------------------------------------------------------

TEST_F(TranscribeTest, UrlJobEventsRowAndAnswer) {
  const std::string url = "  https://media.example/talks/keynote.mp4 ";  // sent unchanged
  auto r = call_command("transcribe_url_cloud", {{"url", url}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["job_id"], "job_000001");
  EXPECT_EQ((*r)["filename"], "keynote.mp4 ");  // the service's name for it

  auto posted = si.requests_to("/api/v1/transcribe/url");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"diarize":true,"source":"url","url":")" + url + R"("})");

  // queue-update (running), upload-progress init, transcribing..., done, queue-update (done).
  auto all = svc.events.all();
  std::vector<std::string> seq;
  for (auto& [name, payload] : all)
    seq.push_back(name == "queue-update" ? "queue:" + payload["status"].get<std::string>()
                                         : payload["phase"].get<std::string>());
  EXPECT_EQ(seq, (std::vector<std::string>{"queue:running", "init", "transcribing", "done",
                                           "queue:done"}));
  const std::string local_id = all.front().second["job_id"];
  EXPECT_EQ(local_id.rfind("urlcloud_", 0), 0u);
  EXPECT_EQ(to_compact(all.front().second),
            R"({"job_id":")" + local_id + R"(","status":"running"})");
  EXPECT_EQ(all[3].second["job_id"], "job_000001") << "progress carries the service's id";

  auto rows = call_command("list_active_jobs", Json::object());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const Json& row = (*rows)[0];
  EXPECT_EQ(
      to_compact(row),
      R"({"id":")" + local_id + R"(","kind":"transcribe-url","state":"done","title":")" + url +
          R"(","progress_pct":100,"started_at":1700000000,"finished_at":1700000000,"error":null})");
}

// A link whose job has no name of its own is titled with the link as a reader reads it:
// percent-escapes decoded where they make text, else the link as it is.
TEST_F(TranscribeTest, UrlJobTitleFallsBackToTheDecodedLink) {
  struct Case {
    const char* url;
    const char* title;
  } cases[] = {
      {"https://media.example/%D8%AF.%20%D8%A3%D8%AD%D9%85%D8%AF.mp3",
       "https://media.example/\xd8\xaf. \xd8\xa3\xd8\xad\xd9\x85\xd8\xaf.mp3"},
      {"https://media.example/a%2Fb%3F.mp3", "https://media.example/a/b?.mp3"},
      {"https://media.example/bad%FF.mp3", "https://media.example/bad%FF.mp3"},  // not UTF-8
      {"https://media.example/nl%0Ax.mp3", "https://media.example/nl%0Ax.mp3"},  // a control
      {"https://media.example/cut%2", "https://media.example/cut%2"},
  };
  set([](auto& st) { st.job_filename = ""; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(tallow::percent_decoded_text(c.url), c.title);
    svc.events.clear();
    auto r = call_command("transcribe_url_cloud", {{"url", c.url}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["filename"], c.title);
    auto rows = call_command("list_active_jobs", Json::object());
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((*rows)[0]["title"], c.title);  // newest first
  }
}

TEST_F(TranscribeTest, UrlJobFailuresLeaveAFailedRow) {
  // An answer without job_id: one "init" and the row fails.
  si.script("POST", "/api/v1/transcribe/url", once(200, R"({"status":"queued"})"));
  auto r = call_command("transcribe_url_cloud", {{"url", "https://a.example/x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcribe/url: missing job_id");
  EXPECT_EQ(phases(), std::vector<std::string>{"init"});
  auto q = svc.events.named("queue-update");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1]["status"], "failed");

  // A job that fails at the service; the clock has moved on meanwhile.
  svc.clock.now += 5;
  set([](auto& st) { st.fail_next_job = "unsupported url"; });
  r = call_command("transcribe_url_cloud", {{"url", "https://b.example/y"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcription failed: unsupported url");

  // Refused by the service.
  svc.clock.now += 5;
  si.script("POST", "/api/v1/transcribe/url", once(402, "{}"));
  r = call_command("transcribe_url_cloud", {{"url", "https://c.example/z"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "payment required");

  auto rows = call_command("list_active_jobs", Json::object());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // Newest first.
  EXPECT_EQ((*rows)[0]["title"], "https://c.example/z");
  EXPECT_EQ((*rows)[1]["title"], "https://b.example/y");
  EXPECT_EQ((*rows)[2]["title"], "https://a.example/x");
  for (const auto& row : *rows) {
    EXPECT_EQ(row["state"], "failed");
    EXPECT_TRUE(row["progress_pct"].is_null());
    EXPECT_EQ(row["finished_at"], row["started_at"]);
  }
  EXPECT_EQ((*rows)[0]["error"], "payment required");
  EXPECT_EQ((*rows)[1]["error"], "transcription failed: unsupported url");
  EXPECT_EQ((*rows)[2]["error"], "transcribe/url: missing job_id");
}

TEST_F(TranscribeTest, SignOutEndsALinkJobAsCancelled) {
  set([](auto& st) { st.done_after_ms = -1; });
  auto fut = std::async(std::launch::async, [&] {
    return call_command("transcribe_url_cloud", {{"url", "https://a.example/x"}});
  });
  ASSERT_TRUE(wait_for_request("GET", "/api/v1/jobs/job_000001"));
  std::this_thread::sleep_for(50ms);
  sign_out();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  auto rows = cloud::job_table_json();
  EXPECT_EQ(rows[0]["state"], "failed");
  EXPECT_EQ(rows[0]["error"], "cancelled");
}

TEST(JobTable, RowsStartedTogetherKeepTheirOwnIds) {
  ensure_commands_registered();
  cloud::job_table_clear();
  ServicesScope svc;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(cloud::job_table_insert_url("u" + std::to_string(i)));
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  auto rows = cloud::job_table_json();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["title"], "u49") << "the later insertion is listed first within a second";
  EXPECT_EQ(rows[49]["title"], "u0");

  // A finished row stays final; an unknown id reads "pending".
  EXPECT_TRUE(cloud::job_table_finish(ids[0], true));
  EXPECT_FALSE(cloud::job_table_finish(ids[0], false, "late"));
  EXPECT_EQ(cloud::job_table_state(ids[0]), "done");
  EXPECT_EQ(cloud::job_table_state("urlcloud_1"), "pending");
  cloud::notify_queue_update("urlcloud_1");
  ASSERT_EQ(svc.events.named("queue-update").size(), 1u);
  EXPECT_EQ(to_compact(svc.events.named("queue-update")[0]),
            R"({"job_id":"urlcloud_1","status":"pending"})");

  cloud::job_table_clear();
  auto empty = call_command("list_active_jobs", Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Json::array());
}

}  // namespace
}  // namespace tallow::testing
