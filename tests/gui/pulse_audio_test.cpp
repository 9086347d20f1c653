// The recorder over the test session's own PulseAudio server: a sine source as the
// microphone (the default input) and the monitor of a null sink as the speakers' system
// audio. Recordings are real, two seconds each.
#include "platform/pulse_audio.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/command_table.h"
#include "recorder/capture.h"
#include "recorder/devices.h"
#include "recorder/recorder.h"
#include "shell/command_registry.h"
#include "support/eventually.h"
#include "support/fakes.h"

namespace tallow::recorder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMic = "Sine source at 440 Hz";
constexpr const char* kMonitor = "Monitor of Built-in Audio Analog Stereo";

// Runs pactl and answers its first output line; fails the test when it fails.
std::string pactl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run pactl";
    return out;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << "pactl " << args << ": " << out;
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// Plays a sine tone into a sink, as an application with low latency would, until
// destroyed or until the sink goes away.
class Tone {
 public:
  Tone(const std::string& sink, double frequency) {
    pa_sample_spec spec{PA_SAMPLE_S16NE, 44100, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(250 * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_ = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                        &attr, &error);
    if (!pa_) {
      ADD_FAILURE() << "cannot play into " << sink << ": " << pa_strerror(error);
      return;
    }
    thread_ = std::thread([this, frequency] {
      std::vector<int16_t> chunk(441 * 2);  // 10 ms, stereo
      uint64_t n = 0;
      while (!stop_) {
        for (size_t i = 0; i < chunk.size(); i += 2, ++n)
          chunk[i] = chunk[i + 1] =
              static_cast<int16_t>(12000 * std::sin(2 * M_PI * frequency * n / 44100.0));
        if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(int16_t), nullptr) < 0) break;
      }
    });
  }
  ~Tone() { end(); }
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
    pa_ = nullptr;
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A module loaded for one test and unloaded at its end.
class Module {
 public:
  explicit Module(const std::string& args) : index_(pactl("load-module " + args)) {}
  ~Module() { unload(); }
  void unload() {
    if (!index_.empty()) pactl("unload-module " + index_);
    index_.clear();
  }

 private:
  std::string index_;
};

struct Heard {
  int channels = 0;
  int format = 0;
  int rate = 0;
  int64_t frames = 0;
  int peak = 0;
  double frequency = 0;  // from the zero crossings of what is not silent
};

Heard listen(const std::string& path) {
  Heard h;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  if (!f) return h;
  h.channels = info.channels;
  h.format = info.format;
  h.rate = info.samplerate;
  h.frames = info.frames;
  std::vector<int16_t> s(static_cast<size_t>(info.frames));
  sf_read_short(f, s.data(), info.frames);
  sf_close(f);
  // The frequency over the 10 ms windows that are not silent (a tone may start late, and a
  // loaded machine may let it run dry for a moment).
  const size_t window = static_cast<size_t>(h.rate > 0 ? h.rate / 100 : 441);
  int crossings = 0, loud_windows = 0;
  for (size_t w = 0; w + window <= s.size(); w += window) {
    int loudest = 0, c = 0;
    for (size_t i = w; i < w + window; ++i) {
      loudest = std::max(loudest, std::abs(static_cast<int>(s[i])));
      if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++c;
    }
    h.peak = std::max(h.peak, loudest);
    if (loudest > 1000) {
      crossings += c;
      ++loud_windows;
    }
  }
  if (loud_windows > 0) h.frequency = crossings / 2.0 / (loud_windows * 0.01);
  return h;
}

// The RIFF size and the data size the WAV header gives.
std::pair<int64_t, int64_t> header_sizes(const std::string& path) {
  unsigned char h[44] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {-1, -1};
  size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (n != sizeof h) return {-1, -1};
  auto u32 = [&](int at) {
    return int64_t(h[at]) | int64_t(h[at + 1]) << 8 | int64_t(h[at + 2]) << 16 |
           int64_t(h[at + 3]) << 24;
  };
  return {u32(4), u32(40)};
}

