// A signed-in user against an in-process stand-in, for the upload and transcription tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/api.h"
#include "cloud/inflight.h"
#include "cloud/job_table.h"
#include "cloud/tokens.h"
#include "cloud/transcription.h"
#include "cloud_fixture.h"
#include "config/deployment.h"
#include "core/command_table.h"
#include "shell/command_registry.h"
#include "standin/identity.h"
#include "standin/media_state.h"
#include "standin/standin.h"
#include "support/fakes.h"

namespace tallow::testing {

inline void ensure_commands_registered() {
  register_all_commands(fresh_command_table());
}

// Writes `size` bytes of a repeating, position-dependent pattern; answers the path.
inline std::string make_media_file(const std::string& name, uint64_t size) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "media";
  std::filesystem::create_directories(dir);
  std::filesystem::path p = dir / name;
  std::ofstream out(p, std::ios::binary);
  std::string chunk(65536, '\0');
  uint64_t written = 0;
  while (written < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(((written + i) * 131 + 7) >> 3);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return p.string();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scripted answer served once.
inline standin::Scripted once(int status, std::string body) {
  standin::Scripted a;
  a.status = status;
  a.body = std::move(body);
  a.times = 1;
  return a;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_commands_registered();
    ASSERT_GT(si.start(0), 0);
    set_deployment(cloudtest::deployment_for(si));
    cloud::cancel_all_in_flight();
    cloud::reset_token_cache_for_tests();
    cloud::job_table_clear();
    sign_in();
    // Quick jobs unless a test says otherwise.
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    st.done_after_ms = 0;
  }
  void TearDown() override {
    cloud::cancel_all_in_flight();
    si.release_all();
    // A kept-alive connection would hold stop() for the server's keep-alive timeout.
    cloud::api_client().close_idle();
    si.stop();
    cloud::reset_token_cache_for_tests();
  }

  // Stores a record of tokens that the stand-in issued to the account (the demo account
  // unless named), as a sign-in would.
  void sign_in(const std::string& email = "") {
    auto& id = standin::identity(si);
    auto user = *id.find_user(email.empty() ? si.options().demo_email : email);
    auto issued = id.issue_tokens(user);
    cloud::StoredTokens t;
    t.access_token = issued.id_token;
    t.refresh_token = issued.refresh_token;
    t.expires_at = svc.clock.now_secs() + 3600;
    t.email = user.email;
    t.uid = user.uid;
    access_token = t.access_token;
    svc.keys.items[cloud::kTokenAccount] = cloud::write_tokens_json(t);
  }
  std::string access_token;

  // What sign-out does to the requests and tokens.
  void sign_out() {
    cloud::count_sign_out();
    cloud::cancel_all_in_flight();
    (void)cloud::forget_tokens();
  }

  standin::MediaState& media() { return standin::media_state(si); }

  // Waits until the stand-in has seen a request whose path starts with `prefix`.
  bool wait_for_request(const std::string& method, const std::string& prefix,
                        int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& r : si.requests_to(prefix))
        if (r.method == method) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The upload-progress phases in order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : svc.events.named("upload-progress")) out.push_back(p.value("phase", ""));
    return out;
  }

  ServicesScope svc;
  standin::StandIn si;
};

}  // namespace tallow::testing
