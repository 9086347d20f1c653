// The service client against a hostile service: answers nested without end or without
// size, and paths or ids built to reach another endpoint with the bearer token.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "cloud/http.h"

namespace tallow::testing {
namespace {

using Hostile = CommandsTest;

standin::Scripted scripted(std::string body, std::string type = "application/json") {
  standin::Scripted s;
  s.status = 200;
  s.body = std::move(body);
  s.content_type = std::move(type);
  return s;
}

// The innermost array is empty, so the nesting equals `depth`: 3 gives "[[[]]]". The text is twice
// as long as it is deep, so 80000 levels make 160000 bytes.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Pins that the HTTP client does not fold dot segments: "/api/v1/a/../b" arrives as written, not
// as "/api/v1/b". Refusing or encoding such paths is therefore up to the callers above this layer,
// which the next two tests check.
TEST_F(Hostile, TheHttpLayerSendsDotSegmentsAsGiven) {
  http::Client client;
  for (const char* path : {"/api/v1/a/../b", "/api/v1/./me", "/api/v1/x/.."}) {
    SCOPED_TRACE(path);
    standin.clear_log();
    http::Request req;
    req.url = standin.origin() + path;
    ASSERT_TRUE(client.send(req).ok());
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, path);
  }
}

// A segment that is one or two dots is refused wherever it stands, and "%2e" counts as a dot in
// either letter case, so "%2e%2E" is the same as "..". A "#" is refused even when no dot segment
// follows it. The error repeats the path as it was given.
TEST_F(Hostile, RelayedPathsWithDotSegmentsOrAFragmentAreRefused) {
  seed_signed_in();
  const char* refused[] = {
      "/v1/../../api/region-status",
      "/v1/jobs/..",
      "/v1/jobs/./x",
      "/..",
      "/v1/jobs/%2e%2E/notes",
      "/v1/jobs/.%2E",
      "/v1/jobs/%2e",
      "/v1/me#/../../api/region-status",
      "/v1/me?x=1#frag",
  };
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(show(call_command("api_request", {{"method", "GET"}, {"path", path}})),
              std::string("error: http: bad path ") + path);
  }
  // The log is not cleared in this test before this point, so one check covers all the refused
  // paths, and it also needs signing in to leave no request behind.
  EXPECT_TRUE(standin.requests().empty());
  // The public document command answers with its own allow-list error instead of "bad path",
  // although the part before the "?" is an allowed document.
  EXPECT_EQ(show(call_command("site_public_json", {{"path", "/api/region-status?x#y"}})),
            "error: http: path not allowed: /api/region-status?x#y");
  EXPECT_TRUE(standin.requests().empty());

