// The capture thread: opens an input device, writes what it hears to a mono 16-bit WAV
// file until told to stop (or until the file cannot be written or the device goes away),
// and keeps the frame counter and the level meter current.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "recorder/audio_backend.h"
#include "recorder/wav_writer.h"

namespace tallow::recorder {

// The values the sample callback shares with the recorder's commands (and the tray, for
// the flag): single atomics, read and written without ordering constraints.
struct Meters {
  std::atomic<bool> recording{false};
  std::atomic<uint64_t> frames{0};
  std::atomic<float> peak{0.0f};
};
Meters& meters();

// The recorder's clock in milliseconds: the installed clock's time when one is installed
// (tests; whole seconds), else the monotonic clock, which a change of the system's time
// does not move. A recording's duration and the silent-input rule are read on it.
uint64_t now_millis();

// Messages carry nothing; a closed channel stops the recording as well.
using StopChannel = rt::Channel<rt::Unit>;

// The WAV writer, shared by the capture thread and the sample callback. Empty before the
// file exists and once the capture thread has taken the writer out to finalise it.
// `failure` is the first reason the recording cannot go on (a failed write, a stream
// error, an input that stopped); once set, the callback writes nothing more and `wake`
// tells the capture thread. `heard_at_ms` is when the stream last delivered a buffer (or
// began to play), by `now_millis`.
struct WriterSlot {
  std::mutex m;
  std::unique_ptr<WavWriter> writer;
  std::optional<std::string> failure;
  uint64_t heard_at_ms = 0;
  StopChannel wake;

  // Keeps the first reason and wakes the capture thread (lock not held by the caller).
  void fail(const std::string& reason);
};

// Handles one buffer of interleaved samples in `format` (F32, I16 or U16): mixes its
// whole frames down to mono, writes them, adds the frames to the counter and moves the
// level meter. A failed write ends the recording: the slot's failure is set and nothing
// is written or counted afterwards. Does nothing at all while the slot is empty.
class SampleCallback {
 public:
  SampleCallback(SampleFormat format, uint16_t channels, std::shared_ptr<WriterSlot> slot)
      : format_(format), channels_(channels == 0 ? 1 : channels), slot_(std::move(slot)) {}
  void operator()(const void* samples, size_t count);

 private:
  SampleFormat format_;
  uint16_t channels_;
  std::shared_ptr<WriterSlot> slot_;
  std::vector<int16_t> mono_;  // reused between buffers, under the slot's lock
};

// How a recording that ran ended: its file's path text, and the reason when it ended by
// itself (a failed write, the device gone) rather than by the stop message.
struct CaptureEnd {
  std::string path;
  std::optional<std::string> failure;
};

// Why a capture, or the start before it, could not begin: decided at the step that
// failed, so that nobody reads it out of the text.
enum class StartFailureKind {
  DeviceGone,        // no default input device, or none of the name asked for
  AccessRefused,     // the sound server refused this client, or a recording of the input
  FolderUnwritable,  // the recordings folder cannot be made, or its file created
  SoundServer,       // no sound server runs, or the one that runs does not answer
  Other,
};

// "device-gone", "access-refused", "folder-unwritable", "sound-server", "other".
const char* start_failure_kind_name(StartFailureKind kind);

// The failing step's text and its kind.
struct StartFailure {
  StartFailureKind kind = StartFailureKind::Other;
  std::string text;
};

// Told once whether the capture opened: nothing once the stream plays, or the failure
// when the thread is about to end without recording.
using OpenedFn = std::function<void(const std::optional<StartFailure>&)>;

// How often a running recording brings its file up to date (buffer, header sizes,
// fdatasync), whatever the device delivers, and looks at its input; and how long a playing
// stream may deliver nothing, on the recorder's clock (`now_millis`), before the recording
// counts its input as stopped (a sound server that was stopped, or stuck, keeps the stream
// open and sends nothing). Sound servers deliver every few tens of milliseconds; a new,
// idle output's monitor at first in blocks of up to two seconds.
struct CaptureTiming {
  std::chrono::milliseconds sync_interval{1000};
  std::chrono::milliseconds input_stall{5000};
};

// Why a recording ended whose input stopped delivering.
inline constexpr const char* kInputStopped = "the input stopped sending sound";

// The body of the capture thread. Ends with the end of a recording once stopped and
// finalised, or with the failing step's text ("input device not found: {}", "create wav:
// {}", "finalize wav: {}", ...). `stop` is also the channel the slot's failure wakes. A
// stream that delivers nothing for `timing.input_stall` ends the recording with
// kInputStopped; what reached the file is kept.
Result<CaptureEnd> run_recorder(AudioBackend* backend,
                                const std::optional<std::string>& device_name,
                                const std::filesystem::path& path, const std::string& path_text,
                                const StopChannel& stop, const OpenedFn& opened,
                                const CaptureTiming& timing = {});

}  // namespace tallow::recorder
