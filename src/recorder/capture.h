// The capture thread: opens an input device, writes what it hears to a mono 16-bit WAV
// file until told to stop, and keeps the frame counter and the level meter current.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// The WAV writer, shared by the capture thread and the sample callback. Empty before the
// file exists and once the capture thread has taken the writer out to finalise it.
struct WriterSlot {
  std::mutex m;
  std::unique_ptr<WavWriter> writer;
};

// Handles one buffer of interleaved samples in `format` (F32, I16 or U16): mixes its
// whole frames down to mono, writes them (a failed write loses those samples only), adds
// the frames to the counter and moves the level meter. Does nothing at all while the
// slot is empty.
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

// Messages carry nothing; a closed channel stops the recording as well.
using StopChannel = rt::Channel<rt::Unit>;

// The body of the capture thread. Ends with the path text once stopped and finalised, or
// with the failing step's text ("input device not found: {}", "create wav: {}", ...).
Result<std::string> run_recorder(AudioBackend* backend,
                                 const std::optional<std::string>& device_name,
                                 const std::filesystem::path& path, const std::string& path_text,
                                 const StopChannel& stop);

}  // namespace tallow::recorder
