// The recorder's start, stop and state over a fake audio system: busy and idle rules,
// file names and folders, failures of the capture thread, and what lands in the WAV.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/path_handle.h"
#include "recorder/capture.h"
#include "recorder/recorder.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/fake_audio.h"
#include "support/fakes.h"

namespace tallow::recorder {
namespace {

namespace fs = std::filesystem;

// A failed start as the recorder tells the page of it: {device, folder, kind, sound_server}.
Json failure(Json device, Json folder, const char* kind, Json server = nullptr) {
  // The object carries all four keys even when a value is null. The tests compare whole objects,
  // and a missing key would not equal a null one.
  Json j = Json::object();
  j["device"] = std::move(device);
  j["folder"] = std::move(folder);
  j["kind"] = kind;
  j["sound_server"] = std::move(server);
  return j;
}
using testing::AudioScope;
using testing::FakeAudioDevice;

// A recording read back from disk. The samples are interleaved, so their number is frames times
// channels.
struct Wav {
  int channels = 0;
  int rate = 0;
  int64_t frames = 0;
  std::vector<int16_t> samples;
};

Wav read_wav(const fs::path& p) {
  Wav w;
  // libsndfile wants the format field to be zero when it opens a file for reading, hence the empty
  // initialiser.
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  // An ASSERT cannot be used in a function that returns a value, so a failed open is noted here
  // and an empty Wav is returned for the caller's checks to fail on.
  EXPECT_NE(f, nullptr) << p << ": " << sf_strerror(nullptr);
  if (!f) return w;
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.frames = info.frames;
  w.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_read_short(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
  sf_close(f);
  return w;
}

// Gives the raw bytes, for checks on the header that a decoder would hide. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test runs the recorder against a fake audio backend and a fake clock. The usual order is
// start, wait_playing, deliver, then stop, after which the file is read back. Time moves when a
// test changes svc.clock.now, so durations and file names are exact.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The default input is mono at 48 kHz in float, so one delivered value is one frame unless a
    // test adds another device.
    mic = audio.backend.add("Built-in Microphone", InputConfig{1, 48000, SampleFormat::F32});
    audio.backend.default_device = mic;
  }
  void TearDown() override {
    // Several tests end with a recording still on. TearDown runs before the fixture's members are
    // destroyed, so the recorder is reset while the fake backend and clock still exist.
    reset_for_tests();
    ::unsetenv("TZ");
    ::tzset();
  }

  fs::path default_dir() const { return fs::path(std::getenv("TMPDIR")) / "tallowmere-recordings"; }
  // The file name of a recording started at the fake clock's time.
  fs::path default_file(const std::string& label) const {
    // The stamp is fixed, so this name holds as long as the test has not moved the clock before
    // starting.
    return default_dir() / ("tallowmere-" + label + "-20231114-221320.wav");
  }

  // The failures the recorder told the page of (`recording-start-failed`) since the last look.
  std::vector<Json> told_failures() {
    // The clear drops events of every name, not just the failures, so checks on other events have
    // to come before this call.
    auto told = svc.events.named("recording-start-failed");
    svc.events.clear();
    return told;
  }

  testing::ServicesScope svc;  // fake clock at 1'700'000'000: 2023-11-14 22:13:20 UTC
  AudioScope audio;
  // Shared with the backend, so a test can feed the device, break it or ask about its stream while
  // the recorder uses it.
  std::shared_ptr<FakeAudioDevice> mic;
};

// Follows one recording from start to file, checking the events, the state, the meter and the
// samples at each stage.
TEST_F(Recorder, RecordsTheDefaultDeviceIntoTheDefaultFolder) {
  audio.backend.server = ServerState::Running;
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, default_file("mic").string());
  EXPECT_TRUE(recording_flag());
  struct stat st {};
  ASSERT_EQ(::stat(default_dir().c_str(), &st), 0);
  // The default folder is private to the user, so start has to create it without rights for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto started = svc.events.named("recording-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].dump(), Json({{"path", *path}, {"source", "mic"}}).dump());
  // Comparing the dumped text pins the order of the keys and the way numbers are written, which
  // comparing values would let pass: a peak of 0 must not turn into 0.0.
  EXPECT_EQ(state().dump(), Json({{"recording", true},
                                  {"source", "mic"},
                                  {"device", "default"},
                                  {"duration_ms", 0},
                                  {"peak", 0},
                                  {"path", *path},
                                  {"error", nullptr},
                                  {"sound_server", "running"}})
                                .dump());

