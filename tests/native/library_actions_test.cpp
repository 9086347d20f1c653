// Opening, renaming and deleting transcripts across the local library and the service,
// the cloud audio download, and the storage housekeeping commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud_fixture.h"
#include "config/app_paths.h"
#include "core/command_table.h"
#include "core/services.h"
#include "library/audio_download.h"
#include "library/audio_files.h"
#include "library/storage.h"
#include "library/transcript_actions.h"
#include "library/transcript_store.h"
#include "shell/command_registry.h"

using namespace tallow;
using tallow::testing::call_command;
namespace fs = std::filesystem;

namespace {

// Writes exactly `bytes` bytes, so tests can add up sizes. The stream is a temporary that closes
// at the end of its statement, so the file is complete on return.
void write_file(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// The title "Stored" and the date 5 are easy to tell from what a rename, a hint or the clock would
// write.
LocalTranscript record(const std::string& id, std::vector<LocalSegment> segments) {
  LocalTranscript t;
  t.id = id;
  t.title = "Stored";
  t.created_at = 5;
  t.source = "cloud";
  t.segments = std::move(segments);
  return t;
}

class LibraryActions : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto& table = tallow::testing::fresh_command_table();
    register_library_commands(table);
    register_cloud_commands(table);
  }
  // Narrows the requests by method, since a GET, a PATCH and a DELETE for one job can share a
  // path. Each comparison adds 0 or 1.
  size_t requests(const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : standin.requests_to(prefix)) n += r.method == method;
    return n;
  }
  void knobs(const Json& body) {
    http::Client c;
    http::Request req;
    req.method = "POST";
    req.url = standin.origin() + "/_control/library";
    req.json(body);
    ASSERT_TRUE(c.send(req).ok());
  }
  fs::path audio() { return *app_data_dir() / "audio"; }
};

}  // namespace

