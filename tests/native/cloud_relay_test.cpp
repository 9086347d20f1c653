// The REST relay for the pages and the web site's public documents.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "cloud/relay.h"

namespace tallow::testing {
namespace {

using Relay = CommandsTest;

// Builds an answer with any status and type. Its `times` keeps the default, so a test that wants a
// one-time answer sets that itself.
standin::Scripted answer(int status, std::string body, std::string type = "application/json") {
  standin::Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.content_type = std::move(type);
  return s;
}

// The method may be given in lower case and is sent in upper case. The body object goes out as
// JSON, and the content type is set because there is a body.
TEST_F(Relay, PatchCarriesTheTokenAndTheJsonBody) {
  seed_signed_in();
  standin.script("PATCH", "/api/v1/jobs/abc", answer(200, R"({"ok":true})"));
  auto r =
      call_command("api_request",
                   {{"method", "patch"}, {"path", "/v1/jobs/abc"}, {"body", {{"filename", "x"}}}});
  // The envelope's keys come out in alphabetical order, so the expected texts here must be written
  // in that order.
  EXPECT_EQ(show(r), R"({"data":{"ok":true},"ok":true,"status":200,"text":null})");

  auto reqs = sent("/api/v1/jobs/abc");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"filename":"x"})");
}

// A null body counts as no body: the request still announces "content-length: 0", since a server
// may insist on a length for these methods, but it names no content type for content that does not
// exist.
TEST_F(Relay, ABodilessPostSaysItsLengthIsZero) {
  seed_signed_in();
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    standin.clear_log();
    standin.script(method, "/api/v1/keys/7/rotate", answer(200, R"({"ok":true})"));
    auto r = call_command("api_request",
                          {{"method", method}, {"path", "/v1/keys/7/rotate"}, {"body", nullptr}});
    EXPECT_EQ(show(r), R"({"data":{"ok":true},"ok":true,"status":200,"text":null})");
    auto reqs = sent("/api/v1/keys/7/rotate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("content-length"), "0");
    EXPECT_FALSE(reqs[0].has_header("content-type"));
    EXPECT_EQ(reqs[0].body, "");
  }
}

