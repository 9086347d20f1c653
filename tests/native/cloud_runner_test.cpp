/*
 * Exercises the cloud client from pure text helpers up to whole transfers. The plain tests compare
 * encodings, paths and error texts; the fixture tests sign in a demo user, send real HTTP to the
 * local `standin` server, then check both the result the caller gets and the requests the server
 * logged. Scripted answers, expired tokens and a failing key store steer a call into its retry and
 * failure branches. Later tests use the HTTP client directly for redirects, stall limits,
 * streaming and cancellation, with `SideServer` as a second origin. The deployment and the stall
 * limits are process-wide settings, so a test has to set them before the calls they should affect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud/relay.h"
#include "cloud/service_paths.h"
#include "cloud_fixture.h"
#include "core/runtime.h"

using namespace std::chrono_literals;
using namespace tallow::cloud;
using cloudtest::answer;
using cloudtest::CloudTest;

namespace {

// Folds success and failure into one string, so a single comparison covers both: a 200 with the
// body [1,2] gives "ok: [1,2]", a 402 gives "payment required".
std::string message_of(const ApiResult<tallow::Json>& r) {
  return r.ok() ? "ok: " + r->dump() : api_error_message(r.error());
}

TEST(ServiceClient, ApiErrorTexts) {
  EXPECT_EQ(api_error_message(ApiError::from_auth(AuthError::not_signed_in())),
            "auth: not signed in");
  EXPECT_EQ(api_error_message(ApiError::from_auth(AuthError::keychain("x"))), "auth: keychain: x");
  EXPECT_EQ(api_error_message(ApiError::http("boom")), "http: boom");
  EXPECT_EQ(api_error_message(ApiError::unauthorized()), "unauthorized");
  EXPECT_EQ(api_error_message(ApiError::payment_required()), "payment required");
  EXPECT_EQ(api_error_message(ApiError::not_found()), "not found");
  EXPECT_EQ(api_error_message(ApiError::server(500, "oops")), "server 500: oops");
  // An empty body still leaves the colon and the trailing space, so the text keeps one shape for
  // every server failure.
  EXPECT_EQ(api_error_message(ApiError::server(503, "")), "server 503: ");
  EXPECT_EQ(api_error_message(ApiError::io("disk full")), "io: disk full");
  EXPECT_EQ(api_error_message(ApiError::cancelled()), "cancelled");
}

TEST(ServiceClient, PercentEncodeTable) {
  // Escaping works on bytes, not characters: the two-byte UTF-8 letter C3 A9 becomes two escapes.
  // Letters, digits and the marks - . _ ~ pass unchanged, and a percent sign is itself escaped, so
  // encoding a string twice changes it again.
  const std::pair<std::string, std::string> cases[] = {
      {"job_1-A.b~", "job_1-A.b~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"%", "%25"},
      {"", ""},
      {"?#&=+", "%3F%23%26%3D%2B"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
  // The slash inside an id is escaped so that the id stays one path segment; left raw, "a/b" would
  // address a different route.
  EXPECT_EQ(paths::job("a/b"), "/jobs/a%2Fb");
  EXPECT_EQ(paths::job_wait("j 1", 30), "/jobs/j%201?wait=30");
  EXPECT_EQ(paths::jobs(20), "/jobs?limit=20");
}

TEST(ServiceClient, FormEncodingAndRedaction) {
  // Form encoding differs from `percent_encode` in three ways seen here: a space becomes a plus
  // sign, the asterisk stays, and the tilde is escaped.
  EXPECT_EQ(tallow::http::form_encode("a b*-._~/:"), "a+b*-._%7E%2F%3A");
  // Redaction drops the user and password as well as the query and fragment, since each of them
  // can carry a secret into a log or an error text.
  EXPECT_EQ(tallow::http::redact_url("https://u:p@h.example/p/a?key=SECRET#f"),
            "https://h.example/p/a");
  // The question mark comes after the hash, so it belongs to the fragment; the cut has to be made
  // at whichever of the two comes first.
  EXPECT_EQ(tallow::http::redact_url("http://h/x#frag?y"), "http://h/x");
}

// ---- the runner against the stand-in ---------------------------------------------------

TEST_F(CloudTest, SignedOutAnswersNotSignedInWithoutTraffic) {
  auto r = authed_request("/probe");
  EXPECT_EQ(message_of(r), "auth: not signed in");
  // Checking both prefixes shows that the call stops before the service is asked and before any
  // token renewal is tried.
  EXPECT_TRUE(standin.requests_to("/api/").empty());
  EXPECT_TRUE(standin.requests_to("/idp/").empty());
}

TEST_F(CloudTest, GetSendsTheBearerAndAnswersTheJson) {
  auto t = sign_in_demo();
  auto r = authed_request("/probe?x=1");
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_EQ((*r)["uid"], "uid-demo");
  EXPECT_EQ((*r)["method"], "GET");
  auto reqs = standin.requests_to("/api/v1/probe");
  ASSERT_EQ(reqs.size(), 1u);
  // `requests_to` selects by path, while `target` keeps the query, so this also proves that the
  // query reached the server unchanged.
  EXPECT_EQ(reqs[0].target, "/api/v1/probe?x=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(reqs[0].header("user-agent"), "Tallowmere-Desktop/2.2");
  EXPECT_FALSE(reqs[0].has_header("expect"));
}

TEST_F(CloudTest, JsonBodiesAreSentCompactWithTheirKeyOrder) {
  sign_in_demo();
  tallow::Json body = tallow::Json::object();
  body["z"] = 1;
  body["a"] = "\xC3\xA9";
  auto r = authed_post_json("/probe", body);
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_EQ((*r)["method"], "POST");
  EXPECT_EQ((*r)["body"], "{\"z\":1,\"a\":\"\xC3\xA9\"}");
  auto p = authed_patch_json("/probe", {{"filename", "x"}});
  ASSERT_TRUE(p.ok()) << message_of(p);
  EXPECT_EQ((*p)["method"], "PATCH");
  EXPECT_EQ((*p)["body"], "{\"filename\":\"x\"}");
  auto u = authed_put_json("/probe", {{"text", "n"}});
  EXPECT_EQ((*u)["method"], "PUT");
  auto reqs = standin.requests_to("/api/v1/probe");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_FALSE(q.has_header("expect"));
  }
}

TEST_F(CloudTest, A401RefreshesOnceAndResendsOnce) {
  auto t = sign_in_demo();
  // The service stops accepting the stored token although the clock says it is fresh.
  standin::identity(standin).expire_id_tokens();
  auto r = authed_request("/probe");
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_EQ((*r)["uid"], "uid-demo");
  auto probes = standin.requests_to("/api/v1/probe");
  // The first probe carries the old token and gets the 401; the second is the resend after the
  // renewal. The checks below tie each one to its token and show that the new token was also
  // stored, so later calls start with it.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].header("authorization"), "Bearer " + t.access_token);
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_NE(s->access_token, t.access_token);
  EXPECT_EQ(probes[1].header("authorization"), "Bearer " + s->access_token);
  EXPECT_EQ(standin::identity(standin).refresh_count(), 1);
}

TEST_F(CloudTest, ASecond401IsUnauthorizedWithoutASecondRefresh) {
  sign_in_demo();
  // Each scripted answer serves one request, in the order queued. Two 401s therefore cover the
  // first try and the resend, and a third request would show up in the count below.
  standin.script("GET", "/api/v1/probe", answer(401, R"({"detail":"no"})", "application/json", 1));
  standin.script("GET", "/api/v1/probe", answer(401, R"({"detail":"no"})", "application/json", 1));
  EXPECT_EQ(message_of(authed_request("/probe")), "unauthorized");
  EXPECT_EQ(standin.requests_to("/api/v1/probe").size(), 2u);
  EXPECT_EQ(standin::identity(standin).refresh_count(), 1);

  // The deletion maps the second 401 onto the server failure with its body.
  standin.script("DELETE", "/api/v1/probe", answer(401, "first", "text/plain", 1));
  standin.script("DELETE", "/api/v1/probe", answer(401, "second", "text/plain", 1));
  // The deletion goes through the same renew-and-resend path. The different bodies tell the tries
  // apart: "second" in the error proves that it was built from the resend, not from the first
  // refusal.
  auto d = authed_delete("/probe");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(api_error_message(d.error()), "server 401: second");
}

TEST_F(CloudTest, AFailedRefreshAfter401IsUnauthorizedWithOneDiagnosticLine) {
  sign_in_demo();
  standin::identity(standin).expire_id_tokens();
  // With the refresh token revoked too, the renewal gets a definite refusal. That is what turns
  // the result into "unauthorized", unlike a provider that merely cannot answer.
  standin::identity(standin).revoke_refresh_tokens();
  testing::internal::CaptureStderr();
  auto r = authed_request("/probe");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message_of(r), "unauthorized");
  EXPECT_EQ(err, "[api] force_refresh failed after 401: Your session has ended. Sign in again.\n");
  // Without a new token there is nothing to resend with, so the service sees just the first
  // request.
  EXPECT_EQ(standin.requests_to("/api/v1/probe").size(), 1u);
  EXPECT_TRUE(is_signed_in());  // a failed renewal changes nothing
}

TEST_F(CloudTest, A401WhoseRenewalTheProviderCannotAnswerIsNotUnauthorized) {
  // The service refuses the token, and the identity provider is down: the session is not
  // known to have ended, so the answer is the renewal's own failure, never "unauthorized".
  auto t = sign_in_demo();
  standin::identity(standin).expire_id_tokens();
  standin.script("POST", "/idp/v1/token",
                 answer(503, R"({"error":{"message":"UNAVAILABLE"}})", "application/json", 1));
  testing::internal::CaptureStderr();
  auto r = authed_request("/probe");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message_of(r), "auth: unavailable: the identity provider answered 503");
  EXPECT_NE(err.find("[api] force_refresh failed after 401: unavailable: the identity provider "
                     "answered 503\n"),
            std::string::npos)
      << err;
  // The stored record must be untouched after the failed renewal; losing the refresh token here
  // would sign the user out because of a passing outage.
  EXPECT_EQ(stored(), t);
  // Nor is a renewal whose record cannot be kept (the next write fails): the keyring is
  // named.
  svc.keys.fail_set = "Platform secure storage failure: locked";
  testing::internal::CaptureStderr();
  auto locked = authed_request("/probe");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(message_of(locked), "auth: keychain: Platform secure storage failure: locked");
  EXPECT_EQ(stored(), t);
  // The provider is back: the same call renews and goes through.
  auto again = authed_request("/probe");
  ASSERT_TRUE(again.ok()) << message_of(again);
  EXPECT_EQ((*again)["uid"], "uid-demo");
}

TEST_F(CloudTest, StatusTable) {
  sign_in_demo();
  // `query` tells the probe route which status and body to answer with; `text` is the expected
  // `message_of` result.
  struct Case {
    std::string query;
    std::string text;
  };
  // 402 and 404 have fixed texts and drop the body, while other failures keep it. A 2xx with an
  // empty body, 204 included, is an error here because these calls must return JSON. In the 409
  // row the query decodes to {"a":1}, which is quoted as it came.
  const Case cases[] = {
      {"?status=402", "payment required"},
      {"?status=404&body=gone", "not found"},
      {"?status=500&body=oops", "server 500: oops"},
      {"?status=503", "server 503: "},
      {"?status=409&body=%7B%22a%22%3A1%7D", "server 409: {\"a\":1}"},
      {"?status=200", "http: error decoding response body"},
      {"?status=204", "http: error decoding response body"},
      {"?status=200&body=%5B1%2C2%5D", "ok: [1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(message_of(authed_request("/probe" + c.query)), c.text);
  }
  // Bodies that are not UTF-8 are decoded lossily, in error texts and in JSON.
  standin.script("GET", "/api/v1/probe", answer(418, "bad \xff byte", "text/plain", 1));
  // The byte FF can never occur in valid UTF-8, so it is replaced by U+FFFD, whose encoding is EF
  // BF BD.
  EXPECT_EQ(message_of(authed_request("/probe")), "server 418: bad \xEF\xBF\xBD byte");
  standin.script("GET", "/api/v1/probe", answer(200, "{\"a\":\"\xff\"}", "application/json", 1));
  auto lossy = authed_request("/probe");
  ASSERT_TRUE(lossy.ok()) << message_of(lossy);
  EXPECT_EQ((*lossy)["a"], "\xEF\xBF\xBD");

  // The deletion: any 2xx is success without reading the body, anything else Server.
  EXPECT_TRUE(authed_delete("/probe?status=204").ok());
  EXPECT_TRUE(authed_delete("/probe?status=200&body=not-json").ok());
  // Unlike the GET above, a deletion's 404 is not turned into "not found"; it keeps its status and
  // body.
  EXPECT_EQ(api_error_message(authed_delete("/probe?status=404&body=nope").error()),
            "server 404: nope");
}

TEST_F(CloudTest, ConnectionFailuresNameTheUrlWithoutItsQuery) {
  sign_in_demo();
  tallow::Deployment d = tallow::deployment();
  // The origin is switched after signing in, so the token is already stored and the failure comes
  // from the connection to port 1, not from a missing session.
  d.site_origin = "http://127.0.0.1:1";
  tallow::set_deployment(d);
  auto r = authed_request("/probe?token=SECRET");
  ASSERT_FALSE(r.ok());
  std::string text = api_error_message(r.error());
  // `rfind` with position 0 is a starts-with test. The rest of the text is left open because the
  // reason for the failed connection can vary between systems.
  EXPECT_EQ(text.rfind("http: error sending request for url (http://127.0.0.1:1/api/v1/probe)", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// ---- the HTTP layer ---------------------------------------------------------------------

TEST_F(CloudTest, OnlyHttpAndHttpsAlsoOnRedirects) {
  tallow::http::Client client;
  tallow::http::Request file;
  // libcurl can read local files through this scheme, so the client has to limit the schemes
  // itself; otherwise this request would return the file's contents.
  file.url = "file:///etc/passwd";
  auto f = client.send(file);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.failure().kind, tallow::http::FailureKind::Send);
  EXPECT_THAT(f.failure().text,
              testing::StartsWith("error sending request for url (file:///etc/passwd)"));

  tallow::http::Request redirect;
  // The first hop is plain HTTP and allowed, so this checks that the limit applies to the
  // redirect's target as well, not just to the URL the caller gave.
  redirect.url = standin.origin() + "/api/v1/probe/redirect?to=file:///etc/passwd";
  auto r = client.send(redirect);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, tallow::http::FailureKind::Send);
  EXPECT_EQ(r.failure().text.find("passwd\n"), std::string::npos);
}

TEST_F(CloudTest, TheBearerNeverFollowsARedirectToAnotherHost) {
  auto t = sign_in_demo();
  tallow::http::Client client;
  std::string same = standin.origin() + "/api/v1/probe";
  // Both names reach the same server on the same port, but as text they are different hosts. The
  // second hop therefore lands in the same log, where its headers can be examined.
  std::string other = "http://localhost:" + std::to_string(standin.port()) + "/api/v1/probe";

  tallow::http::Request to_same;
  to_same.url = standin.origin() + "/api/v1/probe/redirect?to=" + tallow::http::form_encode(same);
  to_same.bearer(t.access_token);
  auto a = client.send(to_same);
  ASSERT_TRUE(a.ok()) << a.failure().text;
  EXPECT_EQ(a->status, 200);  // same host: the token went along

  standin.clear_log();
  tallow::http::Request to_other = to_same;
  // The request is a copy that already holds the bearer, so its headers are emptied before the
  // token is set again; the log was cleared for the same reason, to count just this exchange.
  to_other.headers.clear();
  to_other.url = standin.origin() + "/api/v1/probe/redirect?to=" + tallow::http::form_encode(other);
  to_other.bearer(t.access_token);
  auto b = client.send(to_other);
  ASSERT_TRUE(b.ok()) << b.failure().text;
  // The plain client does follow the redirect, but the request arrives without the token, hence
  // the 401. The service calls are stricter and do not follow such a redirect at all.
  EXPECT_EQ(b->status, 401);
  auto probes = standin.requests_to("/api/v1/probe");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(probes[1].header("host"), "localhost:" + std::to_string(standin.port()));
  EXPECT_FALSE(probes[1].has_header("authorization"));
}

// A small server on 127.0.0.1 of its own: another origin for the redirect tests, and
// answers that drip for the stall tests. Counts the requests it got.
class SideServer {
 public:
  // Routes are registered and the port bound before the thread starts, so `origin()` is valid and
  // the handlers are in place once the constructor returns. The wait at the end is bounded at 500
  // rounds of 2 ms, about one second.
  SideServer() {
    srv_.Get("/other", [this](const httplib::Request&, httplib::Response& r) {
      ++hits;
      r.set_content(R"({"from":"another server"})", "application/json");
    });
    // GET /api/v1/drip?bytes=N&gap_ms=M: a 200 whose body comes one byte per gap.
    // GET /api/v1/quiet?ms=M: nothing for M ms, then the whole answer.
    srv_.Get("/api/v1/drip", [this](const httplib::Request& q, httplib::Response& r) {
      ++hits;
      int bytes = std::stoi(q.get_param_value("bytes"));
      int gap = std::stoi(q.get_param_value("gap_ms"));
      // The content provider runs after this handler has returned, so the count cannot live on the
      // handler's stack; the shared pointer keeps it alive across the calls.
      auto sent = std::make_shared<int>(0);
      r.set_chunked_content_provider("text/plain",
                                     [this, bytes, gap, sent](size_t, httplib::DataSink& sink) {
                                       // The first byte goes out at once and a gap comes before
                                       // each later step, the end included. With bytes=3 and
                                       // gap_ms=1000 the bytes leave at about 0, 1 and 2 s and the
                                       // body ends at about 3 s. Returning false when the server
                                       // stops breaks the transfer off.
                                       if (*sent > 0 && !pause(gap)) return false;
                                       if (*sent == bytes) {
                                         sink.done();
                                         return true;
                                       }
                                       ++*sent;
                                       return sink.write("x", 1);
                                     });
    });
    srv_.Get("/api/v1/quiet", [this](const httplib::Request& q, httplib::Response& r) {
      ++hits;
      pause(std::stoi(q.get_param_value("ms")));
      r.set_content(R"({"late":true})", "application/json");
    });
    port = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Bound already: connections wait in the backlog until the loop accepts them.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~SideServer() {
    {
      // The flag is set under the mutex so that a handler between testing it and going to sleep
      // cannot miss the wake-up. Waking the handlers comes before `stop()` and `join()`, which
      // could otherwise be held up by a handler sleeping out its full gap.
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> hits{0};
  int port = -1;

 private:
  // Waits `ms`, ending early when the server stops; false then.
  bool pause(int ms) {
    std::unique_lock<std::mutex> lk(m_);
    // `wait_for` with a predicate returns the predicate's last value: true when stopping, false
    // when the time ran out. The negation turns that into "the full wait passed".
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  httplib::Server srv_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by `m_`.
  bool stopping_ = false;
};

TEST_F(CloudTest, TheServiceCallsFollowRedirectsOnlyWithinTheServiceOrigin) {
  auto t = sign_in_demo();
  SideServer other;
  auto via_redirect = [&](const std::string& to) {
    return "/probe/redirect?to=" + tallow::http::form_encode(to);
  };
  const std::string base = standin.origin() + "/api/v1";
  // Within the origin (absolute or relative): followed, with the bearer.
  for (const std::string& to : {base + "/probe", std::string("/api/v1/probe")}) {
    SCOPED_TRACE(to);
    standin.clear_log();
    auto r = authed_request(via_redirect(to));
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ((*r)["ok"], true);
    auto probes = standin.requests_to("/api/v1/probe");
    // The path is matched as a prefix, so the two entries are /probe/redirect and then its target
    // /probe; index 1 is the hop that must still carry the bearer.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1].header("authorization"), "Bearer " + t.access_token);
  }

  // Anywhere else (another port, another scheme or host): the call fails with a clear
  // text, and the other server is never asked, so its answer is never taken as the
  // service's.
  const std::string port_only = other.origin() + "/other";
  // Each case changes one part of the service's origin: the port, the scheme, then the host name.
  // A check that compared hosts alone would let the first two through.
  const std::string cases[] = {
      port_only,
      "https://127.0.0.1:" + std::to_string(standin.port()) + "/api/v1/probe",
      "http://localhost:" + std::to_string(standin.port()) + "/api/v1/probe",
  };
  for (const std::string& to : cases) {
    SCOPED_TRACE(to);
    standin.clear_log();
    auto authed = authed_request(via_redirect(to));
    // The error names just the origin of the target, not its path or query, and the request's own
    // URL appears without its query.
    std::string origin = *tallow::http::url_origin(to);
    EXPECT_EQ(message_of(authed), "http: error sending request for url (" + base +
                                      "/probe/redirect): redirected to another origin (" + origin +
                                      "); not followed");
    // Relayed calls, with the bearer and without.
    for (bool auth : {true, false}) {
      auto relayed = relay_api_request("GET", via_redirect(to), std::nullopt, auth);
      ASSERT_FALSE(relayed.ok()) << relayed->dump();
      EXPECT_NE(relayed.error().find("redirected to another origin"), std::string::npos)
          << relayed.error();
    }
    // One direct call and two relayed ones make three. In the localhost case the target is this
    // same server, so a followed redirect would appear here as an extra entry; in the port case
    // the hit counter below would show it.
    EXPECT_EQ(standin.requests_to("/api/v1/probe").size(), 3u) << "only the redirects themselves";
  }
  EXPECT_EQ(other.hits.load(), 0);
  // Origins are normalised before they are compared: scheme and host in lower case, the default
  // port written out, the path dropped. Schemes other than http and https have no origin here.
  EXPECT_EQ(tallow::http::url_origin("HTTP://Example.COM/x"), "http://example.com:80");
  EXPECT_EQ(tallow::http::url_origin("https://example.com:8443"), "https://example.com:8443");
  EXPECT_EQ(tallow::http::url_origin("ftp://example.com/"), std::nullopt);
}

// Saves the process-wide stall limits before each test and puts them back afterwards, so that the
// very short limits set here cannot time out transfers in other tests.
class StallTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    saved_ = tallow::http::stall_limits();
  }
  void TearDown() override {
    tallow::http::set_stall_limits(saved_);
    CloudTest::TearDown();
  }
  tallow::http::StallLimits saved_;
};

TEST_F(StallTest, ADrippingAnswerEndsAsTimedOut) {
  SideServer drip;
  // The first number is the limit in seconds for ordinary requests, the second for streamed
  // downloads. One byte a second is below the 16 bytes a second needed, so a drip counts as
  // stalled although data keeps coming.
  tallow::http::set_stall_limits({1, 60});
  // Each case waits on libcurl's own timer, which counts whole seconds: the cases under the
  // same limits run at once, each with a client of its own.
  struct Outcome {
    bool ok = false;
    std::string text;  // the failure's text, or the body
  };
  auto send = [](tallow::http::Request req) {
    tallow::http::Client client;
    auto r = client.send(req);
    return r.ok() ? Outcome{true, r->body} : Outcome{false, r.failure().text};
  };
  auto stream = [](const tallow::http::Request& req) {
    tallow::http::Request get = req;
    std::string got;
    // Having a sink is what makes this a streamed download under the second limit. The sink refers
    // to the local `got`, so it is set on a copy of the request made for each call.
    get.sink = [&](std::string_view piece) -> tallow::Status {
      got += piece;
      return {};
    };
    tallow::http::Client client;
    auto r = client.send(get);
    return r.ok() ? Outcome{true, got} : Outcome{false, r.failure().text};
  };

  // A streamed download has its own, longer limit: the same drip (short) arrives whole.
  tallow::http::Request get;
  get.url = drip.origin() + "/api/v1/drip?bytes=3&gap_ms=1000";
  // A future from `std::async` waits for its task when destroyed. These futures are declared after
  // `drip` and so go first, which keeps the server alive for them even if an assertion returns
  // early.
  auto streamed = std::async(std::launch::async, stream, get);

  // A long poll's hold comes on top of the limit: a quiet service is waited for as long
  // as it said it may hold the request.
  tallow::http::Request quiet;
  // 2.5 s of silence is longer than the plain 1 s limit but well within the 10 s hold added below,
  // so the same URL fails once and succeeds once.
  quiet.url = drip.origin() + "/api/v1/quiet?ms=2500";
  auto impatient = std::async(std::launch::async, send, quiet);
  // `std::async` has already copied the request for the first task, so this hold applies to the
  // second one alone.
  quiet.hold_secs = 10;
  auto patient = std::async(std::launch::async, send, quiet);

  // Through the service client: the page's text says "timed out".
  auto d = tallow::deployment();
  d.site_origin = drip.origin();
  tallow::set_deployment(d);
  sign_in_demo();
  // At one byte a second the whole body would take about 100 s, so the call can only end early by
  // being cut off.
  auto r = authed_request("/drip?bytes=100&gap_ms=1000");
  EXPECT_EQ(message_of(r), "http: error sending request for url (" + drip.origin() +
                               "/api/v1/drip): timed out: less than 16 bytes a second for 1 s");

  Outcome whole = streamed.get();
  ASSERT_TRUE(whole.ok) << whole.text;
  EXPECT_EQ(whole.text, "xxx");
  Outcome cut_short = impatient.get();
  ASSERT_FALSE(cut_short.ok);
  EXPECT_NE(cut_short.text.find("timed out"), std::string::npos);
  Outcome waited = patient.get();
  ASSERT_TRUE(waited.ok) << waited.text;
  EXPECT_EQ(waited.text, R"({"late":true})");

  // With the stream's limit as short, the same drip is cut.
  tallow::http::set_stall_limits({1, 1});
  Outcome cut = stream(get);
  ASSERT_FALSE(cut.ok);
  EXPECT_NE(cut.text.find("timed out"), std::string::npos) << cut.text;
}

TEST_F(CloudTest, StreamedUploadInPiecesWithContentLengthAndNoExpect) {
  std::string path = std::string(std::getenv("TMPDIR")) + "/upload.bin";
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  // The unnamed stream closes at the end of this statement, so the data is flushed before
  // `file_body` opens the file.
  std::ofstream(path, std::ios::binary) << data;

  auto body = tallow::http::file_body(path);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->length, data.size());
  size_t largest = 0;
  // The wrapper must hold a copy of the original reader, since calling `body->read` from inside it
  // would call itself. It records the largest piece asked for, which shows that the file is never
  // requested in one go.
  auto inner = body->read;
  body->read = [&largest, inner](char* buf, size_t max) {
    largest = std::max(largest, max);
    return inner(buf, max);
  };
  standin.script("PUT", "/storage/obj", answer(200, "", "text/plain"));
  tallow::http::Request req;
  req.method = "PUT";
  req.url = standin.origin() + "/storage/obj?X-Signature=SECRET";
  req.header("content-type", "audio/wav");
  req.body_stream = *body;
  uint64_t last_done = 0, last_total = 0;
  req.on_upload = [&](uint64_t done, uint64_t total) {
    last_done = done;
    last_total = total;
  };
  auto r = api_client().send(req);
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(largest, tallow::http::kPieceSize);
  EXPECT_EQ(last_done, data.size());
  EXPECT_EQ(last_total, data.size());
  auto puts = standin.requests_to("/storage/obj");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(puts[0].header("content-type"), "audio/wav");
  EXPECT_FALSE(puts[0].has_header("expect"));
  // The client adds no bearer by itself; the header is sent just when the request sets it, so the
  // token does not reach a storage URL.
  EXPECT_FALSE(puts[0].has_header("authorization"));
  EXPECT_EQ(puts[0].body, data);

  // A body that ends early fails as an I/O failure instead of sending less.
  tallow::http::BodyStream short_body;
  short_body.length = 10;
  int calls = 0;
  short_body.read = [&calls](char* buf, size_t) -> tallow::Result<size_t> {
    // The first call gives one byte and the next returns 0, which means the end. That is 1 of the
    // 10 bytes announced, and the server would be left waiting for the other 9 if this passed as a
    // normal end.
    if (calls++) return size_t{0};
    buf[0] = 'x';
    return size_t{1};
  };
  tallow::http::Request bad = req;
  bad.body_stream = short_body;
  bad.on_upload = nullptr;
  auto s = api_client().send(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().kind, tallow::http::FailureKind::Io);

  auto missing = tallow::http::file_body(path + ".missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(CloudTest, DownloadStreamsA2xxBodyToTheSinkAndKeepsErrorBodies) {
  // The body is large enough to arrive in several pieces, which the count below confirms; a client
  // that buffered everything would call the sink once.
  std::string big(200000, 'z');
  standin.script("GET", "/storage/audio.mp3", answer(200, big, "audio/mpeg", 1));
  standin.script("GET", "/storage/audio.mp3", answer(403, "denied", "text/plain", 1));
  std::string got;
  size_t pieces = 0;
  tallow::http::Request req;
  req.url = standin.origin() + "/storage/audio.mp3";
  req.sink = [&](std::string_view piece) -> tallow::Status {
    got.append(piece);
    ++pieces;
    return {};
  };
  auto r = api_client().send(req);
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(r->body.empty());
  EXPECT_GT(pieces, 1u);

  got.clear();
  auto e = api_client().send(req);
  // A 403 is still a completed exchange, so `send` succeeds and the caller has to look at the
  // status. The body goes to `body` instead of the sink, so an error page cannot end up in the
  // downloaded file.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->body, "denied");
  EXPECT_TRUE(got.empty());

  // A sink that fails ends the transfer as an I/O failure with its text.
  standin.script("GET", "/storage/audio.mp3", answer(200, big, "audio/mpeg", 1));
  req.sink = [](std::string_view) -> tallow::Status {
    return tallow::err("No space left on device (os error 28)");
  };
  auto f = api_client().send(req);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.failure().kind, tallow::http::FailureKind::Io);
  // The sink's text arrives unchanged, without the "error sending request for url" prefix that
  // connection failures get, because the fault is on the local side.
  EXPECT_EQ(f.failure().text, "No space left on device (os error 28)");
  EXPECT_EQ(ApiError::from_failure(f.failure()).kind, ApiError::Kind::Io);
}

TEST_F(CloudTest, AnAbortEndsAWaitingTransferAtOnce) {
  // The server takes the request but withholds the answer. `wait_held` below returns once it has
  // arrived, so the abort hits a transfer that is really waiting and not one yet to start.
  standin.hold("GET", "/storage/slow");
  std::atomic<bool> returned{false};
  // Stays -1 if `send` succeeds, so the final check cannot pass by accident. It is stored before
  // `returned`, so once that flag reads true the value is final.
  std::atomic<int> kind{-1};
  auto task = tallow::rt::spawn([&] {
    tallow::http::Request req;
    req.url = standin.origin() + "/storage/slow";
    auto r = api_client().send(req);
    if (!r.ok()) kind = static_cast<int>(r.failure().kind);
    returned = true;
  });
  ASSERT_TRUE(standin.wait_held(1));
  // Taken before the abort, so the measured time includes the abort call itself.
  auto t0 = std::chrono::steady_clock::now();
  task.abort();
  while (!returned && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(returned.load());
  // Under libcurl's one-second idle progress interval, with room for a slow machine: the
  // poll was woken.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 750ms);
  EXPECT_EQ(kind.load(), static_cast<int>(tallow::http::FailureKind::Cancelled));
}

}  // namespace
