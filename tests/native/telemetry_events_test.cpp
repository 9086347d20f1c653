// Analytics events: the consent rule, the flush threshold, batches of 64, the exact batch
// body, and the 8-second limit of a flush.
#include <chrono>
#include <cstdint>
#include <limits>

#include "config/version.h"
#include "telemetry_fixture.h"

using namespace tallow::telemetry;
using telemetrytest::TelemetryTest;
namespace fs = std::filesystem;
using tallow::Json;

namespace {

std::vector<TelemetryEvent> numbered(int n) {
  std::vector<TelemetryEvent> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"e" + std::to_string(i), "anon", Json::object(), 1700000000u + i});
  return out;
}

std::vector<std::string> names_in(const std::string& body) {
  std::vector<std::string> out;
  auto parsed = nlohmann::json::parse(body);
  for (const auto& e : parsed["batch"]) out.push_back(e["event"]);
  return out;
}

// Queues events straight into the queue, as if tracked while no flush ran.
void push(const std::vector<TelemetryEvent>& events) {
  for (const auto& e : events) push_event_for_tests(e);
}

}  // namespace

TEST(TelemetryTimestamps, Rfc3339InUtcWithANumericOffset) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, ""},
      {std::numeric_limits<uint64_t>::max(), ""},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(rfc3339_utc(secs), text) << secs;
}

TEST(TelemetryBatch, TheBodyHasSortedKeysAndTheEventsOwnPropertiesOverTheStandardOnes) {
  std::vector<TelemetryEvent> events = {
      {"opened", "user-1",
       Json{{"zeta", 1}, {"platform", "desktop"}, {"nested", {{"b", 1}, {"a", 2}}}}, 1700000000},
      {"nulls", "anon-2", Json(nullptr), 0},
      {"list", "anon-2", Json::array({1, 2}), 1},
      {"text", "anon-2", Json("x"), 2},
  };
  std::string std_props = R"("$lib":"tallowmere-desktop","$lib_version":")" TALLOWMERE_VERSION
                          R"(","app_version":")" TALLOWMERE_VERSION R"(",)";
  std::string expected =
      R"({"api_key":"key-1","batch":[)"
      R"({"event":"opened","properties":{)" +
      std_props +
      R"("distinct_id":"user-1","nested":{"a":2,"b":1},"os":"linux","platform":"desktop","zeta":1},)"
      R"("timestamp":"2023-11-14T22:13:20+00:00"},)"
      R"({"event":"nulls","properties":{)" +
      std_props +
      R"("distinct_id":"anon-2","os":"linux","platform":"linux"},"timestamp":"1970-01-01T00:00:00+00:00"},)"
      R"({"event":"list","properties":{)" +
      std_props +
      R"("distinct_id":"anon-2","os":"linux","platform":"linux"},"timestamp":"1970-01-01T00:00:01+00:00"},)"
      R"({"event":"text","properties":{)" +
      std_props +
      R"("distinct_id":"anon-2","os":"linux","platform":"linux"},"timestamp":"1970-01-01T00:00:02+00:00"}]})";
  EXPECT_EQ(batch_body(events, "key-1"), expected);
}

TEST_F(TelemetryTest, WithoutConsentNothingIsQueuedAndNothingIsSent) {
  for (bool decided : {false, true}) {
    if (decided) consent(false);
    track_event("ignored", Json::object());
    EXPECT_TRUE(queued_events_for_tests().empty());
    push(numbered(3));
    EXPECT_TRUE(flush_telemetry().ok());
    EXPECT_EQ(queued_events_for_tests().size(), 3u) << "nothing is taken without consent";
    reset_telemetry_queue_for_tests();
  }
  EXPECT_TRUE(batches().empty());
}

TEST_F(TelemetryTest, AnEventIsQueuedWithItsDistinctIdAndTime) {
  consent(true);
  svc.clock.now = 1700000042;
  store_identity("someone");
  track_event("opened", Json{{"screen", "home"}});
  auto q = queued_events_for_tests();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].name, "opened");
  EXPECT_EQ(q[0].distinct_id, "someone");
  EXPECT_EQ(q[0].time, 1700000042u);
  EXPECT_EQ(q[0].properties, (Json{{"screen", "home"}}));
}

TEST_F(TelemetryTest, TheSixteenthQueuedEventStartsOneFlush) {
  consent(true);
  for (int i = 0; i < 15; ++i) track_event("e" + std::to_string(i), Json::object());
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(queued_events_for_tests().size(), 15u);

  track_event("e15", Json::object());
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  auto names = names_in(sent[0].body);
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "e0");
  EXPECT_EQ(names.back(), "e15");
  EXPECT_TRUE(queued_events_for_tests().empty());
}