  // Sound can be delivered once the stream plays, so the test waits for that first.
  ASSERT_TRUE(mic->wait_playing());
  EXPECT_EQ(mic->built_config->sample_rate, 48000u);
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.5f, -0.25f, 0.68f}));
  // Two seconds on the fake clock become exactly 2000 ms, however long the test takes to run.
  svc.clock.now += 2;
  Json during = state();
  EXPECT_EQ(during["duration_ms"], 2000);
  // The loudest of the three samples sets the peak. Widened to double, the float 0.68 would print
  // as 0.6800000071525574.
  EXPECT_EQ(during["peak"].dump(), "0.68");  // the shortest text of the 32-bit level
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.0f, 0.0f}));
  // The silent buffer lets the meter fall by 15 percent: 0.68 * 0.85 = 0.578.
  EXPECT_EQ(state()["peak"].dump(), "0.578");

  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *path);
  EXPECT_FALSE(recording_flag());
  auto stopped = svc.events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].dump(), Json({{"path", *path}}).dump());
  EXPECT_TRUE(mic->wait_released());

  Wav w = read_wav(*path);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 48000);
  EXPECT_EQ(w.frames, 5);
  // Three samples and two silent ones make five frames. 0.68 * 32767 = 22281.56 is cut to 22281,
  // and -8191.75 to -8191.
  EXPECT_EQ(w.samples, (std::vector<int16_t>{16383, -8191, 22281, 0, 0}));
}

// A second start is turned away without touching the running recording, and a stop while idle is
// an error rather than a quiet success.
TEST_F(Recorder, OneRecordingAtATime) {
  EXPECT_EQ(
      state().dump(),
      R"({"recording":false,"source":null,"device":null,"duration_ms":0,"peak":0,"path":null,"error":null,"sound_server":null})");
  auto stopped_idle = stop();
  ASSERT_FALSE(stopped_idle);
  EXPECT_EQ(stopped_idle.error(), "not recording");

  auto first = start(std::nullopt, std::string("system"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(mic->wait_playing());
  // The clock stands still between the two looks, so the states can be compared whole, duration
  // included.
  Json before = state();
  auto second = start(std::string("Other"), std::string("mic"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "already recording");
  EXPECT_EQ(state(), before);
  // Being busy is answered to the caller alone; the page gets no failure event for it.
  EXPECT_TRUE(svc.events.named("recording-start-failed").empty());
  EXPECT_EQ(svc.events.named("recording-started").size(), 1u);
  EXPECT_TRUE(mic->deliver(std::vector<float>{0.1f}));  // the first one still records

  ASSERT_TRUE(stop());
  auto again = stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "not recording");
  // The one frame was delivered after the refused start, which shows that the first recording kept
  // its file and its stream.
  EXPECT_EQ(read_wav(*first).frames, 1);
}

// Spaces and tabs around the configured folder are removed before use.
TEST_F(Recorder, FolderFromTheSettingsTrimmed) {
  fs::path chosen = fs::path(std::getenv("TMPDIR")) / "chosen dir";
  ASSERT_TRUE(
      modify_settings([&](Settings& s) { s.recordings_dir = "  " + chosen.string() + "\t "; }));
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (chosen / "tallowmere-mic-20231114-221320.wav").string());
  EXPECT_TRUE(fs::is_directory(chosen));
  (void)stop();

  // A setting of nothing but blanks counts as no setting, so the default folder is used.
  ASSERT_TRUE(modify_settings([&](Settings& s) { s.recordings_dir = " \t "; }));
  auto blank = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, default_file("mic").string());
}

