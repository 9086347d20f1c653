#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "core/command_table.h"
#include "integrations/webhook.h"
#include "integrations_fixture.h"
#include "shell/command_registry.h"

using namespace tallow;
using namespace tallow::integrations;
using integrationstest::IntegrationsTest;
using std::chrono::milliseconds;

namespace {

// Each choice shows up in the body: the quotes in the filename need escaping, `language` stays
// unset and becomes null, and the segments name "text" before "start" so that sorted keys cannot
// come from the input's order.
IntegrationPayload sample_payload() {
  IntegrationPayload p;
  p.job_id = "job-7";
  p.filename = "Talk \"one\".mp3";
  p.transcript_text = "hello world";
  p.segments = Json::parse(R"([{"text":"hello","start":0},{"text":"world","start":1.5}])");
  p.duration_seconds = 5.0;
  p.source = "watch";
  return p;
}

}  // namespace

// Every object of the body, the segments' included, has its keys in ascending byte order.
TEST(WebhookBody, KeysSortedDurationKeepsItsFractionAbsentValuesNull) {
  // The pieces join into one exact text, so a change in spacing, key order or number form fails
  // here, not just a change in meaning.
  EXPECT_EQ(
      to_compact(webhook_body(sample_payload())),
      R"({"duration_seconds":5.0,"filename":"Talk \"one\".mp3","job_id":"job-7",)"
      R"("language":null,"segments":[{"start":0,"text":"hello"},{"start":1.5,"text":"world"}],)"
      R"("source":"watch","transcript_text":"hello world"})");

  IntegrationPayload p = sample_payload();
  p.language = "de";
  // JSON has no form for NaN or infinity, so a duration that is not finite leaves as null, like an
  // absent one.
  for (auto [duration, expected] :
       {std::pair<std::optional<double>, const char*>{std::nullopt, "null"},
        {NAN, "null"},
        {INFINITY, "null"},
        {42.0, "42.0"},
        {0.25, "0.25"}}) {
    p.duration_seconds = duration;
    std::string body = to_compact(webhook_body(p));
    // The comma belongs to the search: without it, 42.0 would also match the start of a longer
    // number such as 42.05.
    EXPECT_NE(body.find(std::string("\"duration_seconds\":") + expected + ","), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("language":"de")"), std::string::npos);
  }
}

// Configured names follow in byte order, where capitals come before small letters, so
// "content-type" lands after "X-Signature". The configured content type does not replace the
// built-in one: both stay in the request.
TEST(WebhookRequest, ContentTypeFirstThenConfiguredHeadersByName) {
  WebhookSettings s;
  s.url = "http://127.0.0.1:1/hook";
  s.headers = {
      {"X-Signature", "abc"}, {"content-type", "text/plain"}, {"Authorization", "Bearer t"}};
  auto req = webhook_request(s, "{}");
  ASSERT_TRUE(req) << req.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : req->headers) got.emplace_back(h.name, h.value);
  std::vector<std::pair<std::string, std::string>> want = {{"content-type", "application/json"},
                                                           {"Authorization", "Bearer t"},
                                                           {"X-Signature", "abc"},
                                                           {"content-type", "text/plain"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(*req->body, "{}");
}

TEST(WebhookRequest, HeaderThatCouldBreakTheHeaderBlockIsRefused) {
  struct Case {
    std::string name, value, error;
  };
  // The value with a NUL byte is built with its length, 3, because a plain literal would end at
  // that byte and arrive as a harmless "a".
  for (const Case& c : std::vector<Case>{
           {"Bad Name", "x", "builder error: invalid HTTP header name"},
           {"X-Evil\r\nInjected", "x", "builder error: invalid HTTP header name"},
           {"", "x", "builder error: invalid HTTP header name"},
           {"X-Token", "a\r\nX-Injected: 1",
            "builder error: invalid HTTP header value for X-Token"},
           {"X-Token", std::string("a\0b", 3),
            "builder error: invalid HTTP header value for X-Token"},
       }) {
    WebhookSettings s;
    s.url = "http://127.0.0.1:1/hook";
    s.headers = {{c.name, c.value}};
    auto req = webhook_request(s, "{}");
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error(), c.error);
    // The value, which may be a credential, never reaches the text.
    EXPECT_EQ(req.error().find("X-Injected"), std::string::npos);
  }
}

