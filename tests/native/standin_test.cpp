// The stand-in frame: health, request log, scripted answers, holds, and the binary's banner.
#include "standin/standin.h"

#include "standin/identity.h"
#include "standin/jobs_store.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = standin_.start(0);
    ASSERT_GT(port_, 0);
  }
  // Builds a new client on every call, so threads that call it never share a connection. The read
  // timeout has to outlast the longest time a test keeps its request held, which is why the tests
  // with holds pass 30 seconds.
  httplib::Client client(int read_timeout_s = 10) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout_s, 0);
    return c;
  }

  standin::StandIn standin_;
  int port_ = -1;
};

TEST_F(StandInTest, StartsOnAFreePortAndAnswersHealth) {
  EXPECT_EQ(standin_.port(), port_);
  EXPECT_EQ(standin_.origin(), "http://127.0.0.1:" + std::to_string(port_));
  auto res = client().Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["ok"], true);

  // A second stand-in gets a port of its own.
  standin::StandIn other;
  int p2 = other.start(0);
  ASSERT_GT(p2, 0);
  EXPECT_NE(p2, port_);
}

TEST_F(StandInTest, LogsMethodTargetHeadersAndBody) {
  auto c = client();
  c.set_keep_alive(true);
  httplib::Headers headers{{"Authorization", "Bearer tok"}, {"X-Custom", "v1"}};
  // The query carries an escaped space on purpose: path drops the query, while target must keep it
  // exactly as sent, with %20 not decoded.
  auto res = c.Post("/some/path?wait=30&x=a%20b", headers, R"({"k":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // no route: still logged
  // Keep-alive: the next request on the same connection is parsed cleanly after a body.
  res = c.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/some/path");
  EXPECT_EQ(log[0].target, "/some/path?wait=30&x=a%20b");
  // The header was sent as Authorization and is looked up in lower case, so the lookup must ignore
  // case.
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("X-Custom"), "v1");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // The client never sent this header, so the log must not show it as if it had.
  EXPECT_FALSE(log[0].has_header("REMOTE_ADDR"));
  EXPECT_EQ(log[0].body, R"({"k":1})");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/health");

  // The argument is only the start of the logged path /some/path, so requests_to does not ask for
  // an exact match. The /health request is left out of the count.
  EXPECT_EQ(standin_.requests_to("/some").size(), 1u);
  standin_.clear_log();
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(StandInTest, ScriptedAnswersOnceAndStanding) {
  standin::Scripted standing;
  standing.status = 503;
  standing.body = "down";
  standing.content_type = "text/plain";
  standing.headers["Retry-After"] = "1";
  standin_.script("GET", "/health", standing);
  // The last three values are the delay in milliseconds, how many times the answer is given, and
  // extra headers. A count of 0 means a standing answer that is never used up.
  standin::Scripted once1{201, R"({"n":1})", "application/json", 0, 1, {}};
  standin::Scripted once2{202, R"({"n":2})", "application/json", 0, 2, {}};
  standin_.script("GET", "/health", once1);
  standin_.script("GET", "/health", once2);

  auto c = client();
  c.set_keep_alive(true);
  struct Expect {
    int status;
    std::string body;
  };
  // Limited answers first (once, then twice), in the order they were scripted, then the
  // standing one.
  for (const auto& e : std::vector<Expect>{{201, R"({"n":1})"},
                                           {202, R"({"n":2})"},
                                           {202, R"({"n":2})"},
                                           {503, "down"},
                                           {503, "down"}}) {
    // The script was set for /health alone, so matching must leave the query out.
    auto res = c.Get("/health?ignored=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    EXPECT_EQ(res->body, e.body);
  }
  // This is the sixth request. The five before it used up both limited answers, so the standing
  // one replies and brings its own header.
  EXPECT_EQ(c.Get("/health")->get_header_value("Retry-After"), "1");

  // A new standing answer replaces the old standing one but keeps queued once-only ones.
  standin_.script("GET", "/health", once1);
  // Expected from here on: 201 once from the queued answer, then 418 for as long as the script
  // stands. The old 503 must not come back.
  standin_.script("GET", "/health", standin::Scripted{418, "teapot", "text/plain", 0, 0, {}});
  EXPECT_EQ(c.Get("/health")->status, 201);
  EXPECT_EQ(c.Get("/health")->status, 418);
  EXPECT_EQ(c.Get("/health")->status, 418);

  // A scripted answer to a request with a body leaves the connection usable.
  standin_.script("POST", "/echo", standin::Scripted{200, "scripted", "text/plain", 0, 1, {}});
  // The body must be taken off the connection even though the scripted answer does not need it.
  // Otherwise its remaining bytes would be read as the start of the next request, and the
  // following Get on the same client would fail.
  auto posted = c.Post("/echo", std::string(5000, 'x'), "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "scripted");
  EXPECT_EQ(c.Get("/health")->status, 418);
  EXPECT_EQ(standin_.requests_to("/echo").at(0).body.size(), 5000u);

  // With the scripts gone the built-in health route answers again, so 200 replaces 418.
  standin_.clear_scripts();
  EXPECT_EQ(c.Get("/health")->status, 200);
  // Methods are told apart: a POST script does not answer a GET.
  standin_.script("POST", "/health", standin::Scripted{500, "", "text/plain", 0, 0, {}});
  EXPECT_EQ(c.Get("/health")->status, 200);
}

TEST(StandInRoutes, RoutesSeeMatchesBodiesAndStreamedBodies) {
  standin::StandIn s;
  struct Seen {
    std::mutex m;
    std::vector<std::string> ids, bodies, streamed;
  } seen;
  // Handlers run on the server's threads, so everything they record goes through the mutex in
  // seen.
  s.server().Post(R"(/items/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(seen.m);
    seen.ids.push_back(req.matches[1]);
    seen.bodies.push_back(req.body);
    res.set_content("plain", "text/plain");
  });
  // A handler that takes a ContentReader receives the body in pieces and has to collect it itself.
  // Returning true from the callback asks for the next piece.
  s.server().Put(R"(/blobs/([^/]+))", [&](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    std::string got;
    reader([&](const char* d, size_t n) {
      got.append(d, n);
      return true;
    });
    // The lock is taken only after the whole body has been read, so a slow upload does not keep
    // other handlers waiting.
    std::lock_guard<std::mutex> lk(seen.m);
    seen.ids.push_back(req.matches[1]);
    seen.streamed.push_back(got);
    res.set_content("stored", "text/plain");
  });
  int port = s.start(0);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);

  auto res = c.Post("/items/a1", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "plain");
  res = c.Put("/blobs/b2", std::string(100000, 'z'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "stored");
  EXPECT_EQ(c.Get("/items/a1")->status, 404);                          // another method
  EXPECT_EQ(c.Post("/items/a1/more", "", "text/plain")->status, 404);  // the whole path matches

  // Held, the streaming route gets the body replayed after the release.
  s.hold("PUT", "/blobs/b3");
  // The held request blocks its caller until the release, so it needs a thread and a client of its
  // own.
  auto pending = std::async(std::launch::async, [port] {
    httplib::Client c2("127.0.0.1", port);
    auto r = c2.Put("/blobs/b3", "held body", "text/plain");
    return r ? r->body : std::string("no answer");
  });
  // Waiting first makes the next check dependable: once the request counts as held, its body is
  // already in the log.
  ASSERT_TRUE(s.wait_held(1));
  EXPECT_EQ(s.requests_to("/blobs/b3").at(0).body, "held body");
  s.release_all();
  EXPECT_EQ(pending.get(), "stored");

  std::lock_guard<std::mutex> lk(seen.m);
  // The requests ran one after another, so the order is fixed. The two that got 404 reached
  // neither handler and left no id.
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"a1", "b2", "b3"}));
  EXPECT_EQ(seen.bodies, (std::vector<std::string>{"{}"}));
  ASSERT_EQ(seen.streamed.size(), 2u);
  EXPECT_EQ(seen.streamed[0], std::string(100000, 'z'));
  EXPECT_EQ(seen.streamed[1], "held body");
  // A streamed body is not kept in the log.
  EXPECT_EQ(s.requests_to("/blobs/b2").at(0).body, "");
}