// A folder whose name is not UTF-8 is kept as its handle (a file URI): the recording goes
// into that folder, and no folder of a lossy name (U+FFFD) is made beside it.
TEST_F(Recorder, FolderWhoseNameIsNotUtf8) {
  const fs::path tmp = fs::path(std::getenv("TMPDIR"));
  // The bytes FF and FE never occur in UTF-8, so this name cannot be carried as ordinary text
  // without loss.
  const fs::path chosen = tmp / "Aufnahmen \xff\xfe";
  fs::create_directory(chosen);
  const std::string handle = path_handle(chosen.string());
  ASSERT_EQ(handle.rfind("file://", 0), 0u);
  ASSERT_TRUE(modify_settings([&](Settings& s) { s.recordings_dir = handle; }));
  // The handle has to resolve to the very same bytes; a repaired name would point to a different
  // folder.
  EXPECT_EQ(resolve_recordings_dir(), chosen);
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  // Answered as its handle, which the page hands on to be transcribed.
  const fs::path file = chosen / "tallowmere-mic-20231114-221320.wav";
  EXPECT_EQ(*path, path_handle(file.string()));
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_TRUE(mic->wait_playing());
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.5f, -0.25f}));
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, *path);
  // The WAV header takes 44 bytes, so a larger file holds samples.
  EXPECT_GT(fs::file_size(file), 44u);
  // Searches the parent folder for names with EF BF BD, the UTF-8 form of U+FFFD, which would
  // betray a folder created from the lossy text.
  for (const auto& e : fs::directory_iterator(tmp))
    EXPECT_EQ(e.path().filename().string().find("\xef\xbf\xbd"), std::string::npos) << e.path();
}

// Both failures end before any recording begins: the caller gets the system's words, while the
// page gets the folder and the kind folder-unwritable.
TEST_F(Recorder, FolderThatCannotBeMadeFailsTheStart) {
  fs::path file = fs::path(std::getenv("TMPDIR")) / "a-file";
  std::ofstream(file) << "x";
  // The parent is a regular file, so no folder can be created below it.
  ASSERT_TRUE(modify_settings([&](Settings& s) { s.recordings_dir = (file / "rec").string(); }));
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "mkdir " + (file / "rec").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(svc.events.named("recording-started").empty());
  // The page names the folder and where to change it, whatever the system's words.
  EXPECT_EQ(told_failures(),
            std::vector<Json>{failure(nullptr, (file / "rec").string(), "folder-unwritable")});
  EXPECT_FALSE(recording_flag());
  EXPECT_EQ(state()["recording"], false);

  // The private default folder replaced by a link is refused the same way.
  ASSERT_TRUE(modify_settings([&](Settings& s) { s.recordings_dir.reset(); }));
  fs::create_directory(fs::path(std::getenv("TMPDIR")) / "elsewhere");
  // The link leads to a real folder, yet the default folder must be a folder itself, so start may
  // not record through it.
  fs::create_symlink(fs::path(std::getenv("TMPDIR")) / "elsewhere", default_dir());
  auto linked = start(std::nullopt, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "mkdir " + default_dir().string() +
                                ": exists and is not a private folder of this user");
  EXPECT_EQ(told_failures(),
            std::vector<Json>{failure(nullptr, default_dir().string(), "folder-unwritable")});

  // A start that succeeds tells none.
  fs::remove(default_dir());
  // Removing the path took away the link and not its target, which frees the name for a real
  // private folder.
  ASSERT_TRUE(start(std::nullopt, std::nullopt));
  EXPECT_TRUE(told_failures().empty());
}

// The file name gets the filtered label, while the state and the event repeat the source exactly
// as it was given.
TEST_F(Recorder, SourceLabelShapesOnlyTheFileName) {
  auto path = start(std::nullopt, std::string("../x"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, default_file("x").string());
  EXPECT_EQ(state()["source"], "../x");
  EXPECT_EQ(svc.events.named("recording-started")[0]["source"], "../x");
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.1f});
  ASSERT_TRUE(stop());

  // One second later the stamp ends in 21, so the next name differs from the first by its time as
  // well as its label.
  svc.clock.now += 1;
  auto empty = start(std::nullopt, std::string(""));
  ASSERT_TRUE(empty);
  // An empty label is kept as empty and not replaced by mic, which leaves two dashes in a row.
  EXPECT_EQ(*empty, (default_dir() / "tallowmere--20231114-221321.wav").string());
}

