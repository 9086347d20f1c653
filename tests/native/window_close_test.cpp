// Closing the main window (hide into the tray, ask, or quit) and the work the process
// finishes before it ends: a running recording completed, requests in flight cancelled.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "cloud/inflight.h"
#include "core/runtime.h"
#include "recorder/recorder.h"
#include "shell/window_close.h"
#include "support/fake_audio.h"
#include "support/fakes.h"

namespace tallow {
namespace {

// The tray is decisive: with it the window hides whatever is running. Without it, either kind of
// work alone is enough for Ask, and only an idle process quits straight away.
TEST(WindowClose, TrayHidesOtherwiseAskOnlyWhenWorkRuns) {
  struct Case {
    bool tray, recording, requests;
    CloseAction action;
  };
  const Case cases[] = {
      {true, false, false, CloseAction::Hide}, {true, true, false, CloseAction::Hide},
      {true, true, true, CloseAction::Hide},   {false, false, false, CloseAction::Quit},
      {false, true, false, CloseAction::Ask},  {false, false, true, CloseAction::Ask},
      {false, true, true, CloseAction::Ask},
  };
  for (const auto& c : cases) {
    // The three flags label a failure as digits, so "010" is a recording with no tray and no
    // requests.
    SCOPED_TRACE(std::to_string(c.tray) + std::to_string(c.recording) + std::to_string(c.requests));
    EXPECT_EQ(decide_window_close({c.tray, c.recording, c.requests}), c.action);
  }
  EXPECT_EQ(close_question({false, true, false}).detail,
            "A recording is running. Quitting stops it and keeps what was recorded.");
  EXPECT_EQ(close_question({false, false, true}).detail,
            "An upload is under way. Quitting cancels it.");
  EXPECT_EQ(close_question({false, true, true}).title, "Quit Tallowmere?");
}

TEST(WindowClose, ExitCompletesTheRecordingAndCancelsRequests) {
  testing::ServicesScope svc;
  testing::AudioScope audio;
  auto mic = audio.backend.add("Built-in Microphone",
                               recorder::InputConfig{1, 16000, recorder::SampleFormat::I16});
  audio.backend.default_device = mic;
  EXPECT_FALSE(current_work().recording);

  // A request that runs until it is aborted.
  rt::Channel<rt::Unit> never;
  // Nothing ever sends on the channel, so the task stays blocked in recv and can't finish by
  // itself before the exit work runs.
  auto request = rt::spawn([never] { (void)never.recv(); });
  cloud::register_in_flight(cloud::InFlightHandle(request));
  auto path = recorder::start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(mic->wait_playing());
  // The input is mono, so these 3000 samples are 3000 frames, 187.5 ms at 16 kHz; the frame count
  // read back from the file at the end relies on this.
  mic->deliver(std::vector<int16_t>(3000, 1000));

  CloseSituation now = current_work();
  EXPECT_TRUE(now.recording);
  EXPECT_TRUE(now.service_requests);

  ::testing::internal::CaptureStderr();
  finish_work_for_exit();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tallowmere-recording] stopped at exit; the file is complete"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[api] cancelled 1 request(s) at exit"), std::string::npos) << log;
  EXPECT_TRUE(mic->wait_released());
  EXPECT_FALSE(current_work().recording);
  (void)request.wait();
  // The wait above returns only once the task has ended, so this check doesn't race with the
  // cancellation.
  EXPECT_TRUE(request.is_finished());
  EXPECT_FALSE(current_work().service_requests);

  // libsndfile needs the format field to be zero when opening a file for reading, hence the empty
  // braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path->c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Equal to the number delivered: stopping at exit dropped no samples, and the header is
  // readable.
  EXPECT_EQ(info.frames, 3000);
  sf_close(f);

  // Nothing left to do: a second run is quiet.
  ::testing::internal::CaptureStderr();
  finish_work_for_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  recorder::reset_for_tests();
}

}  // namespace
}  // namespace tallow