// The jobs list is newest first by its rows' created_at, whatever order the jobs were
// added in (another route adds each at the front of the canned ones).
TEST_F(StandInTest, TheJobsListIsNewestFirstWhateverTheOrderJobsWereAddedIn) {
  auto& idp = standin::identity(standin_);
  idp.add_user("order@example.com", "pw");
  const std::string token = idp.issue_tokens(*idp.find_user("order@example.com")).id_token;
  // The older job is added last. A list that simply put each new job in front would show it first
  // and fail the order check below.
  for (auto [id, created] : {std::pair{"job-between", 1699950000L}, {"job-oldest", 1600000000L}}) {
    standin::StandinJob j;
    j.id = id;
    j.doc = {{"job_id", id}, {"id", id}, {"status", "done"}, {"created_at", created}};
    standin::jobs(standin_).add(std::move(j));
  }
  // The high limit keeps the added jobs and the canned ones in a single answer.
  auto res = client().Get("/api/v1/jobs?limit=1000", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = nlohmann::json::parse(res->body);
  // Accepts both a bare array and an object with a jobs member, since only the order matters here.
  const nlohmann::json& rows = body.is_array() ? body : body["jobs"];
  std::vector<std::pair<long, std::string>> listed;
  for (const auto& row : rows)
    listed.emplace_back(row.value("created_at", 0L), row.value("job_id", std::string()));
  auto sorted = listed;
  // A stable sort leaves rows with equal times in the order they were answered. A plain sort could
  // swap them and report a difference where none matters.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  EXPECT_EQ(listed, sorted) << res->body;
  auto has = [&](const std::string& id) {
    return std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.second == id; });
  };
  // An empty list would also count as sorted, so this makes sure that added and canned rows are
  // both present.
  EXPECT_TRUE(has("job-between") && has("job-demo-1")) << res->body;
}