// The clock does not move between the two recordings, so both want the same name. The second has
// to take the -1 suffix, and both files must keep their own frames.
TEST_F(Recorder, SameSecondNeverReplacesTheEarlierFile) {
  auto first = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.1f, 0.2f});
  ASSERT_TRUE(stop());

  auto second = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (default_dir() / "tallowmere-mic-20231114-221320-1.wav").string());
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.3f});
  ASSERT_TRUE(stop());
  EXPECT_EQ(read_wav(*first).frames, 2);
  EXPECT_EQ(read_wav(*second).frames, 1);
}

TEST_F(Recorder, NothingCapturedDeletesTheFile) {
  // Fixes the length of the message, so a change to its wording has to be made here on purpose.
  EXPECT_EQ(std::strlen(kNoAudioCaptured), 123u);
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  // The file is created by the start and not by the first sound, so a stop without any frame has
  // one to delete.
  EXPECT_TRUE(fs::exists(*path));
  mic->deliver(std::vector<float>{});  // a buffer without a frame
  auto done = stop();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kNoAudioCaptured);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(recording_flag());
  // No stopped event goes out, since there is no file that it could name.
  EXPECT_TRUE(svc.events.named("recording-stopped").empty());
  EXPECT_EQ(state()["recording"], false);
}

TEST_F(Recorder, ClockSetBackGivesZeroDuration) {
  ASSERT_TRUE(start(std::nullopt, std::nullopt));
  // The clock now reads an hour before the start. The difference would be negative, and the state
  // has to report zero instead.
  svc.clock.now -= 3600;
  EXPECT_EQ(state()["duration_ms"], 0);
}

TEST_F(Recorder, TrayRefreshSeesTheFlagAfterEveryStartAndStop) {
  std::vector<bool> seen;
  // The callback reads the flag while it is being called, so the flag must already have its new
  // value by then.
  set_tray_refresh([&] { seen.push_back(recording_flag()); });
  ASSERT_TRUE(start(std::nullopt, std::nullopt));
  (void)stop();                                                      // nothing captured: a failure
  ASSERT_FALSE(start(std::string("No Such Device"), std::nullopt));  // nothing starts
  // Three calls gave two refreshes. The stop counts although it returned an error, because a
  // recording did end, while the failed start changed nothing.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  ASSERT_FALSE(stop());  // idle: nothing to refresh
  EXPECT_EQ(seen.size(), 2u);
}

// Three devices share a name. The first is no input and must be passed over, and the third is an
// input that comes too late in the list.
TEST_F(Recorder, NamedDeviceIsTheFirstInputOfThatName) {
  auto speakers = audio.backend.add("Twin", InputConfig{2, 44100, SampleFormat::I16});
  // With this off the device cannot record, so matching by name alone would pick the wrong one.
  speakers->input = false;
  auto twin = audio.backend.add("Twin", InputConfig{2, 44100, SampleFormat::I16});
  audio.backend.add("Twin", InputConfig{1, 8000, SampleFormat::I16});
  auto path = start(std::string("Twin"), std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(twin->wait_playing());
  EXPECT_EQ(speakers->streams_built, 0);
  // Signed 16-bit stereo: (-32768, -32767) and (1, 2).
  twin->deliver(std::vector<int16_t>{-32768, -32767, 1, 2, 99});
  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  Wav w = read_wav(*done);
  EXPECT_EQ(w.rate, 44100);
  EXPECT_EQ(w.samples, (std::vector<int16_t>{-32767, 1}));
}

TEST_F(Recorder, Unsigned16Samples) {
  auto dev = audio.backend.add("Old Interface", InputConfig{1, 22050, SampleFormat::U16});
  audio.backend.default_device = dev;
  ASSERT_TRUE(start(std::nullopt, std::nullopt));
  ASSERT_TRUE(dev->wait_playing());
  dev->deliver(std::vector<uint16_t>{0, 32768, 65535});
  // The sample 0 maps to -32768, which divided by 32767 is a little over 1, so the meter may
  // exceed full scale.
  EXPECT_GT(state()["peak"].get<double>(), 1.0);
  auto done = stop();
  ASSERT_TRUE(done);
  Wav w = read_wav(*done);
  EXPECT_EQ(w.rate, 22050);
  EXPECT_EQ(w.samples, (std::vector<int16_t>{-32768, 0, 32767}));
}

// The file and the meter treat loud input differently: samples are clamped to 32767, while the
// level is reported as measured.
TEST_F(Recorder, LevelBeyondRangeOrInfinite) {
  ASSERT_TRUE(start(std::nullopt, std::nullopt));
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{1.5f});
  EXPECT_EQ(state()["peak"].dump(), "1.5");
  mic->deliver(std::vector<float>{std::numeric_limits<float>::infinity()});
  // JSON has no number for infinity, so the state gives null here.
  EXPECT_TRUE(state()["peak"].is_null());
  auto done = stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(read_wav(*done).samples, (std::vector<int16_t>{32767, 32767}));
  // After the stop the meter is back at zero and keeps nothing of the infinite level.
  EXPECT_EQ(state()["peak"], 0);
}