TEST_F(TelemetryTest, AFlushSendsTheSixtyFourOldestAndKeepsTheRest) {
  consent(true);
  push(numbered(100));
  ASSERT_TRUE(flush_telemetry().ok());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  auto names = names_in(sent[0].body);
  ASSERT_EQ(names.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(names[i], "e" + std::to_string(i));
  auto left = queued_events_for_tests();
  ASSERT_EQ(left.size(), 36u);
  EXPECT_EQ(left.front().name, "e64");
  EXPECT_EQ(left.back().name, "e99");
}

TEST_F(TelemetryTest, TheRequestCarriesTheExactBodyWithItsHeaders) {
  consent(true);
  svc.clock.now = 1700000000;
  write(kAnonIdFile, "anon-fixed");
  track_event("app_launch", Json::object());
  track_event("screen_viewed", Json{{"screen", "home"}, {"$lib", "page"}});
  ASSERT_TRUE(flush_telemetry().ok());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("User-Agent"), "Tallowmere-Desktop/" TALLOWMERE_VERSION);
  EXPECT_EQ(
      sent[0].body,
      R"({"api_key":"standin-analytics-key","batch":[)"
      R"({"event":"app_launch","properties":{"$lib":"tallowmere-desktop","$lib_version":")" TALLOWMERE_VERSION
      R"(",)"
      R"("app_version":")" TALLOWMERE_VERSION
      R"(","distinct_id":"anon-fixed","os":"linux","platform":"linux"},)"
      R"("timestamp":"2023-11-14T22:13:20+00:00"},)"
      R"({"event":"screen_viewed","properties":{"$lib":"page","$lib_version":")" TALLOWMERE_VERSION
      R"(",)"
      R"("app_version":")" TALLOWMERE_VERSION
      R"(","distinct_id":"anon-fixed","os":"linux","platform":"linux",)"
      R"("screen":"home"},"timestamp":"2023-11-14T22:13:20+00:00"}]})");
}

TEST_F(TelemetryTest, AnEmptyQueueMakesNoRequestAndAFailedBatchIsNotSentAgain) {
  consent(true);
  ASSERT_TRUE(flush_telemetry().ok());
  EXPECT_TRUE(batches().empty());

  standin.script("POST", "/analytics/batch", cloudtest::answer(500, R"({"error":"down"})"));
  push(numbered(3));
  ASSERT_TRUE(flush_telemetry().ok());
  EXPECT_TRUE(queued_events_for_tests().empty());
  standin.clear_scripts();
  track_event("newer", Json::object());
  ASSERT_TRUE(flush_telemetry().ok());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(names_in(sent[1].body), std::vector<std::string>{"newer"});
}

TEST_F(TelemetryTest, EventsWaitWhileConsentIsWithdrawnAndGoOutWhenGivenAgain) {
  consent(true);
  for (int i = 0; i < 10; ++i) track_event("kept", Json::object());
  consent(false);
  ASSERT_TRUE(flush_telemetry().ok());
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(queued_events_for_tests().size(), 10u);
  consent(true);
  ASSERT_TRUE(flush_telemetry().ok());
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(names_in(batches()[0].body).size(), 10u);
}

TEST_F(TelemetryTest, AnUnreadableConsentEndsTheFlushWithTheReadError) {
  push(numbered(2));
  fs::create_directory(data_dir() / kConsentFile);
  auto st = flush_telemetry();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "read: Is a directory (os error 21)");
  EXPECT_EQ(queued_events_for_tests().size(), 2u);
}

TEST_F(TelemetryTest, AStalledAnalyticsHostCostsAFlushEightSecondsAndTheBatch) {
  EXPECT_EQ(flush_timeout_ms(), 8000);
  // The same limit, shorter, so the test does not wait the eight seconds through; put
  // back however the test ends.
  struct ShortLimit {
    ShortLimit() { set_flush_timeout_ms_for_tests(600); }
    ~ShortLimit() { set_flush_timeout_ms_for_tests(0); }
  } short_limit;
  consent(true);
  standin.hold("POST", "/analytics/batch");
  push(numbered(3));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flush_telemetry().ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  // The flush's time limit (libcurl's whole-transfer limit, not the stall rule's "timed out:
  // less than …") ended it, whether or not the request had reached the host by then (a
  // loaded machine may not have got it there), and the batch is gone. The kind is the
  // transfer's code, never libcurl's wording.
  EXPECT_NE(log.find("[telemetry] batch not sent in time: error sending request for url ("),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("timed out: less than"), std::string::npos) << log;
  EXPECT_TRUE(queued_events_for_tests().empty());
}

namespace {

// Lets the loop through `rounds` pauses, then ends it as an abort would.
class CountingSleeper : public tallow::Sleeper {
 public:
  explicit CountingSleeper(int rounds) : rounds_(rounds) {}
  bool sleep(std::chrono::milliseconds d) override {
    pauses.push_back(d);
    return static_cast<int>(pauses.size()) <= rounds_;
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  int rounds_;
};

}  // namespace

TEST_F(TelemetryTest, TheFlushLoopWaitsAMinuteBeforeEachFlush) {
  consent(true);
  CountingSleeper sleeper(2);
  tallow::services().sleeper = &sleeper;
  push(numbered(70));
  telemetry_flush_loop();
  tallow::services().sleeper = &svc.sleeper;
  EXPECT_EQ(sleeper.pauses, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(60))));
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(names_in(sent[0].body).size(), 64u);
  EXPECT_EQ(names_in(sent[1].body).size(), 6u);
}