TEST_F(StandInTest, ScriptedDelayHoldsTheAnswer) {
  standin_.script("GET", "/slow", standin::Scripted{200, "late", "text/plain", 150, 1, {}});
  auto t0 = std::chrono::steady_clock::now();
  auto res = client().Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
  // Only the lower bound is checked, because a busy machine may take any amount of time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST_F(StandInTest, HeldRequestsWaitForReleaseAndDoNotBlockOthers) {
  standin_.hold("POST", "/held");
  standin_.script("POST", "/held", standin::Scripted{200, "released", "text/plain", 0, 0, {}});
  constexpr int kHeld = 8;
  std::vector<std::future<int>> held;
  for (int i = 0; i < kHeld; ++i) {
    // Each task returns -1 when no answer came at all, which keeps a broken connection apart from
    // an HTTP status.
    held.push_back(std::async(std::launch::async, [this, i] {
      auto res = client(30).Post("/held", "body-" + std::to_string(i), "text/plain");
      return res ? res->status : -1;
    }));
  }
  // The second argument is a time limit in milliseconds. The call returns false if the count is
  // not reached by then, as the 50 ms wait for a ninth request shows further down.
  ASSERT_TRUE(standin_.wait_held(kHeld, 10000));
  EXPECT_EQ(standin_.held_now(), kHeld);
  // Held requests are logged as they arrive, bodies included.
  auto log = standin_.requests_to("/held");
  ASSERT_EQ(log.size(), static_cast<size_t>(kHeld));
  // The eight requests arrive in no fixed order, so only the common start of the body can be
  // checked.
  for (const auto& r : log) EXPECT_EQ(r.body.rfind("body-", 0), 0u) << r.body;

  // Other requests still go through while they wait.
  auto res = client().Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A zero wait only polls. The tasks were started with launch::async, so timeout here means still
  // running.
  for (auto& f : held) EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(standin_.wait_held(kHeld + 1, 50));

  standin_.release("POST", "/held");
  // The script has no limit, so one release lets all eight requests get the same 200.
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(standin_.held_now(), 0);
}

