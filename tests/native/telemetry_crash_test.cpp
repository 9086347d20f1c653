// Crash reporting: the client starts once and only with consent, the pages' error reports
// with their tags and extra data, the panic hook's "app_crash", and the fatal-signal
// marker sent at the next start.
#include <signal.h>

#include <atomic>
#include <csignal>

#include "config/version.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "telemetry_fixture.h"

using namespace tallow::telemetry;
using telemetrytest::TelemetryTest;
namespace fs = std::filesystem;
using tallow::Json;

namespace {

// The event payloads of the envelopes the stand-in received, in order.
std::vector<nlohmann::json> events_of(const std::vector<standin::LoggedRequest>& envelopes) {
  std::vector<nlohmann::json> out;
  for (const auto& r : envelopes) {
    // header line, item line, payload line
    size_t a = r.body.find('\n');
    size_t b = r.body.find('\n', a + 1);
    size_t c = r.body.find('\n', b + 1);
    out.push_back(nlohmann::json::parse(r.body.substr(b + 1, c - b - 1)));
  }
  return out;
}

}  // namespace

TEST(TelemetryCrashText, MessagesAreCutToTheirFirst300Characters) {
  std::string cyrillic;
  for (int i = 0; i < 301; ++i) cyrillic += "\xd0\xb6";  // U+0436, two bytes
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {cyrillic, cyrillic.substr(0, 600)},
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a')},
      {"short \xff", "short \xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.in, 300), c.out) << c.in.size();

  tallow::PanicInfo info;
  info.file = "src/telemetry/x.cpp";
  info.line = 12;
  info.message = cyrillic;
  EXPECT_EQ(crash_properties(info),
            (Json{{"location", "src/telemetry/x.cpp:12"}, {"message", cyrillic.substr(0, 600)}}));
  info.message.reset();
  EXPECT_EQ(crash_properties(info)["message"], "panic");
}

TEST(TelemetryDsn, DsnsAreParsedIntoTheirEnvelopeAddress) {
  struct Case {
    const char* dsn;
    const char* url;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/42",
       "https://o1.ingest.example.com/api/42/envelope/"},
      {"http://standin@127.0.0.1:47615/1", "http://127.0.0.1:47615/api/1/envelope/"},
      {"https://key:secret@host.example/sub/path/7/",
       "https://host.example/sub/path/api/7/envelope/"},
      {"https://host.example/7", nullptr},
      {"ftp://key@host.example/7", nullptr},
      {"https://key@host.example/seven", nullptr},
      {"https://key@host.example", nullptr},
      {"https://@host.example/7", nullptr},
      {"not a dsn", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_dsn(c.dsn);
    if (c.url) {
      ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error();
      EXPECT_EQ(d->envelope_url(), c.url) << c.dsn;
    } else {
      EXPECT_FALSE(d.ok()) << c.dsn;
      if (!d.ok()) {
        EXPECT_EQ(d.error().find("key@"), std::string::npos) << d.error();
      }
    }
  }
  auto d = parse_dsn("https://abc@host.example/7");
  EXPECT_EQ(d->public_key, "abc");
  EXPECT_EQ(d->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc");
}

TEST_F(TelemetryTest, WithoutConsentNoClientStartsAndErrorReportsGoNowhere) {
  start_crash_reporting();
  EXPECT_FALSE(crash_reporting_running());
  report_error("nobody hears this", std::nullopt, std::nullopt);
  consent(false);
  start_crash_reporting();
  EXPECT_FALSE(crash_reporting_running());
  report_error("nor this", std::string("stack"), std::string("app.js"));
  EXPECT_EQ(bound_client(), nullptr);

  // Consent given later: the client starts, and later reports are sent.
  consent(true);
  start_crash_reporting();
  ASSERT_TRUE(crash_reporting_running());
  report_error("now heard", std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  auto events = events_of(envelopes());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "now heard");
}

TEST_F(TelemetryTest, OneClientHoweverOftenItStarts) {
  consent(true);
  start_crash_reporting();
  auto first = bound_client();
  ASSERT_NE(first, nullptr);
  start_crash_reporting();
  start_crash_reporting();
  EXPECT_EQ(bound_client(), first);

  // Withdrawing consent does not stop the running client.
  consent(false);
  start_crash_reporting();
  EXPECT_EQ(bound_client(), first);
  report_error("still sent", std::nullopt, std::nullopt);
  EXPECT_TRUE(wait_requests("/api/1/envelope", 1));
}

TEST_F(TelemetryTest, ErrorReportsCarryTheirTagsAndExtrasInAScopeOfTheirOwn) {
  consent(true);
  start_crash_reporting();
  report_error("TypeError: x is undefined", std::string("at f (app.js:1:2)"),
               std::string("app.js"));
  report_error("second", std::nullopt, std::nullopt);
  report_error("third", std::string(""), std::string("promise"));
  ASSERT_TRUE(wait_requests("/api/1/envelope", 3));
  auto requests = envelopes();
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(requests[0].header("X-Sentry-Auth").find("sentry_key=standin"), std::string::npos);

  auto events = events_of(requests);
  ASSERT_EQ(events.size(), 3u);
  const auto& e = events[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"]["formatted"], "TypeError: x is undefined");
  EXPECT_EQ(e["release"], tallow::kAppVersion);
  EXPECT_EQ(e["tags"], (nlohmann::json{{"origin", "webview"}, {"source", "app.js"}}));
  EXPECT_EQ(e["extra"], (nlohmann::json{{"stack", "at f (app.js:1:2)"}}));
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(e["contexts"]["device"].contains("arch"));

  EXPECT_EQ(events[1]["tags"], (nlohmann::json{{"origin", "webview"}}));
  EXPECT_EQ(events[1]["extra"], nlohmann::json::object());
  EXPECT_EQ(events[2]["tags"], (nlohmann::json{{"origin", "webview"}, {"source", "promise"}}));
  EXPECT_EQ(events[2]["extra"], (nlohmann::json{{"stack", ""}}));
}

TEST_F(TelemetryTest, ADsnTheClientCannotUseLeavesItRunningDisabled) {
  auto d = tallow::deployment();
  d.crash_dsn = "not a dsn";
  tallow::set_deployment(d);
  consent(true);
  start_crash_reporting();
  EXPECT_TRUE(crash_reporting_running());
  ASSERT_NE(bound_client(), nullptr);
  EXPECT_FALSE(bound_client()->enabled());
  report_error("dropped", std::nullopt, std::nullopt);
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(TelemetryTest, APanicInATaskQueuesAppCrashFlushesAndCallsThePreviousHook) {
  consent(true);
  std::atomic<int> previous_calls{0};
  std::string previous_location;
  tallow::set_panic_hook(make_panic_hook([&](const tallow::PanicInfo& info) {
    previous_location = info.location();
    ++previous_calls;
  }));
  int line = __LINE__ + 1;
  auto h = tallow::rt::spawn([] { tallow::panic("lock poisoned"); }, "watch");
  auto r = h.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(previous_calls.load(), 1);
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  auto batch = nlohmann::json::parse(sent[0].body)["batch"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["event"], "app_crash");
  EXPECT_EQ(batch[0]["properties"]["message"], "lock poisoned");
  std::string location = batch[0]["properties"]["location"];
  EXPECT_EQ(location, previous_location);
  EXPECT_NE(location.find("telemetry_crash_test.cpp:" + std::to_string(line)), std::string::npos)
      << location;

  // Any other exception: its message, located where the task runner caught it.
  auto h2 = tallow::rt::spawn([]() -> int { throw std::runtime_error("boom"); }, "tray");
  (void)h2.wait();
  // Each report starts a flush of its own: the first is let through before the next, so
  // the two batches cannot reach the stand-in in either order.
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  // A payload that is not text.
  auto h3 = tallow::rt::spawn([]() -> int { throw 42; }, "tray");
  (void)h3.wait();
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  std::vector<std::string> messages;
  for (const auto& req : batches()) {
    auto parsed = nlohmann::json::parse(req.body);
    for (const auto& e : parsed["batch"]) messages.push_back(e["properties"]["message"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"lock poisoned", "boom", "panic"}));
  EXPECT_EQ(previous_calls.load(), 3);
}

TEST_F(TelemetryTest, APanicWithoutConsentStillReachesThePreviousHookAndSendsNothing) {
  std::atomic<int> previous_calls{0};
  tallow::set_panic_hook(make_panic_hook([&](const tallow::PanicInfo&) { ++previous_calls; }));
  (void)tallow::rt::spawn([] { tallow::panic("quiet"); }).wait();
  ASSERT_TRUE(wait_flush_tasks_for_tests());
  EXPECT_EQ(previous_calls.load(), 1);
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(TelemetryTest, TheClientReportsPanicsInFrontOfTheHookBeforeIt) {
  consent(true);
  std::atomic<int> previous_calls{0};
  tallow::set_panic_hook([&](const tallow::PanicInfo&) { ++previous_calls; });
  start_crash_reporting();
  (void)tallow::rt::spawn([] { tallow::panic("in a task"); }, "refresh").wait();
  EXPECT_EQ(previous_calls.load(), 1);
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  auto e = events_of(envelopes())[0];
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "in a task");
  EXPECT_EQ(e["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(e["extra"]["thread"], "refresh");
}

TEST(TelemetryCrashMarker, AMarkerTextBecomesAFatalReport) {
  auto e = crash_marker_event("tallowmere-crash 1\nsignal 11\ntime 1700000000\npid 77\n");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["level"], "fatal");
  EXPECT_EQ((*e)["timestamp"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ((*e)["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ((*e)["exception"]["values"][0]["mechanism"]["meta"]["signal"]["number"], 11);
  EXPECT_FALSE(crash_marker_event("something else\nsignal 11\n").has_value());
  EXPECT_FALSE(crash_marker_event("tallowmere-crash 1\ntime 5\n").has_value());
}

// A suite of its own, so its own process: the children below are forked from it, and a
// fork is safe only while no other thread is inside the allocator or the sanitizer's
// bookkeeping, as the threads that earlier tests of a suite leave running may be.
class TelemetryCrashSignal : public TelemetryTest {};

// A breakpoint instruction, as the web engine's assertions and allocator panics stop the
// process: the kernel reports the trap after the instruction, like a fault.
void breakpoint_trap() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  std::raise(SIGTRAP);
#endif
}

TEST_F(TelemetryCrashSignal, AFatalSignalLeavesAMarkerThatTheNextStartSends) {
  // The child is forked from this process ("fast" style): it must see the same data folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  fs::path marker = data_dir() / kCrashMarkerFile;
  // Killed by the signal; under the address sanitizer, whose handler comes after ours, an
  // exit with a failure status.
  auto died = [](int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  struct Case {
    const char* what;
    int signal;
    void (*crash)();
  };
  const Case cases[] = {
      {"an invalid access", SIGSEGV, [] { std::raise(SIGSEGV); }},
      // An allocator failure inside a library ends this way.
      {"an abort", SIGABRT, [] { std::abort(); }},
      // The handler must end the process itself: returning would run on past the trap.
      {"a breakpoint trap", SIGTRAP, breakpoint_trap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(marker);
    auto crash = [&] {
      // The marker's handler passes the signal on to the one it found: the default, so
      // that the child ends by the signal rather than in the sanitizer's report, which
      // takes locks a fork may have copied held.
      std::signal(c.signal, SIG_DFL);
      install_crash_marker(marker);
      c.crash();
    };
    EXPECT_EXIT(crash(), died, "");
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(read(kCrashMarkerFile)
                  .rfind("tallowmere-crash 1\nsignal " + std::to_string(c.signal) + "\ntime ", 0),
              0u)
        << read(kCrashMarkerFile);
  }

  // The next start with consent sends the last one (the trap) and removes it.
  consent(true);
  start_crash_reporting();
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  auto e = events_of(envelopes())[0];
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "SIGTRAP");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "Fatal signal SIGTRAP (5)");
  EXPECT_EQ(e["release"], tallow::kAppVersion);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TelemetryTest, AMarkerIsDroppedUnsentWhenConsentWasWithdrawn) {
  write(kCrashMarkerFile, "tallowmere-crash 1\nsignal 11\ntime 1\npid 2\n");
  consent(false);
  start_crash_reporting();
  EXPECT_FALSE(fs::exists(data_dir() / kCrashMarkerFile));
  consent(true);
  start_crash_reporting();
  ASSERT_TRUE(crash_reporting_running());
  bound_client()->flush(std::chrono::seconds(5));
  EXPECT_TRUE(envelopes().empty());
}