// Waits until the recording has ended by itself (the capture thread finalises the file on
// its own time); answers that state.
Json wait_for_end() {
  Json s;
  // Each try stores the state it saw, so on a timeout the message shows the last one. The failure
  // is not fatal, and the caller goes on with that state.
  if (!testing::eventually([&] { return !(s = state())["error"].is_null(); }))
    ADD_FAILURE() << "the recording did not end: " << s.dump();
  return s;
}

TEST_F(Recorder, StreamErrorEndsTheRecordingAndKeepsWhatWasCaptured) {
  std::vector<bool> seen;
  // The recording ends without a call from the test, so the refresh may arrive on another thread;
  // the list is locked for writing and for reading.
  std::mutex seen_m;
  set_tray_refresh([&] {
    std::lock_guard<std::mutex> lk(seen_m);
    seen.push_back(recording_flag());
  });
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.2f, 0.4f});
  svc.clock.now += 3;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mic->report_error("the input device is no longer available"));
  // The log line is written while the recording ends, so the captured output may be taken only
  // after this wait.
  Json ended = wait_for_end();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tallowmere-recording] capture stream error: the input device is no longer "
                     "available\n"),
            std::string::npos)
      << log;
  // The ended recording still tells its source, device and path so that the page can show them.
  // The peak drops to zero, and the duration is the three seconds up to the error.
  EXPECT_EQ(ended.dump(), Json({{"recording", false},
                                {"source", "mic"},
                                {"device", "default"},
                                {"duration_ms", 3000},
                                {"peak", 0},
                                {"path", *path},
                                {"error", "the input device is no longer available"},
                                {"sound_server", nullptr}})
                              .dump());
  EXPECT_TRUE(mic->wait_released());  // the stream is closed at once
  EXPECT_FALSE(recording_flag());
  {
    std::lock_guard<std::mutex> lk(seen_m);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));  // the tray offers Start again
  }
  svc.clock.now += 10;
  EXPECT_EQ(state()["duration_ms"], 3000);  // the time stops with the recording
  // The file is complete before anybody stops: its header tells what it holds.
  EXPECT_EQ(read_wav(*path).frames, 2);

  // A stop is still needed to collect the result: it returns the path, sends the stopped event and
  // clears the error from the state.
  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *path);
  EXPECT_EQ(svc.events.named("recording-stopped").size(), 1u);
  // 0.2 * 32767 = 6553.4 and 0.4 * 32767 = 13106.8, both cut toward zero.
  EXPECT_EQ(read_wav(*done).samples, (std::vector<int16_t>{6553, 13106}));
  EXPECT_EQ(state()["recording"], false);
  EXPECT_TRUE(state()["error"].is_null());
}

// With no frame captured there is nothing to keep, so the file goes. The stop answers with the
// stream's error, which says more than the general text about missing audio.
TEST_F(Recorder, EndedRecordingWithoutAudioAnswersTheReason) {
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mic->report_error("connection to the sound server lost: Connection terminated"));
  wait_for_end();
  (void)::testing::internal::GetCapturedStderr();
  auto done = stop();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "connection to the sound server lost: Connection terminated");
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(Recorder, NewStartAfterARecordingEndedByItself) {
  // The two labels give the files different names, although both start in the same second.
  auto first = start(std::nullopt, std::string("first"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.1f});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mic->report_error("the input device is no longer available"));
  wait_for_end();
  (void)::testing::internal::GetCapturedStderr();
  // Not "already recording": the ended one is forgotten, its file kept.
  auto second = start(std::nullopt, std::string("second"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(recording_flag());
  EXPECT_TRUE(state()["error"].is_null());
  ASSERT_TRUE(mic->wait_playing());
  mic->deliver(std::vector<float>{0.3f, 0.3f});
  auto done = stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, *second);
  // The first file was never collected by a stop, yet it has to stay complete beside the second.
  EXPECT_EQ(read_wav(*first).frames, 1);
  EXPECT_EQ(read_wav(*second).frames, 2);
}