TEST_F(StandInTest, StoppingEndsHeldRequests) {
  standin_.hold("GET", "/held");
  auto pending = std::async(std::launch::async, [this] {
    auto res = client(30).Get("/held");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(standin_.wait_held(1));
  standin_.stop();
  int status = pending.get();
  // Either outcome is fine: the server may still send 503, or the connection may close with no
  // answer. What matters is that the request ends well before its 30-second timeout.
  EXPECT_TRUE(status == 503 || status == -1) << status;
}

// The real binary, built beside the test binary: banner on standard output, then it
// serves until SIGTERM.
std::string standin_binary() {
  // The link names the running test binary, so the lookup does not depend on the working
  // directory.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "tallowmere-standin").string();
}

struct Banner {
  std::vector<std::string> lines;  // up to and including the line after the blank one
  // Stays -1 if the pipe or the fork fails. Check that it is above 0 before passing it to kill,
  // since kill(-1) signals every process the user may signal.
  pid_t pid = -1;
};

// Starts the binary with its standard output on a pipe and reads only as far as the banner goes.
// The child is still running on return, and the caller has to stop it and wait for it.
Banner run_banner(const std::vector<std::string>& args) {
  Banner b;
  int fds[2];
  if (pipe(fds) != 0) return b;
  std::string bin = standin_binary();
  std::vector<char*> argv{bin.data()};
  // execv wants writable char pointers, so the arguments are copied. The copy must not grow after
  // argv is filled, or the pointers would dangle. All of this happens before fork, which leaves
  // the child nothing to allocate.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  b.pid = fork();
  if (b.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(bin.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  // The parent must drop its own write end, or fgets would never see the end of output if the
  // child died early.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char buf[4096];
  bool blank = false;
  while (std::fgets(buf, sizeof buf, out)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    b.lines.push_back(line);
    // The flag is tested before it is set, so the loop ends one line after the blank one.
    if (blank) break;
    if (line.empty()) blank = true;
  }
  std::fclose(out);
  return b;
}

TEST(StandInBinary, PrintsWhereItListensAndTheEnvironment) {
  Banner b = run_banner(
      {"--port", "0", "--demo-email", "tester@example.test", "--demo-password", "pw-123456"});
  ASSERT_GT(b.pid, 0);
  // A failed ASSERT returns from the test at once. The destructor still runs then, so the child is
  // stopped and reaped on every way out.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{b.pid};
  ASSERT_GE(b.lines.size(), 3u);

  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(b.lines[0].rfind(prefix, 0), 0u) << b.lines[0];
  std::string port_text = b.lines[0].substr(prefix.size());
  ASSERT_FALSE(port_text.empty());
  // stoi would accept trailing junk such as "80x", so the text is first checked to be digits only.
  ASSERT_EQ(port_text.find_first_not_of("0123456789"), std::string::npos) << port_text;
  int port = std::stoi(port_text);
  ASSERT_GT(port, 0);

  size_t i = 1;
  std::vector<std::string> names;
  for (; i < b.lines.size() && !b.lines[i].empty(); ++i) {
    auto eq = b.lines[i].find('=');
    ASSERT_NE(eq, std::string::npos) << b.lines[i];
    std::string name = b.lines[i].substr(0, eq);
    ASSERT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos);
    names.push_back(name);
    std::string value = b.lines[i].substr(eq + 1);
    if (value.rfind("http", 0) == 0) {
      EXPECT_NE(value.find("127.0.0.1:" + port_text), std::string::npos)
          << "points at the stand-in: " << b.lines[i];
    }
  }
  ASSERT_LT(i, b.lines.size()) << "a blank line ends the environment";
  for (const char* expected : {"TALLOWMERE_SITE_ORIGIN", "TALLOWMERE_IDP_API_KEY",
                               "TALLOWMERE_ANALYTICS_URL", "TALLOWMERE_UPDATE_URL"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

  // If the banner ended at the blank line, rest is empty and the checks fail with a message
  // instead of reading past the end.
  std::string rest = i + 1 < b.lines.size() ? b.lines[i + 1] : "";
  EXPECT_NE(rest.find("tester@example.test"), std::string::npos) << rest;
  EXPECT_NE(rest.find("pw-123456"), std::string::npos) << rest;

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(StandInBinary, PrintsTheDefaultDemoAccount) {
  Banner b = run_banner({"--port", "0"});
  ASSERT_GT(b.pid, 0);
  kill(b.pid, SIGTERM);
  int status = 0;
  waitpid(b.pid, &status, 0);
  // Ending by the signal's default action would make WIFEXITED false, so this shows that the
  // binary handles SIGTERM and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(b.lines.empty());
  // The expected account is read from the defaults themselves, so changing them does not break
  // this test.
  standin::Options defaults;
  EXPECT_NE(b.lines.back().find(defaults.demo_email), std::string::npos) << b.lines.back();
  EXPECT_NE(b.lines.back().find(defaults.demo_password), std::string::npos) << b.lines.back();
}

}  // namespace
