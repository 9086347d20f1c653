/*
 * Checks how a finished transcript goes out to a webhook, a Notion page and an Obsidian note, and
 * how the combined outcome is reported. The payload is either a ready-made sample or built from a
 * job's result, with the job document asked for only when no title was passed in. Notion and
 * Obsidian report within the returned outcome, while webhook deliveries of a dispatch finish on
 * their own, so tests wait with eventually before they read the receiver or the log. The webhook
 * test command answers with the status itself and needs no such wait.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/command_table.h"
#include "integrations/dispatch.h"
#include "integrations_fixture.h"
#include "shell/command_registry.h"

using namespace tallow;
using namespace tallow::integrations;
using integrationstest::eventually;
using integrationstest::IntegrationsTest;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

TEST(IntegrationsOutcome, JsonByteForByte) {
  EXPECT_EQ(to_compact(outcome_json(IntegrationsOutcome{})),
            R"({"notion_attempted":false,"notion_error":null,"obsidian_attempted":false,)"
            R"("obsidian_error":null,"obsidian_path":null,"webhook_attempted":false})");
  // The initializer goes by position: three flags, then the Notion error, the Obsidian error and
  // the note's path. The JSON orders its keys alphabetically instead, and an empty optional is
  // written as null, so the page finds all six keys each time.
  IntegrationsOutcome o{true, true, true, "Notion 400: no", std::nullopt, "/v/T/x.md"};
  EXPECT_EQ(to_compact(outcome_json(o)),
            R"({"notion_attempted":true,"notion_error":"Notion 400: no","obsidian_attempted":true,)"
            R"("obsidian_error":null,"obsidian_path":"/v/T/x.md","webhook_attempted":true})");
}

TEST(IntegrationsPayload, TextAndSegmentsOfAResultDocument) {
  struct Case {
    const char* what;
    const char* doc;
    const char* text;
    const char* segments;
  };
  // A transcript that is a string wins, and its segments are then empty even if the document has
  // some. An object is asked for its own segments first, then the top level. Texts are joined with
  // one space, and an empty text still counts: "a", "" and "b" give "a", two spaces, "b". Entries
  // without a string text add nothing, not even a space.
  std::vector<Case> cases = {
      {"transcript as text", R"({"transcript":"all of it","segments":[{"text":"x"}]})", "all of it",
       "[]"},
      {"wrapped segments", R"({"transcript":{"segments":[{"text":"a"},{"text":""},{"text":"b"}]}})",
       "a  b", R"([{"text":"a"},{"text":""},{"text":"b"}])"},
      {"wrapper without segments", R"({"transcript":{"text":"t"}})", "", "[]"},
      {"top-level segments", R"({"segments":[{"text":"one"},{"text":"two"}]})", "one two",
       R"([{"text":"one"},{"text":"two"}])"},
      {"wrapper without segments, top-level ones", R"({"transcript":{},"segments":[{"text":"z"}]})",
       "z", R"([{"text":"z"}])"},
      {"segments an object", R"({"transcript":{"segments":{"text":"no"}}})", "",
       R"({"text":"no"})"},
      {"texts that are not texts are skipped",
       R"({"segments":[{"text":1},"bare",{"text":"kept"},{"text":null},{"text":"too"}]})",
       "kept too", R"([{"text":1},"bare",{"text":"kept"},{"text":null},{"text":"too"}])"},
      {"transcript null", R"({"transcript":null})", "", "[]"},
      {"not an object", R"([1,2])", "", "[]"},
  };
  for (const Case& c : cases) {
    ResultText r = transcript_from_result(Json::parse(c.doc));
    EXPECT_EQ(r.transcript_text, c.text) << c.what;
    // Segments are handed on as found, including entries that gave no text and even a value that
    // is not an array.
    EXPECT_EQ(to_compact(r.segments), c.segments) << c.what;
  }
}

TEST_F(IntegrationsTest, NothingEnabledAttemptsNothing) {
  EXPECT_EQ(to_compact(outcome_json(dispatch_integrations(notion_test_payload()))),
            to_compact(outcome_json(IntegrationsOutcome{})));
  // Switched on but without a URL counts as not attempted, unlike Notion without a token, which is
  // attempted and reports an error.
  configure([](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = "";
  });
  EXPECT_FALSE(dispatch_integrations(notion_test_payload()).webhook_attempted);
}

TEST_F(IntegrationsTest, EveryEnabledDestinationRunsAndAFailureStopsNoOther) {
  const fs::path vault = fs::path(getenv("HOME")) / "Vault";
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("all");
    s.notion.enabled = true;  // no token
    s.obsidian.enabled = true;
    s.obsidian.vault_path = vault.string();
  });
  IntegrationsOutcome o = dispatch_integrations(notion_test_payload());
  EXPECT_TRUE(o.webhook_attempted);
  EXPECT_TRUE(o.notion_attempted);
  EXPECT_EQ(o.notion_error, "Notion api_token missing");
  EXPECT_TRUE(o.obsidian_attempted);
  EXPECT_EQ(o.obsidian_error, std::nullopt);
  ASSERT_TRUE(o.obsidian_path);
  EXPECT_TRUE(fs::exists(*o.obsidian_path));
  // Waits for the log entry, since the delivery may still be running when dispatch returns. One
  // entry and one delivery also show that the success was not repeated.
  ASSERT_TRUE(eventually([&] { return settings().webhook_log.size() == 1; }));
  EXPECT_EQ(deliveries("all").size(), 1u);
  EXPECT_EQ(Json::parse(deliveries("all")[0].body)["source"], "test");
}

TEST_F(IntegrationsTest, DispatchForJobBuildsThePayloadFromTheResult) {
  sign_in_demo();
  const fs::path vault = fs::path(getenv("HOME")) / "Vault";
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("job");
    s.obsidian.enabled = true;
    s.obsidian.vault_path = vault.string();
  });
  standin.script(
      "GET", "/api/v1/jobs/j1/result",
      cloudtest::answer(200, R"({"transcript":{"segments":[{"text":"Hi"},{"text":"there"}]},)"
                             R"("duration_seconds":42,"language":"fr"})"));
  // Both names are present so that the body below shows "filename" being preferred to "name".
  standin.script("GET", "/api/v1/jobs/j1",
                 cloudtest::answer(200, R"({"filename":"Meeting.mp3","name":"other"})"));
  auto r = dispatch_for_job("j1", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["webhook_attempted"], true);
  ASSERT_TRUE((*r)["obsidian_path"].is_string());
  // The first ten characters are the date, as in 2024-03-01, and are skipped so that the check
  // does not depend on the day.
  EXPECT_EQ(fs::path((*r)["obsidian_path"].get<std::string>()).filename().string().substr(10),
            "-meeting.md");
  ASSERT_TRUE(eventually([&] { return deliveries("job").size() == 1; }));
  // The whole number 42 comes out as 42.0 because the duration is held as a floating-point value.
  // The source was not given and falls back to "drag".
  EXPECT_EQ(
      deliveries("job")[0].body,
      R"({"duration_seconds":42.0,"filename":"Meeting.mp3","job_id":"j1","language":"fr",)"
      R"("segments":[{"text":"Hi"},{"text":"there"}],"source":"drag","transcript_text":"Hi there"})");
  // The job itself was asked for without a wait.
  auto asked = standin.requests_to("/api/v1/jobs/j1");
  // The lookup goes by prefix, so it finds both requests: the result first, then the job document
  // for the title.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/v1/jobs/j1/result?format=json");
  EXPECT_EQ(asked[1].target, "/api/v1/jobs/j1");
}

TEST_F(IntegrationsTest, DispatchForJobTitleAndFieldRules) {
  sign_in_demo();
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("t");
  });
  // A duration or language of the wrong type is dropped to null and does not fail the dispatch.
  // The helper below checks this on each call.
  standin.script(
      "GET", "/api/v1/jobs/j2/result",
      cloudtest::answer(200, R"({"transcript":"text","duration_seconds":"long","language":7})"));
  // Runs one dispatch for j2 and returns the title that reached the webhook. The request log is
  // cleared each time, so the count after the last call covers that call alone. The receiver's
  // list keeps growing, hence the wait for one more delivery than before.
  auto title_of = [&](const char* job_doc, std::optional<std::string> arg, int status = 200) {
    standin.clear_log();
    standin.script("GET", "/api/v1/jobs/j2", cloudtest::answer(status, job_doc));
    size_t before = deliveries("t").size();
    auto r = dispatch_for_job("j2", arg, "watch");
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(eventually([&] { return deliveries("t").size() == before + 1; }));
    Json body = Json::parse(deliveries("t").back().body);
    EXPECT_TRUE(body["duration_seconds"].is_null());
    EXPECT_TRUE(body["language"].is_null());
    EXPECT_EQ(body["source"], "watch");
    return body["filename"].get<std::string>();
  };
  // A "filename" that is present but null ends the search with "untitled"; "name" is not tried.
  // Only missing keys lead on to "source_filename" and then "name".
  EXPECT_EQ(title_of(R"({"filename":null,"name":"Named"})", std::nullopt), "untitled");
  EXPECT_EQ(title_of(R"({"source_filename":"Src.wav","name":"Named"})", std::nullopt), "Src.wav");
  EXPECT_EQ(title_of(R"({"name":"Named"})", std::nullopt), "Named");
  EXPECT_EQ(title_of(R"({})", std::nullopt), "untitled");
  // A failed job lookup costs only the title, and the dispatch goes on.
  EXPECT_EQ(title_of(R"({"detail":"gone"})", std::nullopt, 500), "untitled");
  // An empty title that was passed in is still a title: it is kept, and the job document is not
  // requested.
  EXPECT_EQ(title_of(R"({"filename":"Unused"})", std::string("")), "");
  EXPECT_TRUE(standin.requests_to("/api/v1/jobs/j2").size() == 1u);  // the result only

  standin.script("GET", "/api/v1/jobs/j3/result", cloudtest::answer(404, R"({"detail":"no"})"));
  // Without the result there is nothing to send, so this failure ends the call, unlike a failed
  // title lookup.
  EXPECT_EQ(dispatch_for_job("j3", std::nullopt, std::nullopt).error(), "not found");
}

TEST_F(IntegrationsTest, TestCommands) {
  // test_webhook: the sample body, three attempts, no settings read, no log.
  configure([](Settings& s) { s.webhook.max_attempts = 9; });
  auto status = run_test_webhook(hook_url("probe"), std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(deliveries("probe")[0].body,
            R"({"duration_seconds":null,"filename":"test.mp3","job_id":"test-job","language":"en",)"
            R"("segments":[],"source":"test","transcript_text":"Hello from Tallowmere Desktop."})");
  // An empty sample text is kept; only an absent one is replaced by the default sentence.
  EXPECT_EQ(Json::parse(to_compact(webhook_test_body(std::string(""))))["transcript_text"], "");
  EXPECT_TRUE(settings().webhook_log.empty());

  // Five failures are more than the three attempts, so none succeeds. The setting of 9 attempts
  // plays no part. Three attempts have two pauses between them, and the second is twice as long as
  // the first: 250 ms, then 500 ms.
  fail_hook("down", 5, 500, "nope");
  EXPECT_EQ(run_test_webhook(hook_url("down"), std::nullopt).error(), "status 500: nope");
  EXPECT_EQ(deliveries("down").size(), 3u);
  EXPECT_EQ(pauses(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));

  auto bad = run_test_webhook("", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());

  // test_notion: the sample page through every enabled destination.
  configure([](Settings& s) {
    s.notion.enabled = true;
    s.notion.api_token = "secret_t";
    s.notion.database_id = "db-1";
  });
  Json outcome = run_test_notion();
  EXPECT_EQ(outcome["notion_attempted"], true);
  EXPECT_TRUE(outcome["notion_error"].is_null());
  ASSERT_EQ(notion_pages().size(), 1u);
  EXPECT_EQ(notion_pages()[0]["properties"]["Title"]["title"][0]["text"]["content"],
            "Tallowmere test page");
}

// The three commands through the command table: their arguments by the page's names, the
// answers as the page receives them.
TEST_F(IntegrationsTest, CommandsDecodeTheirArgumentsAndAnswer) {
  // Commands are registered in a fresh table, so the calls below go through the same decoding of
  // arguments that the page's calls do.
  register_all_commands(tallow::testing::fresh_command_table());
  using tallow::testing::call_command;

  auto status = call_command("test_webhook", {{"url", hook_url("cmd")}, {"sampleText", "hi"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, Json(200));
  ASSERT_EQ(deliveries("cmd").size(), 1u);
  EXPECT_EQ(Json::parse(deliveries("cmd")[0].body)["transcript_text"], "hi");
  // Three failures use up all three attempts, so the command reports the last refusal. The
  // receiver records refused requests too: entry 0 is the earlier success, entry 1 the first
  // refused attempt, whose body shows that a null sampleText means the default sentence.
  fail_hook("cmd", 3, 503, "later");
  auto refused = call_command("test_webhook", {{"url", hook_url("cmd")}, {"sampleText", nullptr}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status 503: later");
  EXPECT_EQ(Json::parse(deliveries("cmd")[1].body)["transcript_text"],
            "Hello from Tallowmere Desktop.");
  auto no_url = call_command("test_webhook", Json::object());
  ASSERT_FALSE(no_url);
  // rfind with position 0 compares only the beginning, so the rest of the message may change
  // freely.
  EXPECT_EQ(no_url.error().rfind("invalid args `url` for command `test_webhook`", 0), 0u);

  // Nothing enabled: the outcome with every key, nothing attempted.
  auto notion = call_command("test_notion", Json::object());
  ASSERT_TRUE(notion) << notion.error();
  EXPECT_EQ(to_compact(*notion), to_compact(outcome_json(IntegrationsOutcome{})));

  sign_in_demo();
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("jobs");
  });
  standin.script("GET", "/api/v1/jobs/j9/result",
                 cloudtest::answer(200, R"({"transcript":"spoken words"})"));
  auto outcome = call_command("dispatch_for_job",
                              {{"jobId", "j9"}, {"filename", nullptr}, {"source", "tray"}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["webhook_attempted"], true);
  ASSERT_TRUE(eventually([&] { return deliveries("jobs").size() == 1; }));
  Json body = Json::parse(deliveries("jobs")[0].body);
  EXPECT_EQ(body["filename"], "untitled");  // a null filename counts as absent; no job found
  EXPECT_EQ(body["source"], "tray");
  EXPECT_EQ(body["transcript_text"], "spoken words");
  standin.script("GET", "/api/v1/jobs/gone/result", cloudtest::answer(404, R"({"detail":"no"})"));
  auto gone = call_command("dispatch_for_job", {{"jobId", "gone"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "not found");
  // A number is not turned into a job id; the call fails while decoding, before any job is looked
  // up.
  auto no_job = call_command("dispatch_for_job", {{"jobId", 7}});
  ASSERT_FALSE(no_job);
  EXPECT_EQ(no_job.error().rfind("invalid args `jobId` for command `dispatch_for_job`", 0), 0u);
  // Just one entry: neither the two webhook tests nor the two failed job calls add to the log.
  ASSERT_TRUE(eventually([&] { return settings().webhook_log.size() == 1; }));
}
