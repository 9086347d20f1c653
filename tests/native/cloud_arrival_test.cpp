// A request that makes a job and ends without an answer: which endings may have reached the
// peer (the request went out whole, or a gateway answered in the peer's place) and which
// cannot have (refused, resolved nowhere, stalled before the request went out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/api.h"
#include "cloud/http.h"
#include "cloud/transcription.h"
#include "media_fixture.h"

namespace tallow::testing {
namespace {

// A peer on 127.0.0.1 that takes one connection and then does what its mode says.
class RawPeer {
 public:
  enum class Mode {
    DropAfterRequest,   // reads the whole request, then closes without a word
    StallAfterRequest,  // reads the whole request, then says nothing until it ends
    Answer,             // reads the whole request, then writes `answer`
    SilentAccept,       // takes the connection and never reads nor writes (a TLS stall)
  };

  explicit RawPeer(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/api/v1/transcribe/url";
  }
  // The whole request (headers and the body its content-length announced) arrived.
  bool received_whole() const { return received_.load(); }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (mode_ != Mode::SilentAccept && read_request(c)) received_ = true;
    if (mode_ == Mode::Answer) (void)!::write(c, answer_.data(), answer_.size());
    if (mode_ == Mode::StallAfterRequest || mode_ == Mode::SilentAccept) {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [this] { return stopping_; });
    }
    ::close(c);
  }

  static bool read_request(int c) {
    std::string got;
    char buf[4096];
    size_t body_at = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (body_at != std::string::npos && got.size() >= body_at + length) return true;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      if (body_at != std::string::npos) continue;
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = got.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
  }

  Mode mode_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> received_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

std::string gateway(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

// A port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// How a request ended: "answer {status}", "send", "may have arrived", "io", "cancelled".
std::string ending(const http::Outcome& out) {
  if (out) return "answer " + std::to_string(out.response().status);
  switch (out.failure().kind) {
    case http::FailureKind::Send:
      return "send";
    case http::FailureKind::MayHaveArrived:
      return "may have arrived";
    case http::FailureKind::Io:
      return "io";
    case http::FailureKind::Cancelled:
      return "cancelled";
  }
  return "?";
}

class Arrival : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = http::stall_limits(); }
  void TearDown() override { http::set_stall_limits(saved_); }
  http::StallLimits saved_;
};

TEST_F(Arrival, OnlyARequestThatMakesAJobAndMayHaveReachedThePeerMayHaveArrived) {
  http::set_stall_limits({1, 1});
  struct Case {
    const char* name;
    std::optional<RawPeer::Mode> mode;  // none: no peer (`url` says where)
    std::string answer;
    std::string url;
    bool reaches_peer;         // the peer has the whole request
    const char* job_ending;    // a request that makes a job (`creates`)
    const char* plain_ending;  // the same request that makes nothing
  };
  const std::string nowhere = "http://" + std::string(64, 'a') + ".invalid/api/v1/transcribe/url";
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1/transcribe/url";
  std::vector<Case> cases = {
      // The request went out whole: the peer may have made the job.
      {"dropped after the request", RawPeer::Mode::DropAfterRequest, "", "", true,
       "may have arrived", "send"},
      {"stalled after the request", RawPeer::Mode::StallAfterRequest, "", "", true,
       "may have arrived", "send"},
      {"a gateway's timeout", RawPeer::Mode::Answer, gateway(504, "Gateway Timeout"), "", true,
       "may have arrived", "answer 504"},
      {"a gateway's bad answer", RawPeer::Mode::Answer, gateway(502, "Bad Gateway"), "", true,
       "may have arrived", "answer 502"},
      // An answer of the peer itself, whatever it says, is its answer.
      {"the peer busy", RawPeer::Mode::Answer, gateway(503, "Service Unavailable"), "", true,
       "answer 503", "answer 503"},
      // The request never went out: the peer cannot have it.
      {"refused", std::nullopt, "", refused, false, "send", "send"},
      {"resolved nowhere", std::nullopt, "", nowhere, false, "send", "send"},
      {"stalled before connecting (the TLS handshake never answered)", RawPeer::Mode::SilentAccept,
       "", "", false, "send", "send"},
  };
  // Each case waits on libcurl's own timer, which counts whole seconds: the cases run at
  // once, each with a peer and a client of its own.
  struct Seen {
    std::string job_ending, plain_ending;
    bool job_received = false, plain_received = false;
    bool timed_out = false;
  };
  auto run = [](const Case& c) {
    Seen seen;
    for (bool creates : {true, false}) {
      std::optional<RawPeer> peer;
      if (c.mode) peer.emplace(*c.mode, c.answer);
      http::Request req;
      req.method = "POST";
      // The TLS stall speaks https to a peer that never answers its hello.
      req.url = c.url.empty() ? peer->url(c.mode == RawPeer::Mode::SilentAccept ? "https" : "http")
                              : c.url;
      req.json(Json{{"source", "url"}, {"url", "https://media.example/a.mp3"}});
      req.creates = creates;
      http::ClientOptions o;
      o.connect_timeout_ms = 2000;
      http::Client client(o);
      http::Outcome out = client.send(req);
      const bool received = peer && peer->received_whole();
      if (creates) {
        seen.job_ending = ending(out);
        seen.job_received = received;
        seen.timed_out = !out && out.failure().timed_out;
      } else {
        seen.plain_ending = ending(out);
        seen.plain_received = received;
      }
    }
    return seen;
  };
  std::vector<std::future<Seen>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, run, c));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Seen seen = running[i].get();
    EXPECT_EQ(seen.job_ending, c.job_ending) << c.name;
    EXPECT_EQ(seen.plain_ending, c.plain_ending) << c.name;
    // The row is what it claims: the peer had the whole request, or it did not.
    EXPECT_EQ(seen.job_received, c.reaches_peer) << c.name;
    EXPECT_EQ(seen.plain_received, c.reaches_peer) << c.name;
    if (std::string(c.name).rfind("stalled", 0) == 0) {
      EXPECT_TRUE(seen.timed_out) << c.name;
    }
  }
}