// The pause after failed attempt k is 250 ms times 2^(k-1): k = 6 gives 250 * 32 = 8000, and k = 7
// would give 16000 but is held at 8000.
TEST(WebhookBackoff, DoublesFrom250MsUpTo8Seconds) {
  std::vector<long> got;
  for (uint32_t k = 1; k <= 9; ++k) got.push_back(webhook_backoff(k).count());
  EXPECT_EQ(got, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 8000, 8000, 8000}));
}

// The 200 bytes count the answer's text alone, without the "status" prefix or the ellipsis.
// Exactly 200 bytes pass unmarked, while byte 201 brings the cut and the ellipsis.
TEST(WebhookStatusError, AnswerTextCutAt200BytesOnACharacterBoundary) {
  const std::string ell = "\xE2\x80\xA6";
  std::string two_hundred(200, 'a');
  EXPECT_EQ(webhook_status_error(500, two_hundred), "status 500: " + two_hundred);
  EXPECT_EQ(webhook_status_error(400, two_hundred + "b"), "status 400: " + two_hundred + ell);
  // "é" takes bytes 199 and 200: it leaves whole.
  std::string straddling = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(webhook_status_error(502, straddling), "status 502: " + std::string(199, 'a') + ell);
  EXPECT_EQ(webhook_status_error(404, ""), "status 404: ");
}

// The hook has more failures in store than there are attempts, so all ten are spent. Ten attempts
// have nine pauses between them, with none after the last.
TEST_F(IntegrationsTest, PostWebhookRetriesEveryFailureWithTheBackoffSchedule) {
  WebhookSettings s;
  s.url = hook_url("all-fail");
  s.max_attempts = 10;
  fail_hook("all-fail", 100, 500, std::string(250, 'x'));
  auto r = post_webhook(s, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "status 500: " + std::string(200, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(deliveries("all-fail").size(), 10u);
  std::vector<milliseconds> want = {milliseconds(250),  milliseconds(500),  milliseconds(1000),
                                    milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                    milliseconds(8000), milliseconds(8000), milliseconds(8000)};
  EXPECT_EQ(pauses(), want);
}

// Attempts 1 and 2 get 503 and the third gets 200, which makes three requests and two pauses. The
// other two attempts allowed by the settings stay unused.
TEST_F(IntegrationsTest, PostWebhookStopsAtTheFirstAcceptedAttempt) {
  WebhookSettings s;
  s.url = hook_url("third");
  s.max_attempts = 5;
  s.headers = {{"X-Secret", "s3"}};
  fail_hook("third", 2, 503);
  auto r = post_webhook(s, Json{{"a", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 200);
  auto got = deliveries("third");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, R"({"a":1})");
  // Header names are compared without regard to case, as HTTP treats them. A missing header gives
  // an empty string, which fails the comparisons below.
  auto header = [&](const char* name) {
    for (const auto& [k, v] : got[2].headers)
      if (strcasecmp(k.c_str(), name) == 0) return v;
    return std::string();
  };
  EXPECT_EQ(header("User-Agent"), "Tallowmere-Desktop/0.1");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("X-Secret"), "s3");
  EXPECT_EQ(pauses(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
}

TEST_F(IntegrationsTest, PostWebhookEdgeCases) {
  WebhookSettings s;
  EXPECT_EQ(post_webhook(s, Json::object()).error(), "webhook URL not set");

  // One attempt, no pause.
  s.url = hook_url("once");
  s.max_attempts = 1;
  fail_hook("once", 1, 400, "bad");
  EXPECT_EQ(post_webhook(s, Json::object()).error(), "status 400: bad");
  EXPECT_TRUE(pauses().empty());

  // A header the client cannot send spends every attempt without sending anything.
  s.url = hook_url("never");
  s.max_attempts = 3;
  s.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(post_webhook(s, Json::object()).error(), "builder error: invalid HTTP header name");
  EXPECT_TRUE(deliveries("never").empty());
  // A request that fails while it is being built counts as a failed attempt, so three of them
  // pause twice, just as attempts answered by the server would.
  EXPECT_EQ(pauses(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));

  // A redirect is an answer like any other, not followed.
  s.headers.clear();
  s.max_attempts = 1;
  standin::Scripted moved = cloudtest::answer(302, "");
  moved.headers["Location"] = hook_url("target");
  standin.script("POST", "/hooks/moved", moved);
  s.url = hook_url("moved");
  EXPECT_EQ(post_webhook(s, Json::object()).error(), "status 302: ");
  // A followed redirect would show up here as a delivery to the second hook.
  EXPECT_TRUE(deliveries("target").empty());
}

TEST_F(IntegrationsTest, DeliveryLogsItsOutcomeAndSkipsWhenDisabled) {
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("log");
  });
  // The clock is pinned so that whole entries, time included, can be compared.
  svc.clock.now = 1'717'000'000;
  deliver_webhook(sample_payload());
  const size_t body_bytes = to_compact(webhook_body(sample_payload())).size();
  auto log = settings().webhook_log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (WebhookLogEntry{1'717'000'000, hook_url("log"), 200, true,
                                     "delivered (" + std::to_string(body_bytes) + " bytes)"}));

  // Three failures use up the attempts of one delivery, yet they add a single entry. Its status is
  // 0, and the code 500 appears only in the message.
  fail_hook("log", 3, 500, "down");
  deliver_webhook(sample_payload());
  log = settings().webhook_log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1],
            (WebhookLogEntry{1'717'000'000, hook_url("log"), 0, false, "status 500: down"}));

  configure([](Settings& s) { s.webhook.enabled = false; });
  deliver_webhook(sample_payload());
  configure([](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = "";
  });
  deliver_webhook(sample_payload());
  // One request came from the first delivery and three from the failed one. The disabled delivery
  // and the one without a URL add neither a request nor an entry.
  EXPECT_EQ(deliveries("log").size(), 4u);
  EXPECT_EQ(settings().webhook_log.size(), 2u);
}

TEST_F(IntegrationsTest, FullLogDropsItsOldestEntry) {
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("full");
    // Fills the log to its limit of 20, so the next entry has to push out "old 0".
    for (int i = 0; i < 20; ++i)
      s.webhook_log.push_back({i, "old", 200, true, "old " + std::to_string(i)});
  });
  svc.clock.now = 99;
  deliver_webhook(sample_payload());
  auto log = settings().webhook_log;
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log.front().message, "old 1");
  EXPECT_EQ(log.back().at, 99);
  EXPECT_TRUE(log.back().ok);
}