int64_t file_bytes(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Runs one of the recorder's page commands and answers its answer.
Answer command(const std::string& name, const Json& args = Json::object()) {
  CommandTable table;
  register_recorder_commands(table);
  std::optional<Answer> answer;
  EXPECT_TRUE(table.dispatch(name, args, [&](Reply r) { answer = r.answer(); }));
  return answer ? *answer : Answer(err("no answer"));
}

class PulseRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run inside tests/harness/session.sh";
    install_audio_backend(&backend);
  }
  void TearDown() override {
    reset_for_tests();
    install_audio_backend(nullptr);
  }

  // What one recording made: its file and the wall time from before the start command to
  // after the stop command's answer, which bounds what the file can hold.
  struct Take {
    std::string path;
    double seconds = 0;
  };

  // Records for `polls` tenths of a second through the page commands and answers the
  // file's path; the level is seen meanwhile.
  Take record(const std::optional<std::string>& device, const std::string& source, int polls) {
    Json args = {{"deviceName", device ? Json(*device) : Json(nullptr)}, {"source", source}};
    auto began = std::chrono::steady_clock::now();
    auto path = command("start_recording", args);
    EXPECT_TRUE(path) << path.error();
    if (!path) return {};
    float best = 0;
    for (int i = 0; i < polls; ++i) {
      std::this_thread::sleep_for(100ms);
      auto s = command("get_recording_state");
      EXPECT_TRUE(s && (*s)["recording"] == true);
      if (s && (*s)["peak"].is_number()) best = std::max(best, (*s)["peak"].get<float>());
    }
    EXPECT_GT(best, 0.0f) << "the level meter never moved";
    auto done = command("stop_recording");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(done ? *done : Json(), *path);
    return {done && done->is_string() ? done->get<std::string>() : std::string(), seconds};
  }

  testing::ServicesScope svc;
  // The recorder against a server that answers: how promptly a loaded machine lets it answer
  // is the machine's, so these tests give it far longer than the window's 2 s.
  platform::PulseAudioBackend backend{std::chrono::seconds(20)};
  platform::PulseAudioBackend as_shipped;  // with the window's bound
};

TEST_F(PulseRecorder, ListsTheMicrophoneAndTheSpeakersMonitor) {
  auto list = command("list_input_devices");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(
      list->dump(),
      Json::array(
          {Json({{"id", kMonitor}, {"name", kMonitor}, {"default", false}, {"system_audio", true}}),
           Json({{"id", kMic}, {"name", kMic}, {"default", true}, {"system_audio", false}})})
          .dump());
  auto system = command("find_system_audio_device");
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(*system, Json(kMonitor));

  // Each source's own sample specification is its default configuration.
  auto def = backend.default_input_device();
  ASSERT_TRUE(def) << def.error();
  ASSERT_NE(*def, nullptr);
  EXPECT_EQ((*def)->name(), kMic);
  auto mic = (*def)->default_input_config();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->format, SampleFormat::F32);
  EXPECT_EQ(mic->channels, 1);
  EXPECT_EQ(mic->sample_rate, 44100u);
  auto all = backend.devices();
  ASSERT_TRUE(all);
  for (const auto& d : *all) {
    if (d->name() != kMonitor) continue;
    auto c = d->default_input_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, SampleFormat::I16);
    EXPECT_EQ(c->channels, 2);
  }
}