// Writes beyond a file-size limit fail (EFBIG), as writes to a full disk do (ENOSPC):
// the same path through the writer, without a file system of its own.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so it reaches writes from the capture thread too. An
  // object of this class should live no longer than the writes it is meant to stop.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. With the signal ignored, the write returns EFBIG and
    // the recorder can handle it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = saved_;
    // Just the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit is restored before the handler, so no write can meet the low limit while the signal
  // is deadly again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST_F(Recorder, WriteFailureEndsTheRecordingAndKeepsAReadableFile) {
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  Json ended;
  {
    // Room for the header and 1000 samples. The writer flushes every 8 KiB.
    FileSizeLimit limit(44 + 2000);
    // 4096 samples of two bytes are 8192 bytes, exactly one flush, so the first full buffer
    // already runs past the limit.
    std::vector<float> buffer(4096, 0.25f);
    ::testing::internal::CaptureStderr();
    // The error may show up a little after the write, so up to three buffers are sent. The result
    // of deliver is ignored because the recording can end between the check and the call.
    for (int i = 0; i < 3 && state()["error"].is_null(); ++i) mic->deliver(buffer);
    ended = wait_for_end();
    (void)::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(ended["recording"], false);
  // EFBIG is number 27 on Linux, and the prefix names the step that failed.
  EXPECT_EQ(ended["error"], "write wav: File too large (os error 27)");
  EXPECT_TRUE(mic->wait_released());
  EXPECT_FALSE(mic->deliver(std::vector<float>{0.5f}));  // nothing records any more

  // What reached the disk is a well-formed file that says so.
  std::string bytes = slurp(*path);
  ASSERT_EQ(bytes.size(), 44u + 2000u);
  // Bytes 40 to 43 are the length of the sample data, lowest byte first: D0 07 00 00 is 0x07D0, or
  // 2000. The explicit length of 4 keeps the zero bytes in the string.
  EXPECT_EQ(bytes.substr(40, 4), std::string("\xD0\x07\0\0", 4));
  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *path);
  Wav w = read_wav(*done);
  // 2000 bytes at two per sample are 1000 mono frames; the rest of the buffer never reached the
  // disk.
  EXPECT_EQ(w.frames, 1000);
  EXPECT_EQ(w.samples.front(), 8191);
}