  // Dots that are not a whole segment, and dot-segments in the query, are a path's own.
  struct Case {
    const char* path;
    const char* target;
  };
  const Case allowed[] = {
      {"/v1/jobs/...", "/api/v1/jobs/..."},
      {"/v1/jobs/a..b/notes", "/api/v1/jobs/a..b/notes"},
      {"/v1/jobs/.hidden", "/api/v1/jobs/.hidden"},
      {"/v1/jobs?next=../x", "/api/v1/jobs?next=../x"},
  };
  // The whole target is compared, so a path that was accepted but normalized on the way would fail
  // too.
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.path);
    standin.clear_log();
    auto r = call_command("api_request", {{"method", "GET"}, {"path", c.path}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

// An id is percent-encoded before it goes into the path, so "../me" becomes the single segment
// "..%2Fme" and "?x=1" cannot start a query. Dots need a rule of their own, because ordinary
// percent-encoding leaves them alone.
TEST_F(Hostile, IdsStayOneSegmentOfTheirPath) {
  seed_signed_in();
  struct Case {
    const char* id;
    const char* target;
  };
  const Case cases[] = {
      {"..", "/api/v1/jobs/%2E%2E/notes"},     {".", "/api/v1/jobs/%2E/notes"},
      {"#", "/api/v1/jobs/%23/notes"},         {"../me", "/api/v1/jobs/..%2Fme/notes"},
      {"?x=1", "/api/v1/jobs/%3Fx%3D1/notes"}, {"...", "/api/v1/jobs/.../notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    standin.clear_log();
    (void)call_command("get_job_notes", {{"jobId", c.id}});
    // The command's result is ignored; what matters is the one request that reached the service
    // and the path it carried.
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
  // Dots are encoded only when they are the whole id: "." and ".." change, while "a.b" stays
  // readable.
  EXPECT_EQ(cloud::percent_encode(".."), "%2E%2E");
  EXPECT_EQ(cloud::percent_encode("."), "%2E");
  EXPECT_EQ(cloud::percent_encode("a.b"), "a.b");
}

// Sends the same body through both ways of decoding an answer, the typed get_me and the relay. The
// limit is inclusive: 128 levels are taken, 129 are refused with an error.
TEST_F(Hostile, AnswersNestedPastTheLimitAreRefusedNotCrashed) {
  seed_signed_in();
  const std::string too_deep =
      "error: http: error decoding response body: nested deeper than 128 levels";
  struct Case {
    std::string body;
    size_t depth;  // of the answer taken; 0: refused
  };
  // The outer object or array counts as a level, so 1 + 127 reaches exactly 128. In the string
  // case, counting its brackets, or ending the string at the escaped quote, would push the depth
  // past the limit and refuse a valid answer.
  const Case cases[] = {
      {nested_arrays(128), 128},
      {"{\"a\":" + nested_arrays(127) + "}", 128},
      {"[\"[[[[\\\"[[\"," + nested_arrays(127) + "]", 128},  // brackets in strings do not count
      {nested_arrays(129), 0},
      {nested_arrays(80000), 0},            // 160 KB
      {std::string(100000, '[') + "1", 0},  // never closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    standin.script("GET", "/api/v1/me", scripted(c.body));
    standin.script("GET", "/api/v1/probe", scripted(c.body));
    auto me = call_command("get_me", Json::object());
    auto relayed = call_command("api_request", {{"method", "GET"}, {"path", "/v1/probe"}});
    if (c.depth == 0) {
      EXPECT_EQ(show(me), too_deep);
      EXPECT_EQ(show(relayed), too_deep);
      continue;
    }
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(json_depth(*me), c.depth);
    ASSERT_TRUE(relayed.ok()) << relayed.error();
    // Measured on `data` alone, since the relay's envelope adds a level around the service's
    // answer.
    EXPECT_EQ(json_depth(relayed->at("data")), c.depth);
  }
}

TEST_F(Hostile, AnAnswerPastTheSizeCeilingEndsTheTransfer) {
  seed_signed_in();
  // Just past the ceiling of the service client: a clear error, not a whole body in memory.
  standin.script("GET", "/api/v1/me",
                 scripted(std::string(http::kMaxAnswerBytes + 1, ' '), "text/plain"));
  EXPECT_EQ(show(call_command("get_me", Json::object(), std::chrono::seconds(120))),
            "error: http: error reading response body from url (" + standin.origin() +
                "/api/v1/me): larger than 67108864 bytes");

  // The ceiling is exact, for any status; a sink has none.
  http::ClientOptions small;
  // A ceiling of 1000 bytes lets both sides of the boundary be tried with small bodies: 1000
  // passes, 1001 fails, and an error status gets no exception.
  small.max_answer_bytes = 1000;
  http::Client client(small);
  struct Case {
    int status;
    size_t size;
    bool sink;
    bool ok;
  };
  const Case cases[] = {
      {200, 1000, false, true}, {200, 1001, false, false}, {500, 1001, false, false},
      {200, 5000, true, true},  {404, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size));
    standin::Scripted s = scripted(std::string(c.size, 'x'), "text/plain");
    s.status = c.status;
    standin.script("GET", "/api/v1/big", s);
    http::Request req;
    req.url = standin.origin() + "/api/v1/big?key=SECRET";
    size_t sunk = 0;
    // With a sink the pieces are handed on as they come, so 5000 bytes pass under the same ceiling
    // of 1000.
    if (c.sink)
      req.sink = [&sunk](std::string_view piece) -> Status {
        sunk += piece.size();
        return {};
      };
    http::Outcome out = client.send(req);
    ASSERT_EQ(out.ok(), c.ok) << (out.ok() ? "" : out.failure().text);
    if (c.ok) {
      // Adding both counts lets one check serve either way of receiving the body.
      EXPECT_EQ(out->body.size() + sunk, c.size);
    } else {
      EXPECT_EQ(out.failure().kind, http::FailureKind::Send);
      // The URL in the text stops before the "?", so the key in the query is not repeated in the
      // error.
      EXPECT_EQ(out.failure().text, "error reading response body from url (" + standin.origin() +
                                        "/api/v1/big): larger than 1000 bytes");
    }
  }
}

// Errors that quote their input must stay short however long the input is, yet still say how long
// it was.
TEST_F(Hostile, ErrorTextsQuoteOnlyAPieceOfTheirInput) {
  seed_signed_in();
  // One slash, 1048576 letters and a newline make the 1048578 bytes that the error reports. The
  // newline is what makes the path a bad one.
  const std::string huge = "/" + std::string(1024 * 1024, 'a') + "\n";
  auto r = call_command("api_request", {{"method", "GET"}, {"path", huge}});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 400u);
  EXPECT_EQ(r.error().rfind("http: bad path /aaaa", 0), 0u);
  EXPECT_NE(r.error().find("(1048578 bytes)"), std::string::npos) << r.error().substr(0, 400);

  auto site = call_command("site_public_json", {{"path", huge}});
  ASSERT_FALSE(site.ok());
  EXPECT_LT(site.error().size(), 400u);

  // An argument of the wrong kind is quoted in part too.
  auto quoted =
      call_command("api_request", {{"method", "GET"}, {"path", "/v1/me"}, {"auth", huge}});
  ASSERT_FALSE(quoted.ok());
  EXPECT_LT(quoted.error().size(), 500u);
  // None of the three calls got as far as the network.
  EXPECT_TRUE(standin.requests().empty());
}

}  // namespace
}  // namespace tallow::testing