TEST_F(PulseRecorder, RecordsTheDefaultMicrophone) {
  // What the recorder decides: one 16-bit channel at the source's rate, a header that
  // describes exactly the samples after it, the 440 Hz tone (a wrong sample size, format or
  // channel count would garble or shift it), and no more than was recorded. How the rig's
  // source splits its output in time is its own: it renders up to two seconds ahead, the
  // first block as soon as a recording connects, and a busy machine serves it late.
  Take take = record(std::nullopt, "mic", 15);
  ASSERT_FALSE(take.path.empty());
  Heard h = listen(take.path);
  EXPECT_EQ(h.channels, 1);
  EXPECT_EQ(h.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(h.rate, 44100);
  EXPECT_EQ(header_sizes(take.path), std::make_pair(36 + 2 * h.frames, 2 * h.frames))
      << "the header's RIFF and data sizes against " << h.frames << " frames";
  EXPECT_EQ(file_bytes(take.path), 44 + 2 * h.frames);
  EXPECT_GT(h.frames, 44100 / 4) << "too little to hear the tone in";
  EXPECT_LE(h.frames, static_cast<sf_count_t>((take.seconds + 2.0) * 44100))
      << "more than the " << take.seconds << " s recorded and the source's block ahead";
  EXPECT_GT(h.peak, 1000);
  EXPECT_NEAR(h.frequency, 440, 20);
}

TEST_F(PulseRecorder, RecordsSystemAudioFromTheMonitor) {
  Tone tone("speakers", 880);
  Take take = record(std::string(kMonitor), "system", 20);
  ASSERT_FALSE(take.path.empty());
  EXPECT_NE(take.path.find("/tallowmere-system-"), std::string::npos);
  Heard h = listen(take.path);
  EXPECT_EQ(h.channels, 1);
  EXPECT_EQ(h.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(h.rate, 44100);
  // At least most of the two seconds polled (a wrong sample size would halve it), and no
  // more than the wall time around the recording plus the monitor's first burst (a wrong
  // channel count would double it). The wall time, not a fixed 2 s, bounds it: a slow
  // machine records longer because its polls take longer.
  EXPECT_GT(h.frames, 44100 * 12 / 10);
  EXPECT_LT(h.frames, static_cast<sf_count_t>((take.seconds + 0.3) * 44100))
      << "more than the " << take.seconds << " s recorded";
  EXPECT_GT(h.peak, 1000);
  EXPECT_NEAR(h.frequency, 880, 40);  // the tone, not the microphone
}

TEST_F(PulseRecorder, DeviceThatGoesAwayEndsTheRecordingAndKeepsWhatWasRecorded) {
  Module sink("module-null-sink sink_name=usb_headset sink_properties=device.description=Headset");
  Tone tone("usb_headset", 660);
  auto path = start(std::string("Monitor of Headset"), std::string("system"));
  ASSERT_TRUE(path) << path.error();
  // A new null sink keeps time in long blocks at first: wait until the tone is heard.
  ASSERT_TRUE(testing::eventually([] { return state()["peak"].get<double>() > 0; }));
  std::this_thread::sleep_for(300ms);
  ::testing::internal::CaptureStderr();
  sink.unload();
  // The recording ends by itself, with the reason in the state the page polls.
  Json ended;
  EXPECT_TRUE(testing::eventually([&] {
    ended = state();
    return !ended["error"].is_null();
  }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(
          "[tallowmere-recording] capture stream error: the input device is no longer available"),
      std::string::npos)
      << log;
  EXPECT_EQ(ended["error"], "the input device is no longer available") << ended.dump();
  EXPECT_EQ(ended["recording"], false);
  EXPECT_FALSE(recording_flag());
  // What was recorded is a complete file already, and the stop answers it.
  Heard before_stop = listen(*path);
  EXPECT_GT(before_stop.frames, 0);
  auto done = stop();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *path);
  Heard h = listen(*done);
  EXPECT_EQ(h.frames, before_stop.frames);
  EXPECT_GT(h.peak, 1000);
  EXPECT_LT(h.frames, 44100 * 6);
}

// Points the sound server address at `address` for the scope.
class ServerAddress {
 public:
  explicit ServerAddress(const std::string& address) : saved_(std::getenv("PULSE_SERVER")) {
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ServerAddress() { ::setenv("PULSE_SERVER", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A socket where a stopped sound server would be: connections are taken (the system queues
// them) and never answered. Counts the connections made to it.
class SilentServer {
 public:
  SilentServer() {
    path_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/silent-pulse-" +
            std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0)
      ADD_FAILURE() << "cannot listen at " << path_;
  }
  ~SilentServer() {
    for (int c : taken_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string address() const { return "unix:" + path_; }

  // The connections made so far: a client's connect completes once the system has queued
  // it, so every one made before the call is counted. They are held open, unanswered.
  int connections() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
    return static_cast<int>(taken_.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> taken_;
};

TEST_F(PulseRecorder, UnknownDeviceAndUnreachableServer) {
  // The start answers what keeps the capture from opening; nothing records, no file.
  auto unknown = command("start_recording", {{"deviceName", "Nonexistent Microphone"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "input device not found: Nonexistent Microphone");
  EXPECT_EQ((*command("get_recording_state"))["recording"], false);

  // No server at the address: the failure says so in plain words, and the log has the
  // transport's own.
  const std::string plain = platform::kNoSoundServer;
  {
    ServerAddress gone("unix:" + std::string(std::getenv("TMPDIR")) + "/no-server");
    ::testing::internal::CaptureStderr();
    auto list = command("list_input_devices");
    auto def = backend.default_input_device();
    auto no_server = command("start_recording", {{"deviceName", nullptr}});
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "enumerate input devices: " + plain);
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error(), plain);
    ASSERT_FALSE(no_server);
    EXPECT_EQ(no_server.error(), "enumerate: " + plain);
    EXPECT_NE(log.find("[audio] the sound server cannot be reached: Connection refused"),
              std::string::npos)
        << log;
    EXPECT_EQ((*command("get_recording_state"))["sound_server"], "not-running");
    // The player's question before it loads media tells the same kind.
    EXPECT_EQ(backend.check_server(), ServerState::NotRunning);
  }
  EXPECT_FALSE(recording_flag());
  auto stopped = command("stop_recording");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "not recording");
}

TEST_F(PulseRecorder, AServerThatNeverAnswersIsWaitedForOnce) {
  // A stopped server (kill -STOP) takes the connection and says nothing. The page's device
  // list and a start run on the window's thread: the first question waits for it once, and
  // the questions after it, while the connection it took stays unanswered, fail at once
  // without a connection of their own. The failures say the server does not answer (not
  // that none runs), and the recording state carries that as a kind.
  SilentServer silent;
  ServerAddress stuck(silent.address());
  install_audio_backend(&as_shipped);
  const std::string silence = platform::kSoundServerSilent;
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"list_input_devices", Json::object(), "enumerate input devices: " + silence},
      {"start_recording", {{"deviceName", nullptr}}, "enumerate: " + silence},
      {"start_recording", {{"deviceName", kMic}}, "enumerate: " + silence},
      {"list_input_devices", Json::object(), "enumerate input devices: " + silence},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = command(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(silent.connections(), 1) << "a wait of its own for the same silent server";
    EXPECT_EQ((*command("get_recording_state"))["sound_server"], "not-answering");
  }
  EXPECT_EQ(command("find_system_audio_device").value(), Json(nullptr));
  // The player's question before it loads media: not answering, without asking again.
  EXPECT_EQ(as_shipped.check_server(), ServerState::NotAnswering);
  EXPECT_EQ(silent.connections(), 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio] the sound server does not answer: Timeout"), std::string::npos)
      << log;
  EXPECT_FALSE(recording_flag());
}

// The process that serves a local socket address ("unix:PATH"); -1 when none does.
pid_t server_process(const std::string& address) {
  if (address.rfind("unix:", 0) != 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.substr(5).c_str());
  ucred peer{};
  socklen_t len = sizeof peer;
  bool known = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
  if (fd >= 0) ::close(fd);
  return known ? peer.pid : -1;
}

// Stops a process (as kill -STOP would) for the scope.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

TEST_F(PulseRecorder, AStoppedServerThatGoesOnServesTheConnectionItTook) {
  // The session's own server, stopped and then continued: stopped, it does not answer;
  // continued, it answers the connection it took, which serves the next question.
  pid_t server = server_process(std::getenv("PULSE_SERVER"));
  ASSERT_GT(server, 0) << "no process serves " << std::getenv("PULSE_SERVER");
  install_audio_backend(&as_shipped);
  ::testing::internal::CaptureStderr();
  {
    Stopped stopped(server);
    auto list = command("list_input_devices");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(),
              std::string("enumerate input devices: ") + platform::kSoundServerSilent);
    auto start = command("start_recording", {{"deviceName", nullptr}});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), std::string("enumerate: ") + platform::kSoundServerSilent);
    EXPECT_EQ((*command("get_recording_state"))["sound_server"], "not-answering");
    EXPECT_EQ(as_shipped.check_server(), ServerState::NotAnswering);
  }
  (void)::testing::internal::GetCapturedStderr();
  // How soon a continued server gets round to the connection is the machine's: ask until
  // it has.
  ASSERT_TRUE(
      testing::eventually([&] { return as_shipped.check_server() == ServerState::Running; }));
  EXPECT_TRUE(command("list_input_devices").ok());
  EXPECT_EQ((*command("get_recording_state"))["sound_server"], "running");
}

TEST_F(PulseRecorder, AServerStoppedDuringARecordingEndsItAndKeepsWhatWasRecorded) {
  // A stopped server keeps the stream open and sends nothing more: no stream error comes.
  // The recording ends by itself once nothing has arrived for a while, rather than counting
  // on with a frozen meter, and what was recorded before is a complete file.
  pid_t server = server_process(std::getenv("PULSE_SERVER"));
  ASSERT_GT(server, 0) << "no process serves " << std::getenv("PULSE_SERVER");
  auto path = start(std::nullopt, std::string("mic"));
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(testing::eventually([] { return state()["peak"].get<double>() > 0; }));
  ::testing::internal::CaptureStderr();
  Json ended;
  {
    Stopped stopped(server);
    // The silence is counted on the recorder's clock: a second of it passes at each look,
    // so a buffer still on its way from before the stop only starts the count again.
    EXPECT_TRUE(testing::eventually([&] {
      ended = state();
      if (!ended["error"].is_null()) return true;
      ++svc.clock.now;
      return false;
    }));
    EXPECT_EQ(ended["error"], kInputStopped) << ended.dump();
    EXPECT_EQ(ended["recording"], false);
    EXPECT_EQ(ended["peak"], 0);
    EXPECT_FALSE(recording_flag());
    // Collected while the server is still stopped: nothing waits for it.
    auto done = stop();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, *path);
  }
  (void)::testing::internal::GetCapturedStderr();
  Heard h = listen(*path);
  EXPECT_GT(h.frames, 0);
  EXPECT_GT(h.peak, 1000);
  EXPECT_EQ(header_sizes(*path).second, h.frames * 2);
}

}  // namespace
}  // namespace tallow::recorder