TEST_F(Recorder, CaptureThatCannotOpenFailsTheStart) {
  // `kind` is what the page tells the failure by; the text after the failing step may say
  // anything (a device named "USB Microphone", a server's "Access denied").
  struct Case {
    std::string name;
    // Runs on a fresh backend and its default device just before the start, to put the fault of
    // the row in place.
    std::function<void(testing::FakeAudioBackend&, FakeAudioDevice&)> arrange;
    std::optional<std::string> device;
    std::string error;
    // True for the row where the audio system throws: there the file already exists and is left
    // behind. The other failures leave none.
    bool file_stays;
    std::string kind;
  };
  // The same words can mean different kinds: "build f32 stream: Access denied" is other by itself
  // but access-refused when the backend says that the server refused. The kind must therefore come
  // from the server's state and not from the text.
  const std::vector<Case> cases = {
      {"no default input device", [](auto& b, auto&) { b.default_device = nullptr; }, std::nullopt,
       "no default input device", false, "device-gone"},
      {"no sound server",
       [](auto& b, auto&) {
         b.default_device = nullptr;
         b.fail_list = "Connection refused";
         b.server = ServerState::NotRunning;
       },
       std::nullopt, "enumerate: Connection refused", false, "sound-server"},
      {"a sound server that does not answer",
       [](auto& b, auto&) {
         b.fail_list = "Timeout";
         b.server = ServerState::NotAnswering;
       },
       std::nullopt, "enumerate: Timeout", false, "sound-server"},
      {"a sound server that refuses this client",
       [](auto& b, auto&) {
         b.fail_list = "Access denied";
         b.server = ServerState::Refused;
       },
       std::nullopt, "enumerate: Access denied", false, "access-refused"},
      {"device list unreadable", [](auto& b, auto&) { b.fail_list = "Connection refused"; },
       std::string("Built-in Microphone"), "enumerate: Connection refused", false, "other"},
      {"unknown device", [](auto&, auto&) {}, std::string("No Such Device"),
       "input device not found: No Such Device", false, "device-gone"},
      {"an unplugged microphone", [](auto& b, auto&) { b.server = ServerState::Running; },
       std::string("USB Microphone"), "input device not found: USB Microphone", false,
       "device-gone"},
      {"no configuration", [](auto&, auto& d) { d.fail_config = "Invalid argument"; }, std::nullopt,
       "default_input_config: Invalid argument", false, "other"},
      {"stream cannot be built", [](auto&, auto& d) { d.fail_build = "Access denied"; },
       std::nullopt, "build f32 stream: Access denied", false, "other"},
      {"recording the input refused by the server",
       [](auto& b, auto& d) {
         d.fail_build = "Access denied";
         b.server = ServerState::Refused;
       },
       std::nullopt, "build f32 stream: Access denied", false, "access-refused"},
      {"a server gone before the stream plays",
       [](auto& b, auto& d) {
         d.fail_play = "no sound server";
         b.server = ServerState::NotRunning;
       },
       std::nullopt, "stream.play: no sound server", false, "sound-server"},
      {"stream cannot start", [](auto&, auto& d) { d.fail_play = "Timeout"; }, std::nullopt,
       "stream.play: Timeout", false, "other"},
      {"the audio system throws", [](auto&, auto& d) { d.throw_on_build = true; }, std::nullopt,
       "recorder thread panicked", true, "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend of its own for each row, so a fault set by one does not carry over into the next.
    testing::AudioScope local;
    auto dev = local.backend.add("Built-in Microphone", InputConfig{1, 48000, SampleFormat::F32});
    local.backend.default_device = dev;
    c.arrange(local.backend, *dev);
    // The clock stands still, so the label is what gives each row its own file name. Otherwise the
    // file left by one row could be mistaken for another's.
    std::string label = "case" + std::to_string(n++);
    auto path = start(c.device, label);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.error);
    if (local.backend.fail_list) {
      // A server that does not answer may cost a long wait, so the device list has to be requested
      // once and not retried.
      EXPECT_EQ(local.backend.asked, 1) << "asked again after no answer";
    }
    EXPECT_FALSE(recording_flag());
    EXPECT_EQ(state()["recording"], false);
    // The page tells a start that failed for want of a server by the backend's kind, which
    // comes with the failure.
    const char* server = server_state_name(local.backend.server);
    // The name can be a null pointer, and a JSON string cannot be built from that, so it is turned
    // into a JSON null by hand.
    Json server_json = server ? Json(server) : Json(nullptr);
    EXPECT_EQ(state()["sound_server"], server_json);
    // The page is told a device name if that device was asked for and is missing. The row without
    // a default input has no name to give, so null is expected.
    Json gone = c.kind == "device-gone" && c.device ? Json(*c.device) : Json(nullptr);
    // This has to come before told_failures, which clears the events.
    EXPECT_TRUE(svc.events.named("recording-started").empty());
    // The folder is null because it was not at fault, even though the start had one.
    EXPECT_EQ(told_failures(),
              std::vector<Json>{failure(gone, nullptr, c.kind.c_str(), server_json)});
    EXPECT_EQ(fs::exists(default_file(label)), c.file_stays);
    ASSERT_FALSE(stop());  // nothing to stop
  }
}

TEST_F(Recorder, UnsupportedFormatsFailTheStartWithoutAFile) {
  // The format's name serves as the expected end of the message and as the label, so each format
  // is checked against its own file name.
  const std::pair<SampleFormat, std::string> cases[] = {
      {SampleFormat::I32, "I32"}, {SampleFormat::I8, "I8"},   {SampleFormat::I64, "I64"},
      {SampleFormat::U8, "U8"},   {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
      {SampleFormat::F64, "F64"},
  };
  for (const auto& [format, name] : cases) {
    SCOPED_TRACE(name);
    testing::AudioScope local;
    local.backend.default_device =
        local.backend.add("Pro Interface", InputConfig{2, 96000, format});
    auto path = start(std::nullopt, name);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "unsupported sample format: " + name);
    auto told = told_failures();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["kind"], "other");
    // An unsupported format must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(default_file(name)));
  }
}