// A copy counts as usable when it has segments or when its id is local. The stored title wins over
// the hint, and the test is not signed in, so a call to the service could not go unnoticed.
TEST_F(LibraryActions, OpenAnswersAUsableLocalCopyWithoutAskingTheService) {
  ASSERT_TRUE(save_local_transcript(record("job-demo-1", {{0, 2, "A", "hi"}})));
  auto r = call_command("open_transcript", {{"id", "job-demo-1"}, {"titleHint", "Other"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      r->dump(),
      R"({"filename":"Stored","job_id":"job-demo-1","result":{"transcript":{"segments":[{"end":2.0,"speaker":"A","start":0.0,"text":"hi"}]}},"source_path":null})");
  // A local-only id is answered from disk even without segments.
  ASSERT_TRUE(save_local_transcript(record("local_7", {})));
  ASSERT_TRUE(call_command("open_transcript", {{"id", "local_7"}}));
  EXPECT_EQ(standin.requests_to("/api/v1/jobs").size(), 0u);
}

TEST_F(LibraryActions, OpenFetchesFromTheServiceOnceAndCachesTheCopy) {
  sign_in_demo();
  // A copy without segments under a cloud id does not count.
  ASSERT_TRUE(save_local_transcript(record("job-demo-2", {})));
  // A null hint counts as no hint, so the duration comes from the end of the last segment, as
  // checked below.
  auto r = call_command("open_transcript", {{"id", "job-demo-2"}, {"durationHint", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["filename"], "Cloud transcript");
  EXPECT_TRUE((*r)["source_path"].is_null());
  EXPECT_TRUE((*r)["result"]["transcript"]["segments"].is_array());
  auto copy = load_local_transcript("job-demo-2");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->source, "cloud");
  // Without a creation hint the copy is dated by the clock.
  EXPECT_EQ(copy->created_at, svc.clock.now.load());
  ASSERT_FALSE(copy->segments.empty());
  EXPECT_EQ(copy->duration_seconds, copy->segments.back().end);
  EXPECT_EQ(requests("GET", "/api/v1/jobs/job-demo-2/result"), 1u);
  // The copy stored by the first call now has segments, so this one is answered from disk and the
  // request count stays at 1.
  ASSERT_TRUE(call_command("open_transcript", {{"id", "job-demo-2"}}));
  EXPECT_EQ(requests("GET", "/api/v1/jobs/job-demo-2/result"), 1u);

  // Failures pass the service's text through and store nothing.
  auto missing = call_command("open_transcript", {{"id", "local_none"}});
  EXPECT_EQ(missing.error(), "not found");
  EXPECT_FALSE(fs::exists(*app_data_dir() / "transcripts" / "local_none.json"));
  // A hint of the wrong type, here a string for a number, fails the command and is not silently
  // dropped.
  EXPECT_FALSE(call_command("open_transcript", {{"id", "x"}, {"durationHint", "3"}}));
}

// The copy made from the service keeps the job's own date (the date its list showed, passed
// as a hint), so a list read without the service (signed out) shows it, not the opening's.
TEST_F(LibraryActions, OpenDatesTheCopyAsTheJob) {
  sign_in_demo();
  const int64_t now = svc.clock.now.load();
  // A usable hint loses its fraction: 1700000000.9 is stored as 1700000000. A missing, zero or
  // negative hint, or one too large for a 64-bit integer such as 1e300, gives way to the clock.
  const struct {
    Json hint;
    int64_t stored;
  } cases[] = {
      {1700000000, 1700000000},
      {1700000000.9, 1700000000},
      {nullptr, now},
      {0, now},
      {-5, now},
      {1e300, now},
  };
  for (const auto& c : cases) {
    Json args = {{"id", "job-demo-1"}, {"titleHint", "Team meeting.m4a"}};
    // For the null case the argument is left out altogether.
    if (!c.hint.is_null()) args["createdAtHint"] = c.hint;
    auto r = call_command("open_transcript", args);
    ASSERT_TRUE(r) << r.error();
    auto copy = load_local_transcript("job-demo-1");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->created_at, c.stored) << c.hint.dump();
    // Opened again, the copy is answered as it is: its date stays.
    ASSERT_TRUE(call_command("open_transcript", {{"id", "job-demo-1"}, {"createdAtHint", 5}}));
    EXPECT_EQ(load_local_transcript("job-demo-1")->created_at, c.stored) << c.hint.dump();
    // Without this the next case would be answered from the copy on disk, and its own hint would
    // not be used.
    ASSERT_TRUE(delete_local_copy("job-demo-1"));
  }
  EXPECT_FALSE(
      call_command("open_transcript", {{"id", "job-demo-1"}, {"createdAtHint", "1700000000"}}));
}

// Conversion is lenient: a field of the wrong type takes its default and does not fail the
// transcript, and list entries are kept even when they are not objects.
TEST(TranscriptFromResult, SegmentsTitleAndDuration) {
  // Both places for segments are filled. The nested list is taken, so the outer entry with end 99
  // must not appear.
  const Json nested = Json::parse(
      R"({"transcript":{"segments":[{"start":"1.5","end":2,"speaker":7,"text":"a"},{"start":0,"end":9,"speaker":""},{"end":4},5]},"segments":[{"end":99}]})");
  LocalTranscript t = transcript_from_result("j", nested, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(t.segments.size(), 4u);
  // The start "1.5" is a string and the speaker 7 is a number, so they become 0 and "Speaker". An
  // empty speaker is still a string and stays empty.
  EXPECT_EQ(t.segments[0], (LocalSegment{0, 2, "Speaker", "a"}));
  EXPECT_EQ(t.segments[1].speaker, "");
  EXPECT_EQ(t.segments[3], (LocalSegment{0, 0, "Speaker", ""}));
  // The last segment's end (0 here), not the largest.
  EXPECT_EQ(t.duration_seconds, 0.0);
  EXPECT_EQ(t.title, "Cloud transcript");

  // The first case ends at 2 because the last segment counts, not the longest. A nested "segments"
  // that is null still hides the outer list. A hint beats the segments even when it is 0, and it
  // is used for a document that is not an object at all.
  struct Case {
    const char* doc;
    std::optional<double> hint;
    size_t segments;
    double duration;
  } cases[] = {
      {R"({"transcript":{"segments":[{"end":3},{"end":2}]}})", std::nullopt, 2, 2},
      {R"({"transcript":{"segments":null},"segments":[{"end":3}]})", std::nullopt, 0, 0},
      {R"({"segments":[{"end":8}]})", std::nullopt, 1, 8},
      {R"({"segments":[{"end":8}]})", 0.0, 1, 0},
      {R"([1,2])", 12.5, 0, 12.5},
  };
  for (const auto& c : cases) {
    // An empty title is kept, unlike an absent one, which became "Cloud transcript" above. The
    // negative date -3 is stored as 0.
    LocalTranscript x = transcript_from_result("j", Json::parse(c.doc), std::string(), c.hint, -3);
    EXPECT_EQ(x.segments.size(), c.segments) << c.doc;
    EXPECT_EQ(x.duration_seconds, c.duration) << c.doc;
    EXPECT_EQ(x.title, "") << c.doc;
    EXPECT_EQ(x.created_at, 0) << c.doc;
  }
}

// The service is asked first and the local title follows on success, so a refused rename leaves
// both sides as they were.
TEST_F(LibraryActions, RenameTrimsPatchesTheServiceAndFollowsLocally) {
  sign_in_demo();
  ASSERT_TRUE(save_local_transcript(record("job-demo-1", {{0, 1, "A", "x"}})));
  auto r =
      call_command("rename_transcript", {{"id", "job-demo-1"}, {"filename", " \t Board call\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"filename":"Board call","id":"job-demo-1"})");
  // Exactly one request carries the trimmed name, and its body holds nothing but the filename.
  auto patches = standin.requests_to("/api/v1/jobs/job-demo-1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].body, R"({"filename":"Board call"})");
  EXPECT_EQ(load_local_transcript("job-demo-1")->title, "Board call");

  // A name made only of whitespace is empty after trimming and is refused.
  EXPECT_EQ(
      call_command("rename_transcript", {{"id", "job-demo-1"}, {"filename", " \n\t"}}).error(),
      "filename required");
  // The service refuses: the local title stays.
  EXPECT_EQ(call_command("rename_transcript", {{"id", "job-gone"}, {"filename", "New"}}).error(),
            "not found");
  // A cloud id without a local copy creates none.
  ASSERT_TRUE(call_command("rename_transcript", {{"id", "job-demo-2"}, {"filename", "B"}}));
  EXPECT_FALSE(fs::exists(*app_data_dir() / "transcripts" / "job-demo-2.json"));
}

TEST_F(LibraryActions, RenameOfALocalIdNeverAsksTheServiceEvenSignedOut) {
  ASSERT_TRUE(save_local_transcript(record("local_1", {})));
  ASSERT_TRUE(call_command("rename_transcript", {{"id", "local_1"}, {"filename", "Mine"}}));
  // No copy of "live_2" was saved, yet the rename succeeds: a local id without a file is not an
  // error, and the service is not asked about it.
  ASSERT_TRUE(call_command("rename_transcript", {{"id", "live_2"}, {"filename", "Live"}}));
  EXPECT_EQ(load_local_transcript("local_1")->title, "Mine");
  EXPECT_EQ(standin.requests().size(), 0u);
  // A cloud id signed out: the auth failure, the local title unchanged.
  ASSERT_TRUE(save_local_transcript(record("job-demo-1", {})));
  auto r = call_command("rename_transcript", {{"id", "job-demo-1"}, {"filename", "No"}});
  EXPECT_EQ(r.error().rfind("auth: ", 0), 0u) << r.error();
  // The sign-in failure comes before the local write, so the old title is still there.
  EXPECT_EQ(load_local_transcript("job-demo-1")->title, "Stored");
}

// The result lists the ids to delete at the service: the id itself unless it starts with "local_"
// or "live_", then the twin. The twin is trimmed and dropped when it is blank, local or equal to
// the id. The id is not trimmed, so " job1" and "job1" count as two.
TEST(CascadeCloudIds, TwinRules) {
  struct Case {
    const char* id;
    std::optional<std::string> twin;
    std::vector<std::string> want;
  } cases[] = {
      {"job1", std::nullopt, {"job1"}},
      {"local_1", std::nullopt, {}},
      {"local_1", std::string(" job9 "), {"job9"}},
      {"job1", std::string("job1"), {"job1"}},
      {"job1", std::string("  job1\t"), {"job1"}},
      {"job1", std::string("   "), {"job1"}},
      {"job1", std::string("live_3"), {"job1"}},
      {"live_2", std::string("local_4"), {}},
      {" job1", std::string("job1"), {" job1", "job1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cascade_cloud_ids(c.id, c.twin), c.want) << c.id;
}

// A file belongs to the transcript when its name without the last extension equals the id, case
// included. "local_abc.part.mp3" has the stem "local_abc.part" and stays, as does the longer
// "local_abcd".
TEST_F(LibraryActions, CascadeRemovesTheAudioFilesOfItsStemOnly) {
  struct Case {
    const char* name;
    bool removed;
  } files[] = {
      {"local_abc.mp3", true},   {"local_abc.m4a", true},       {"local_abc", true},
      {"local_abcd.mp3", false}, {"local_abc.part.mp3", false}, {".local_abc.mp3.tmp-1", false},
      {"LOCAL_ABC.mp3", false},
  };
  for (const auto& f : files) write_file(audio() / f.name, 1);
  auto r = call_command("delete_transcript_cascade", {{"id", "local_abc"}});
  ASSERT_TRUE(r) << r.error();
  // A local id without a twin leaves nothing to delete at the service, so both lists are empty.
  EXPECT_EQ(r->dump(), R"({"cloud":[],"cloud_ids":[],"id":"local_abc"})");
  for (const auto& f : files) EXPECT_EQ(!fs::exists(audio() / f.name), f.removed) << f.name;

  // An id outside the transcript alphabet: its safe id's audio goes, then the local
  // delete fails and the service is not asked.
  write_file(audio() / "job12x.mp3", 1);
  auto bad = call_command("delete_transcript_cascade", {{"id", "job:12/x"}});
  EXPECT_EQ(bad.error(), "local delete failed: invalid id");
  EXPECT_FALSE(fs::exists(audio() / "job12x.mp3"));
  EXPECT_EQ(standin.requests().size(), 0u);
}

TEST_F(LibraryActions, CascadeDeletesLocalThenCloudAndAnswersInKeyOrder) {
  sign_in_demo();
  ASSERT_TRUE(save_local_transcript(record("local_5", {{0, 1, "A", "x"}})));
  // The id is local, so the twin is the one job the service is asked to delete.
  auto r =
      call_command("delete_transcript_cascade", {{"id", "local_5"}, {"cloudTwinId", "job-demo-1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      r->dump(),
      R"({"cloud":[{"id":"job-demo-1","status":"ok"}],"cloud_ids":["job-demo-1"],"id":"local_5"})");
  EXPECT_FALSE(fs::exists(*app_data_dir() / "transcripts" / "local_5.json"));
  // Gone at the service now: a second delete is a 404, which counts as deleted.
  auto again = call_command("delete_transcript_cascade", {{"id", "job-demo-1"}});
  ASSERT_TRUE(again) << again.error();
  // The missing local copy is no failure either, or the cascade would have stopped before reaching
  // the service.
  EXPECT_EQ((*again)["cloud"].dump(), R"([{"id":"job-demo-1","status":"not_found"}])");
}

// The HTTP status decides whether a job counts as already gone. Here the status is 500 and only
// the answer's text mentions 404, so the delete has failed.
TEST_F(LibraryActions, CascadeStopsAtAFailureEvenWhenItsTextMentions404) {
  sign_in_demo();
  ASSERT_TRUE(save_local_transcript(record("job-a", {{0, 1, "A", "x"}})));
  standin.script("DELETE", "/api/v1/jobs/job-a",
                 cloudtest::answer(500, R"({"detail":"upstream said 404"})"));
  auto r =
      call_command("delete_transcript_cascade", {{"id", "job-a"}, {"cloudTwinId", "job-demo-2"}});
  EXPECT_EQ(r.error(),
            R"(cloud delete failed for job-a: server 500: {"detail":"upstream said 404"})");
  // The twin comes second in the list, so a failure on the first id leaves it untouched.
  EXPECT_EQ(requests("DELETE", "/api/v1/jobs/job-demo-2"), 0u);
  // The local copy went before the service was asked and is not brought back when the cloud delete
  // fails.
  EXPECT_FALSE(fs::exists(*app_data_dir() / "transcripts" / "job-a.json"));
}

// Only a missing file counts as already gone, and the store decides that where the delete
// happens: a local failure whose text says "No such file" (the data folder cannot be
// made) stops the cascade before the service is asked.
TEST_F(LibraryActions, CascadeStopsAtALocalFailureWhateverItsTextSays) {
  sign_in_demo();
  setenv("XDG_DATA_HOME", "/proc/self/fd/999", 1);  // no such folder, and none can be made there
  auto r = call_command("delete_transcript_cascade", {{"id", "job-demo-1"}});
  // Checked before the ASSERT, so a cascade that went on reports its requests as well.
  EXPECT_EQ(requests("DELETE", "/api/v1/jobs/"), 0u);
  ASSERT_FALSE(r) << "the cascade went on: " << r->dump();
  EXPECT_EQ(r.error(),
            "local delete failed: mkdir transcripts: No such file or directory (os error 2)");
}

TEST(AudioUrls, ExtensionBearerAndResolution) {
  tallow::testing::ServicesScope svc;
  Deployment d = default_deployment();
  d.site_origin = "https://site.test";
  set_deployment(d);
  // The extension is read from the last dot, without the query, and put in lower case:
  // "b.M4A?sig=1.2" gives "m4a". An extension that is absent, empty, six characters long or holds
  // a sign such as "-" falls back to "mp3".
  struct Ext {
    const char* url;
    const char* want;
  } exts[] = {
      {"https://s.test/a/b.M4A?sig=1.2", "m4a"}, {"https://s.test/x.flac", "flac"},
      {"https://s.test/x.aiff5x", "mp3"},        {"https://s.test/x.tar.gz", "gz"},
      {"https://s.test/audio", "mp3"},           {"https://s.test/x.", "mp3"},
      {"https://s.test/x.m-4", "mp3"},           {"noext", "mp3"},
  };
  for (const auto& e : exts) EXPECT_EQ(audio_extension(e.url), e.want) << e.url;

  // A path under "/v1/" gets the site's origin and "/api" in front. Other input passes through
  // unchanged, even when it is not a full URL.
  EXPECT_EQ(resolve_audio_url("/v1/jobs/7/audio"), "https://site.test/api/v1/jobs/7/audio");
  EXPECT_EQ(resolve_audio_url("https://x.test/a.mp3"), "https://x.test/a.mp3");
  EXPECT_EQ(resolve_audio_url("htt"), "htt");
  EXPECT_EQ(resolve_audio_url("/jobs/7"), "/jobs/7");

  // The token goes along only when scheme and host match the site's origin exactly and the path
  // lies under "/api/". "site.test.evil" merely begins like the origin, and "SITE.test" differs in
  // case, so both go without it.
  struct Bearer {
    const char* url;
    bool want;
  } bearers[] = {
      {"https://site.test/api/v1/jobs/7/audio", true},
      {"https://site.test/storage/a.mp3", false},
      {"http://site.test/api/v1/x", false},
      {"https://site.test.evil/api/x", false},
      {"https://SITE.test/api/x", false},
      {"https://bucket.test/api/x", false},
  };
  for (const auto& b : bearers) EXPECT_EQ(audio_url_wants_bearer(b.url), b.want) << b.url;
}

TEST_F(LibraryActions, AudioDownloadLeavesNothingAfterACutAndRecordsThePathWhenWhole) {
  sign_in_demo();
  ASSERT_TRUE(save_local_transcript(record("job-demo-1", {{0, 1, "A", "x"}})));
  // The service now breaks off the transfer midway, which the command must report as a transport
  // error.
  knobs({{"audio_cut", true}});
  auto cut = call_command("download_cloud_audio", {{"jobId", "job-demo-1"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("http: ", 0), 0u) << cut.error();
  // Neither a partial file nor a temporary one may stay. The folder itself may or may not have
  // been made.
  EXPECT_TRUE(!fs::exists(audio()) || fs::is_empty(audio()));
  auto phases = svc.events.named("cloud-audio-progress");
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[1].dump(), R"({"job_id":"job-demo-1","phase":"downloading"})");
  EXPECT_EQ(phases[2]["phase"], "error");

  knobs({{"audio_cut", false}, {"audio_form", "v1"}});
  // Drops the phases of the failed run, so the last event checked below belongs to the new
  // download.
  svc.events.clear();
  auto whole = call_command("download_cloud_audio", {{"jobId", "job-demo-1"}});
  ASSERT_TRUE(whole) << whole.error();
  const fs::path dest = audio() / "job-demo-1.wav";
  EXPECT_EQ(whole->get<std::string>(), dest.string());
  EXPECT_GT(fs::file_size(dest), 44u);
  // The finished download writes its path into the local transcript, so a later open can name the
  // file.
  EXPECT_EQ(load_local_transcript("job-demo-1")->source_path, dest.string());
  // The "/v1" form went to the API with the bearer token.
  auto got = standin.requests_to("/api/v1/jobs/job-demo-1/audio.wav");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(svc.events.named("cloud-audio-progress").back()["phase"], "done");

  // Present already: reused, no second download.
  ASSERT_TRUE(call_command("download_cloud_audio", {{"jobId", "job-demo-1"}}));
  EXPECT_EQ(standin.requests_to("/api/v1/jobs/job-demo-1/audio.wav").size(), 1u);
}

// The player asked for a transcript's audio, then the user deleted the transcript while
// the audio was on its way: what arrives afterwards is removed, not kept.
TEST_F(LibraryActions, AudioThatArrivesAfterItsTranscriptWasDeletedIsRemoved) {
  sign_in_demo();
  ASSERT_TRUE(save_local_transcript(record("job-demo-1", {{0, 1, "A", "x"}})));
  // The service holds the audio answer back, which lets the delete fall between the request and
  // the arrival of the file.
  standin.hold("GET", "/storage/audio/job-demo-1.wav");
  // Written by the fetching thread and read here only after the join, so it needs no lock.
  Result<Json> fetched = err("not asked");
  std::thread fetching([&] {
    fetched = call_command("download_cloud_audio", {{"jobId", "job-demo-1"}});
  });
  ASSERT_TRUE(standin.wait_held(1));
  auto deleted = call_command("delete_transcript_cascade", {{"id", "job-demo-1"}});
  // Released and joined before the results are checked: leaving the test with the thread still
  // joinable would end the whole program.
  standin.release_all();
  fetching.join();
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_FALSE(fetched) << "the audio of a deleted transcript was kept";
  // The command has to answer with an error although the transfer itself worked, because the file
  // it would name has been removed.
  EXPECT_EQ(fetched.error(), "download: the transcript was deleted meanwhile");
  EXPECT_TRUE(!fs::exists(audio()) || fs::is_empty(audio()));
  EXPECT_FALSE(fs::exists(*app_data_dir() / "transcripts" / "job-demo-1.json"));
}

TEST_F(LibraryActions, AudioDownloadFailuresAndPresignedUrlsWithoutToken) {
  sign_in_demo();
  knobs({{"audio_status", 403}});
  auto refused = call_command("download_cloud_audio", {{"jobId", "job-demo-2"}});
  EXPECT_EQ(refused.error().rfind("server 403: ", 0), 0u) << refused.error();
  knobs({{"audio_status", 0}});
  auto ok = call_command("download_cloud_audio", {{"jobId", "job-demo-2"}});
  ASSERT_TRUE(ok) << ok.error();
  auto got = standin.requests_to("/storage/audio/job-demo-2.wav");
  // The refused attempt and the successful one both reached the storage path. The second is
  // examined: its link is not under the site's API, so the bearer token must not go along.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].has_header("authorization"));

  knobs({{"audio_expired", true}});
  auto expired = call_command("download_cloud_audio", {{"jobId", "job-demo-3"}});
  // An expired link is reported with the status the storage gave, 410.
  EXPECT_NE(expired.error().find("410"), std::string::npos) << expired.error();
}

// Asking for sizes must not create the data folder: missing folders count as 0 bytes.
TEST_F(LibraryActions, AppDataStatsCreatesNothing) {
  auto r = call_command("app_data_stats", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(*app_data_dir()));
  EXPECT_EQ((*r)["total_bytes"], 0);
  EXPECT_EQ((*r)["recordings_is_default"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // Compares the full list of keys in order, so an added, missing or renamed key fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"data_dir", "models_bytes", "recordings_bytes",
                                      "recordings_dir", "recordings_is_default", "tmp_bytes",
                                      "total_bytes", "transcripts_bytes", "transcripts_dir"}));
  // Doubled and trailing slashes do not matter when two folders are compared, but case does.
  EXPECT_TRUE(same_folder_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_folder_path("/a/B", "/a/b"));
}

TEST(Storage, DirSizeIgnoresSymlinks) {
  fs::path root = *app_data_dir() / "measure";
  fs::create_directories(root / "sub");
  std::ofstream(root / "ten.bin") << std::string(10, 'x');
  std::ofstream(root / "sub" / "five.bin") << std::string(5, 'x');
  fs::path outside = *app_data_dir() / "big.bin";
  std::ofstream(outside) << std::string(1000, 'x');
  fs::create_symlink(outside, root / "link.bin");
  // Leads back to a folder that contains `root`, so a walk that followed links would go round in a
  // circle.
  fs::create_directory_symlink(*app_data_dir(), root / "loop");
  // 10 + 5 bytes. The 1000 bytes behind the link are not counted, and below a missing folder or a
  // plain file measures 0.
  EXPECT_EQ(dir_size(root), 15u);
  EXPECT_EQ(dir_size(root / "missing"), 0u);
  EXPECT_EQ(dir_size(root / "ten.bin"), 0u);
}

TEST_F(LibraryActions, ClearTempSumsAndEmptiesOnlyItsThreeFolders) {
  // With no data folder yet, clearing frees 0 bytes and must not create "tmp" on the way.
  auto none = call_command("clear_temp", Json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(fs::exists(*app_data_dir() / "tmp"));

  const fs::path base = *ensure_app_data_dir();
  write_file(base / "tmp" / "a", 100);
  write_file(base / "tmp" / "b", 100);
  write_file(base / "tmp" / "sub" / "c", 100);
  write_file(base / "models" / "m.bin", 50);
  write_file(base / "transcripts" / "t.json", 70);
  write_file(default_recordings_dir() / "r.wav", 30);
  auto stats = call_command("app_data_stats", Json::object());
  // 300 in "tmp", subfolder included, 50 in "models", 70 in "transcripts" and 30 in the recordings
  // make 450.
  EXPECT_EQ((*stats)["total_bytes"], 300 + 50 + 70 + 30);

  auto freed = call_command("clear_temp", Json::object());
  ASSERT_TRUE(freed) << freed.error();
  // 300 from "tmp" and 50 from "models". Both folders are emptied but stay in place, while
  // transcripts and the default recordings folder are left alone.
  EXPECT_EQ(*freed, 350);
  EXPECT_TRUE(fs::is_directory(base / "tmp") && fs::is_empty(base / "tmp"));
  EXPECT_TRUE(fs::is_directory(base / "models") && fs::is_empty(base / "models"));
  EXPECT_FALSE(fs::exists(base / "recordings"));
  EXPECT_TRUE(fs::exists(base / "transcripts" / "t.json"));
  EXPECT_TRUE(fs::exists(default_recordings_dir() / "r.wav"));
}

// A crash leaves the atomic writer's temporary files: a partial download beside the audio,
// the consent file's, a transcript's. The next start takes them, and only them: a file of
// this run, a name the writer does not make, a folder not of the program stay.
TEST_F(LibraryActions, TemporaryFilesACrashLeftInTheDataFoldersAreSweptAtStart) {
  const fs::path base = *ensure_app_data_dir();
  // An hour back stands for an earlier run: age is what separates a crash's leftover from a
  // download still in progress.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    fs::path path;
    bool old;
    bool swept;
  };
  // The writer's names have a leading dot, then the target's name, ".tmp-" and six letters or
  // digits. "a1B2" has four, so that file stays although it is old.
  const std::vector<Case> cases = {
      {base / "audio" / ".job12.m4a.tmp-a1B2c3", true, true},
      {base / ".telemetry_consent.json.tmp-Zz9y8x", true, true},
      {base / ".distinct_id.tmp-000000", true, true},
      {base / "transcripts" / ".t1.json.tmp-abcdef", true, true},
      {base / "audio" / ".job13.m4a.tmp-new000", false, false},  // a download of this run
      {base / "audio" / "job12.m4a", true, false},
      {base / "audio" / ".job12.m4a.tmp-a1B2", true, false},  // not the writer's name
      {base / "tmp" / ".x.tmp-a1B2c3", true, false},          // emptied by clear_temp only
  };
  for (const auto& c : cases) {
    write_file(c.path, 10);
    // Set after the write, because writing the file sets its time to now.
    if (c.old) fs::last_write_time(c.path, old);
  }
  // The sweep answers how many files it removed, which are the four marked as swept.
  EXPECT_EQ(sweep_left_temporaries(), 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.swept) << c.path;
}

namespace {
// Answers at once with what the test has set. An empty optional stands for a dialog closed without
// a choice.
struct FakeDialogs : Dialogs {
  std::optional<std::string> answer;
  std::optional<std::string> choose_folder() override { return answer; }
};
}  // namespace

// The folder as a path handle (core/path_handle.h): a name that is not UTF-8 keeps its bytes.
TEST_F(LibraryActions, PickFolderAnswersThePathHandleOrNull) {
  FakeDialogs d;
  services().dialogs = &d;
  // Names in valid UTF-8 pass unchanged, accents included. The bytes FF FE cannot stand in JSON
  // text, so that path becomes a file URL with the space as %20 and the two bytes as %FF%FE.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Music", "/home/u/Music"},
      {"/home/u/Caf\xc3\xa9", "/home/u/Caf\xc3\xa9"},
      {"/home/u/Aufnahmen \xff\xfe", "file:///home/u/Aufnahmen%20%FF%FE"},
  };
  for (const auto& [chosen, answer] : cases) {
    d.answer = chosen;
    auto a = call_command("pick_folder", Json::object());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, Json(answer));
  }
  d.answer.reset();
  EXPECT_TRUE(call_command("pick_folder", Json::object())->is_null());
  // `d` lives on this test's stack, so the shared pointer to it is cleared before it goes.
  services().dialogs = nullptr;
}
