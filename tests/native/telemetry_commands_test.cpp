// The telemetry commands through the command table: their answers, what they queue and
// what they start.
#include "telemetry_fixture.h"

using namespace tallow::telemetry;
using tallow::Json;
using tallow::testing::call_command;
using telemetrytest::TelemetryTest;
namespace fs = std::filesystem;

namespace {

// Copies out the names in queue order, so tests can compare the whole queue at once.
std::vector<std::string> queued_names() {
  std::vector<std::string> out;
  for (const auto& e : queued_events_for_tests()) out.push_back(e.name);
  return out;
}

}  // namespace

TEST_F(TelemetryTest, ConsentStateAnswersTheFileOrUndecided) {
  auto r = call_command("telemetry_consent_state", Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tallow::to_compact(*r), R"({"decided_at":null,"opted_in":null})");
  // The file leaves out decided_at, and the answer must still name it, as null.
  write(kConsentFile, R"({"opted_in": true})");
  EXPECT_EQ(tallow::to_compact(*call_command("telemetry_consent_state", Json::object())),
            R"({"decided_at":null,"opted_in":true})");
  fs::remove(data_dir() / kConsentFile);
  // A directory in the file's place makes the read fail for a reason other than a missing file.
  // That must be reported and not taken as undecided.
  fs::create_directory(data_dir() / kConsentFile);
  r = call_command("telemetry_consent_state", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read: Is a directory (os error 21)");
}

TEST_F(TelemetryTest, SayingYesQueuesOneOptInAndStartsOneClient) {
  // The clock is set by hand so that the saved file can be compared byte for byte.
  svc.clock.now = 1700000500;
  auto r = call_command("telemetry_set_consent", Json{{"optedIn", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(read(kConsentFile), "{\n  \"opted_in\": true,\n  \"decided_at\": 1700000500\n}");
  EXPECT_EQ(queued_names(), std::vector<std::string>{"telemetry_opt_in"});
  EXPECT_EQ(queued_events_for_tests()[0].properties, Json::object());
  auto client = bound_client();
  ASSERT_NE(client, nullptr);

  ASSERT_TRUE(call_command("telemetry_set_consent", Json{{"optedIn", true}}).ok());
  EXPECT_EQ(queued_names(), (std::vector<std::string>{"telemetry_opt_in", "telemetry_opt_in"}));
  // Saying yes again queues another event but must keep the client already running, so the
  // pointers are compared.
  EXPECT_EQ(bound_client(), client);
  EXPECT_TRUE(batches().empty()) << "no flush is started here";

  // Saying no keeps the queue and the client; nothing more is queued.
  ASSERT_TRUE(call_command("telemetry_set_consent", Json{{"optedIn", false}}).ok());
  EXPECT_EQ(queued_names().size(), 2u);
  EXPECT_EQ(bound_client(), client);
  // Without consent the command still answers ok. The event is dropped silently, so callers need
  // not check consent themselves.
  ASSERT_TRUE(call_command("telemetry_track", Json{{"event", "x"}, {"props", nullptr}}).ok());
  EXPECT_EQ(queued_names().size(), 2u);
}

TEST_F(TelemetryTest, AFailedConsentWriteQueuesNothingAndStartsNothing) {
  fs::create_directory(data_dir() / kConsentFile);  // a folder in the file's place
  auto r = call_command("telemetry_set_consent", Json{{"optedIn", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("write: ", 0), 0u) << r.error();
  EXPECT_TRUE(queued_events_for_tests().empty());
  EXPECT_FALSE(crash_reporting_running());
  // The string "yes" is not a boolean, so the call fails while its arguments are decoded.
  EXPECT_FALSE(call_command("telemetry_set_consent", Json{{"optedIn", "yes"}}).ok());
}

TEST_F(TelemetryTest, AnonIdCommandAnswersTheKeptId) {
  write(kAnonIdFile, " kept-id\n");
  // The file's surrounding blanks are trimmed from the answer.
  EXPECT_EQ(*call_command("telemetry_anon_id", Json::object()), Json("kept-id"));
  fs::remove(data_dir() / kAnonIdFile);
  auto made = call_command("telemetry_anon_id", Json::object());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->get<std::string>().size(), 36u);
  // The new id is stored exactly as answered, without a newline, so the next call finds the same
  // one.
  EXPECT_EQ(read(kAnonIdFile), made->get<std::string>());
}

TEST_F(TelemetryTest, IdentifyWhileUndecidedKeepsTheIdButQueuesNothing) {
  auto r = call_command("telemetry_identify", Json{{"id", "user@example.com"},
                                                   {"props", {{"email", "User@Example.com"}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(kDistinctIdFile), "user@example.com");
  EXPECT_TRUE(queued_events_for_tests().empty());
  // Waits for background flushes first. Without this, a batch sent late would slip past the check
  // that none was sent.
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  EXPECT_TRUE(batches().empty());

  // Once consent is given, events carry the identified id.
  ASSERT_TRUE(call_command("telemetry_set_consent", Json{{"optedIn", true}}).ok());
  // The first queued event is the opt-in itself, and it already carries the id stored before
  // consent.
  EXPECT_EQ(queued_events_for_tests()[0].distinct_id, "user@example.com");
}

TEST_F(TelemetryTest, IdentifyWithConsentSendsIdentifyUnderTheNewId) {
  consent(true);
  // A known anonymous id makes it possible to check below that the event links it to the new one.
  write(kAnonIdFile, "anon-1");
  Json props = {{"email", "User@Example.com"}, {"platform", "desktop"}, {"pro_active", false}};
  ASSERT_TRUE(
      call_command("telemetry_identify", Json{{"id", "user@example.com"}, {"props", props}}).ok());
  // No flush command was given: identifying starts a flush of its own, and the batch is complete
  // only once that task ends.
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  ASSERT_EQ(body["batch"].size(), 1u);
  auto e = body["batch"][0];
  EXPECT_EQ(e["event"], "$identify");
  EXPECT_EQ(e["properties"]["distinct_id"], "user@example.com");
  EXPECT_EQ(e["properties"]["$anon_distinct_id"], "anon-1");
  // The properties are passed on unchanged under $set, and the e-mail keeps its capitals.
  EXPECT_EQ(e["properties"]["$set"],
            (nlohmann::json{
                {"email", "User@Example.com"}, {"platform", "desktop"}, {"pro_active", false}}));

  ASSERT_TRUE(call_command("telemetry_clear_identity", Json::object()).ok());
  EXPECT_FALSE(fs::exists(data_dir() / kDistinctIdFile));
  ASSERT_TRUE(
      call_command("telemetry_track", Json{{"event", "after"}, {"props", Json::object()}}).ok());
  EXPECT_EQ(queued_events_for_tests().back().distinct_id, "anon-1");
  // The $identify event left the queue when it was sent, so only the later event remains.
  EXPECT_EQ(queued_names(), std::vector<std::string>{"after"}) << "clearing queues nothing";
}

TEST_F(TelemetryTest, FlushAnswersBeforeAnyRequestIsMade) {
  consent(true);
  // Holding the route makes the order visible: the request cannot finish before the release, so a
  // command that waited for it could not have answered yet.
  standin.hold("POST", "/analytics/batch");
  ASSERT_TRUE(call_command("telemetry_track", Json{{"event", "e"}, {"props", {{"k", 1}}}}).ok());
  auto r = call_command("telemetry_flush", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json(nullptr));
  ASSERT_TRUE(standin.wait_held(1));
  // The release has to come before the wait below, because the flush task cannot finish while its
  // request is held.
  standin.release_all();
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  EXPECT_EQ(batches().size(), 1u);
}

TEST_F(TelemetryTest, TrackAndReportErrorDecodeTheirArguments) {
  consent(true);
  // Leaving props out is an error, although an explicit null is accepted elsewhere in these tests.
  EXPECT_FALSE(call_command("telemetry_track", Json{{"event", "e"}}).ok()) << "props is required";
  EXPECT_FALSE(call_command("telemetry_track", Json{{"event", 1}, {"props", nullptr}}).ok());
  EXPECT_TRUE(queued_events_for_tests().empty());

  // Reports travel through the crash client, so it is started here directly, without the consent
  // command.
  start_crash_reporting();
  EXPECT_FALSE(call_command("report_error", Json{{"stack", "s"}}).ok());
  EXPECT_FALSE(call_command("report_error", Json{{"message", "m"}, {"stack", 5}}).ok());
  // Only the message has to hold a value. A null stack and a null source are accepted and leave
  // extra empty in the envelope.
  auto r =
      call_command("report_error", Json{{"message", "m"}, {"stack", nullptr}, {"source", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The envelope is sent in the background, so its arrival has to be awaited before the body is
  // read.
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  const std::string body = envelopes()[0].body;
  EXPECT_NE(body.find(R"("tags":{"origin":"webview"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("extra":{})"), std::string::npos) << body;
}