TEST_F(Recorder, FileThatCannotBeCreatedIsAFolderThatCannotBeWritten) {
  // Declared outside the block so that the limit is lifted before the checks run; the optional
  // lets it exist before start has given a result.
  std::optional<Result<std::string>> path;
  {
    // A limit of zero still allows the folder to be created, but not a single byte to be written,
    // so the failure comes from creating the WAV and not from mkdir.
    FileSizeLimit limit(0);  // as a full disk or a folder of another user refuses the file
    path = start(std::nullopt, std::nullopt);
  }
  ASSERT_FALSE(*path);
  EXPECT_EQ(path->error(), "create wav: File too large (os error 27)");
  // The folder exists here, but the page gets the same kind as when it cannot be created, since
  // the remedy is again to choose another one.
  EXPECT_EQ(told_failures(),
            std::vector<Json>{failure(nullptr, default_dir().string(), "folder-unwritable")});
  EXPECT_FALSE(recording_flag());
}

TEST_F(Recorder, InputThatStopsSendingEndsTheRecordingAndKeepsWhatItSent) {
  // A sound server that is stopped (or stuck) keeps the stream open and sends nothing: the
  // recording ends by itself once nothing has arrived for the stall time on the recorder's
  // clock (the fake one here), with its file. The thread looks every few milliseconds; how
  // long the machine takes between the looks changes nothing.
  set_capture_timing_for_tests({std::chrono::milliseconds(5), std::chrono::seconds(5)});
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.5f}));
  svc.clock.now += 4;
  // Each buffer starts the stall time again: four seconds after this one is not yet five.
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.25f}))
      << "the recording ended before its stall time";
  // Eight seconds have passed since the start but four since the last buffer, so a limit counted
  // from the start would already have ended the recording.
  svc.clock.now += 4;
  EXPECT_TRUE(state()["error"].is_null());
  ::testing::internal::CaptureStderr();
  // This makes five seconds since the last buffer and reaches the stall time exactly.
  svc.clock.now += 1;
  Json ended = wait_for_end();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tallowmere-recording] recording ended: the input stopped sending sound\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ended["error"], kInputStopped);
  EXPECT_EQ(ended["recording"], false);
  EXPECT_EQ(ended["peak"], 0);  // the meter falls rather than freezing
  // 4 + 4 + 1 seconds: the silent stretch before the end counts towards the duration.
  EXPECT_EQ(ended["duration_ms"], 9000);
  EXPECT_FALSE(recording_flag());
  EXPECT_TRUE(mic->wait_released());
  svc.clock.now += 10;
  EXPECT_EQ(state()["duration_ms"], 9000);  // the clock stops with the input
  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *path);
  // Both buffers are in the file, including the one sent four seconds after the first.
  EXPECT_EQ(read_wav(*done).samples, (std::vector<int16_t>{16383, 8191}));
}

// The stall time also runs when no buffer has ever arrived, so a silent device cannot hold a
// recording open for good.
TEST_F(Recorder, InputThatNeverSendsEndsTheRecordingWithoutAFile) {
  set_capture_timing_for_tests({std::chrono::milliseconds(5), std::chrono::seconds(5)});
  auto path = start(std::nullopt, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(mic->wait_playing());
  // Four seconds are below the limit of five, so the recording must still be on.
  svc.clock.now += 4;
  EXPECT_TRUE(state()["error"].is_null());
  ::testing::internal::CaptureStderr();
  svc.clock.now += 1;
  EXPECT_EQ(wait_for_end()["error"], kInputStopped);
  (void)::testing::internal::GetCapturedStderr();
  auto done = stop();
  ASSERT_FALSE(done);
  // With no sound captured, the stop reports why the recording ended instead of the general
  // message, and the empty file is removed.
  EXPECT_EQ(done.error(), kInputStopped);
  EXPECT_FALSE(fs::exists(*path));
}

}  // namespace
}  // namespace tallow::recorder