TEST_F(Arrival, TheFailureOfARequestThatMayHaveArrivedNamesNoQuery) {
  RawPeer peer(RawPeer::Mode::Answer, gateway(504, "Gateway Timeout"));
  http::Request req;
  req.method = "POST";
  req.url = peer.url() + "?key=SECRET";
  req.body = "{}";
  req.creates = true;
  http::Outcome out = http::Client().send(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, http::FailureKind::MayHaveArrived);
  EXPECT_EQ(out.failure().text,
            "error sending request for url (" + peer.url() + "): the gateway answered 504");
}

// The service's calls that make a job tell "may have arrived: …"; a read stays the road's
// failure ("http: …"), and nothing is sent twice.
class ArrivalAtTheService : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    saved_ = http::stall_limits();
    http::set_stall_limits({1, 60});
  }
  void TearDown() override {
    http::set_stall_limits(saved_);
    MediaTest::TearDown();
  }
  size_t posts_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : si.requests_to(path)) n += r.method == "POST" ? 1 : 0;
    return n;
  }
  http::StallLimits saved_;
};

TEST_F(ArrivalAtTheService, AStalledLinkOrAnnouncementOrAGatewaysCommitMayHaveArrived) {
  const std::string kPrefix = cloud::kMayHaveArrivedPrefix;

  // A gateway's timeout in the service's place at the commit of a file.
  standin::Scripted gateway_timeout;
  gateway_timeout.status = 504;
  gateway_timeout.content_type = "text/html";
  gateway_timeout.body = "<html>504 Gateway Time-out</html>";
  gateway_timeout.times = 1;
  si.script("POST", "/api/v1/uploads/job_000001/commit", gateway_timeout);
  const std::string path = make_media_file("memo.m4a", 1000);
  auto committed = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), kPrefix + "error sending request for url (" + si.origin() +
                                   "/api/v1/uploads/job_000001/commit): the gateway answered 504");
  EXPECT_EQ(posts_to("/api/v1/uploads/job_000001/commit"), 1u);

  // A link, and a file's announcement, that the service holds past the stall limit.
  si.hold("POST", "/api/v1/transcribe/url");
  auto link = call_command("transcribe_url_cloud", {{"url", "https://media.example/a.mp3"}});
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().rfind(kPrefix + "error sending request for url (", 0), 0u) << link.error();
  EXPECT_NE(link.error().find("timed out"), std::string::npos) << link.error();
  EXPECT_EQ(posts_to("/api/v1/transcribe/url"), 1u);

  si.hold("POST", "/api/v1/uploads/init");
  si.clear_log();
  auto announced = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_FALSE(announced.ok());
  EXPECT_EQ(announced.error().rfind(kPrefix, 0), 0u) << announced.error();
  EXPECT_EQ(posts_to("/api/v1/uploads/init"), 1u);

  // A read that stalls is the road's failure, as before.
  si.hold("GET", "/api/v1/jobs/job_000001");
  auto read = cloud::fetch_job("job_000001", std::nullopt);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, cloud::ApiError::Kind::Http)
      << cloud::api_error_message(read.error());
}

}  // namespace
}  // namespace tallow::testing