// A status the service answers with is never an error of the command; `ok` only tells whether it
// was a 2xx. A body that parses goes to `data` and leaves `text` null. One that is empty, blank or
// does not parse is kept raw in `text`, with `data` null. The body "null" also stays in `text`, so
// it can be told from an empty one.
TEST_F(Relay, EveryStatusIsAnsweredInTheEnvelope) {
  seed_signed_in();
  struct Case {
    int status;
    const char* body;
    const char* type;
    const char* envelope;
  };
  const Case cases[] = {
      {204, "", "application/json", R"({"data":null,"ok":true,"status":204,"text":""})"},
      {500, "oops", "text/plain", R"({"data":null,"ok":false,"status":500,"text":"oops"})"},
      {200, R"({"a":1})", "application/json",
       R"({"data":{"a":1},"ok":true,"status":200,"text":null})"},
      {200, "null", "application/json", R"({"data":null,"ok":true,"status":200,"text":"null"})"},
      {200, " \n ", "application/json", R"({"data":null,"ok":true,"status":200,"text":" \n "})"},
      {402, R"({"detail":"pay"})", "application/json",
       R"({"data":{"detail":"pay"},"ok":false,"status":402,"text":null})"},
      {404, "{bad", "application/json", R"({"data":null,"ok":false,"status":404,"text":"{bad"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    standin.script("GET", "/api/v1/thing", answer(c.status, c.body, c.type));
    EXPECT_EQ(show(call_command("api_request", {{"method", "GET"}, {"path", "/v1/thing"}})),
              c.envelope);
  }
  // An unknown path at the service: its JSON 404 in the envelope.
  EXPECT_EQ(show(call_command("api_request", {{"method", "get"}, {"path", "/v1/no/such/thing"}})),
            R"({"data":{"detail":"Not Found"},"ok":false,"status":404,"text":null})");
}

// With auth false, a 401 says nothing about a token, so it is passed on as it came. The empty
// "/idp/" log shows that no renewal was tried.
TEST_F(Relay, WithoutAuthNoTokenIsSentAndA401IsAnAnswer) {
  // Signed out on purpose: auth false needs no sign-in.
  standin.script("GET", "/api/v1/public", answer(401, R"({"detail":"no"})"));
  auto r =
      call_command("api_request", {{"method", "GET"}, {"path", "/v1/public"}, {"auth", false}});
  EXPECT_EQ(show(r), R"({"data":{"detail":"no"},"ok":false,"status":401,"text":null})");
  auto reqs = sent("/api/v1/public");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_TRUE(sent("/idp/").empty());
}

// The first 401 leads to one token renewal and one resend, and the caller sees only the second
// answer.
TEST_F(Relay, A401IsRenewedOnceAndTheResendAnswers) {
  seed_signed_in();
  standin::Scripted first = answer(401, R"({"detail":"expired"})");
  // Answers once, so that the script added next is the one that meets the resend.
  first.times = 1;
  standin.script("GET", "/api/v1/mine", first);
  standin.script("GET", "/api/v1/mine", answer(200, R"({"b":2,"a":1})"));
  EXPECT_EQ(show(call_command("api_request", {{"method", "GET"}, {"path", "/v1/mine"}})),
            R"({"data":{"a":1,"b":2},"ok":true,"status":200,"text":null})");
  auto reqs = sent("/api/v1/mine");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + token);
  // The resend must carry the renewed token; sending the old one again would only earn another
  // 401.
  EXPECT_NE(reqs[1].header("authorization"), "Bearer " + token);
  EXPECT_EQ(sent("/idp/v1/token").size(), 1u);

  // A second 401 after the renewal is answered in the envelope, with no second renewal.
  standin.script("GET", "/api/v1/mine", answer(401, ""));
  EXPECT_EQ(show(call_command("api_request", {{"method", "GET"}, {"path", "/v1/mine"}})),
            R"({"data":null,"ok":false,"status":401,"text":""})");
  // The log still holds the first call's renewal, so two means one for each command. A renewal
  // after the resend's 401 would make it three.
  EXPECT_EQ(sent("/idp/v1/token").size(), 2u);
}

// Leaving `auth` out and passing null both mean that a sign-in is needed. The call ends before any
// request, even one for a token.
TEST_F(Relay, SignedOutWithAuthSendsNothing) {
  EXPECT_EQ(show(call_command("api_request", {{"method", "GET"}, {"path", "/v1/me"}})),
            "error: auth: not signed in");
  EXPECT_EQ(
      show(call_command("api_request", {{"method", "GET"}, {"path", "/v1/me"}, {"auth", nullptr}})),
      "error: auth: not signed in");
  EXPECT_TRUE(standin.requests().empty());
}

// A path must start with "/", and may hold neither a full URL, even in its query, nor a tab or
// line break. A raw line break would end the request line and turn what follows into a header. The
// method is held to the characters HTTP allows, which leaves out spaces, line breaks, non-ASCII
// letters and the empty name.
TEST_F(Relay, RefusedPathsAndMethods) {
  seed_signed_in();
  struct Case {
    std::string method;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "v1/me", "http: bad path v1/me"},
      {"GET", "", "http: bad path "},
      {"GET", "/x?u=http://evil.example/", "http: bad path /x?u=http://evil.example/"},
      {"GET", "/me\r\nX-Injected: 1", "http: bad path /me\r\nX-Injected: 1"},
      {"GET", "/me\nHost: evil", "http: bad path /me\nHost: evil"},
      {"GET", "/me\tx", "http: bad path /me\tx"},
      {"GE T", "no-slash", "http: bad path no-slash"},  // the path is checked first
      {"", "/v1/me", "http: invalid HTTP method"},
      {"GE T", "/v1/me", "http: invalid HTTP method"},
      {"GET\r\n", "/v1/me", "http: invalid HTTP method"},
      {"G\u00c9T", "/v1/me", "http: invalid HTTP method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(show(call_command("api_request", {{"method", c.method}, {"path", c.path}})),
              "error: " + c.error);
  }
  // Every case above was refused before anything was sent.
  EXPECT_TRUE(standin.requests().empty());

  // Argument errors come from the command table, before anything else.
  auto missing = call_command("api_request", {{"path", "/v1/me"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("method"), std::string::npos);
  // The string "yes" is not taken for true: `auth` must be a boolean, and the error names the
  // argument.
  auto bad_auth =
      call_command("api_request", {{"method", "GET"}, {"path", "/v1/me"}, {"auth", "yes"}});
  ASSERT_FALSE(bad_auth.ok());
  EXPECT_NE(bad_auth.error().find("auth"), std::string::npos);
}

TEST_F(Relay, VersionPrefixAndEncodingOfThePath) {
  seed_signed_in();
  struct Case {
    const char* path;
    const char* target;  // as the service receives it
  };
  const Case cases[] = {
      {"/v1/jobs", "/api/v1/jobs"},
      {"/v1/jobs?limit=20", "/api/v1/jobs?limit=20"},
      {"/v1?x=1", "/api/v1?x=1"},
      {"/v1", "/api/v1"},
      {"/v12/x", "/api/v1/v12/x"},
      {"/jobs", "/api/v1/jobs"},
      // Spaces, controls and non-ASCII never reach the request line raw.
      {"/v1/search?q=a b", "/api/v1/search?q=a%20b"},
      {"/v1/jobs/caf\u00e9\x01", "/api/v1/jobs/caf%C3%A9%01"},
      {"/v1/already%20encoded", "/api/v1/already%20encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    standin.clear_log();
    auto r = call_command("api_request", {{"method", "GET"}, {"path", c.path}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
  // The slash after the prefix stays, so the result still starts with one, while "/v1x" is no
  // version prefix and comes back unchanged.
  EXPECT_EQ(cloud::strip_version_prefix("/v1/"), "/");
  EXPECT_EQ(cloud::strip_version_prefix("/v1x"), "/v1x");
}

// A client that treated HEAD like GET would wait for the announced bytes until a timeout. The call
// is given ten seconds, so such a wait shows up as a failure. The missing body reads as an empty
// one.
TEST_F(Relay, HeadDoesNotWaitForABody) {
  seed_signed_in();
  // The service announces a body length for HEAD but sends no body.
  auto r = call_command("api_request", {{"method", "head"}, {"path", "/v1/me"}},
                        std::chrono::seconds(10));
  EXPECT_EQ(show(r), R"({"data":null,"ok":true,"status":200,"text":""})");
  auto reqs = sent("/api/v1/me");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
}

// The call runs in the background so that this thread can cancel it.
TEST_F(Relay, CancelledWhileWaiting) {
  seed_signed_in();
  standin.hold("GET", "/api/v1/slow");
  auto call = call_async("api_request", {{"method", "GET"}, {"path", "/v1/slow"}});
  // Cancelling before the request is held could find nothing in flight and answer 0 instead of 1.
  ASSERT_TRUE(standin.wait_held(1));
  EXPECT_EQ(show(call_command("cancel_in_flight_cloud_requests", Json::object())), "1");
  // The caller gets the bare "cancelled", without the "http: " prefix of a connection failure.
  EXPECT_EQ(show(call.get()), "error: cancelled");
}

// Only the part before the "?" is matched against the list, and it must match exactly:
// "/api/region-statusx" and "/api/region-status/x" are refused, while any plain query, even an
// empty one, is passed on. A line break in the query refuses the path all the same.
TEST_F(Relay, PublicDocumentsAllowList) {
  seed_signed_in();
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/pay/tallowmere/skus", true},
      {"/api/region-status", true},
      {"/api/region-status?lang=en", true},
      {"/pay/tallowmere/skus?", true},
      {"/api/region-status/x", false},
      {"/api/region-statusx", false},
      {"/v1/me", false},
      {"/pay/tallowmere", false},
      {"", false},
      {"/api/region-status?lang=en\r\nX: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    standin.clear_log();
    auto r = call_command("site_public_json", {{"path", c.path}});
    if (!c.allowed) {
      EXPECT_EQ(show(r), std::string("error: http: path not allowed: ") + c.path);
      EXPECT_TRUE(standin.requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at("status"), 200);
    EXPECT_EQ(r->at("ok"), true);
    EXPECT_TRUE(r->at("data").is_object());
    // Unlike the relay's envelope, this one has no `text` member at all.
    EXPECT_FALSE(r->contains("text"));
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.path);
    // The test is signed in, so a token was there to send; public documents must go out without
    // it.
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
  }
  // Looks into the document itself, to show that its content arrives under `data`.
  auto skus = call_command("site_public_json", {{"path", "/pay/tallowmere/skus"}});
  ASSERT_TRUE(skus.ok());
  EXPECT_EQ(skus->at("data").at("skus").at(0).at("sku"), "basic-8");
}

// The HTML page is dropped: it is not JSON, and this envelope has no place for raw text, so the
// status is all that the caller learns.
TEST_F(Relay, PublicDocumentErrorPageIsAnEnvelopeWithoutData) {
  standin.script("GET", "/api/region-status", answer(502, "<html>Bad gateway</html>", "text/html"));
  EXPECT_EQ(show(call_command("site_public_json", {{"path", "/api/region-status"}})),
            R"({"data":null,"ok":false,"status":502})");
}

// With no answer there is no status to put in an envelope, so both commands fail with an error.
// Signing in comes first, because otherwise api_request would stop at "auth: not signed in" and
// never try to connect.
TEST_F(Relay, NoConnectionIsAnHttpError) {
  seed_signed_in();
  standin.stop();
  auto r = call_command("api_request", {{"method", "GET"}, {"path", "/v1/me"}});
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, since the rest of the text depends on how the connection failed.
  EXPECT_EQ(r.error().rfind("http: ", 0), 0u) << r.error();
  auto p = call_command("site_public_json", {{"path", "/api/region-status"}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().rfind("http: ", 0), 0u) << p.error();
}

}  // namespace
}  // namespace tallow::testing