// Deliveries ending together and the page saving its settings meanwhile: every delivery's
// entry is kept (the page's own copy of the log, read before them, never wins), the
// page's change is kept, and the log never grows past 20.
TEST_F(IntegrationsTest, LogUnderConcurrentDeliveriesAndSettingsSaves) {
  // The saver thread below calls set_settings through this table, so the commands are registered
  // before it starts.
  register_all_commands(tallow::testing::fresh_command_table());
  configure([&](Settings& s) {
    s.webhook.enabled = true;
    s.webhook.url = hook_url("busy");
  });
  const Json page = Json(settings_to_json(settings()));  // what the page read: an empty log

  // Runs deliveries while another thread saves the page's stale document ten times, each time with
  // a new folder. The last save wins, so a round ends on folder first_folder + 9. Deliveries and
  // saver are both finished before it returns, so the checks that follow see a settled state.
  auto round = [&](int deliveries_now, int first_folder) {
    std::vector<rt::JoinHandle<rt::Unit>> running;
    for (int i = 0; i < deliveries_now; ++i)
      running.push_back(start_webhook_delivery(sample_payload()));
    std::thread saver([&] {
      for (int i = 0; i < 10; ++i) {
        Json doc = page;
        doc["watch"]["library_folder_id"] = "folder-" + std::to_string(first_folder + i);
        auto r = tallow::testing::call_command("set_settings", {{"settings", doc}});
        EXPECT_TRUE(r) << r.error();
      }
    });
    for (auto& h : running) (void)h.wait();
    saver.join();
  };

  round(12, 0);
  Settings after = settings();
  EXPECT_EQ(after.webhook_log.size(), 12u);
  EXPECT_EQ(after.watch.library_folder_id, "folder-9");
  for (const WebhookLogEntry& e : after.webhook_log) EXPECT_TRUE(e.ok) << e.message;

  // The two rounds log 12 + 12 = 24 deliveries: the hook has seen all 24, and the log keeps 20.
  round(12, 10);
  after = settings();
  EXPECT_EQ(after.webhook_log.size(), 20u);
  EXPECT_EQ(after.watch.library_folder_id, "folder-19");
  EXPECT_EQ(deliveries("busy").size(), 24u);
  // What is on disk is what the store answers.
  reset_settings_cache_for_tests();
  EXPECT_EQ(settings().webhook_log.size(), 20u);
}
