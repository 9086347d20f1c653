// What the recorder needs from the machine's audio system: its input devices, the
// default one, each device's own input configuration, and input streams that deliver
// interleaved samples to a callback on the audio system's thread. The platform library
// implements it over PulseAudio; tests install a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tallow::recorder {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
const char* sample_format_name(SampleFormat format);

// A device's default input configuration.
struct InputConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// One buffer of interleaved samples in the stream's format: `count` samples (not frames).
using SamplesFn = std::function<void(const void* samples, size_t count)>;
// A failure of a running stream, with its description.
using StreamErrorFn = std::function<void(const std::string& error)>;

class InputStream {
 public:
  // Stops the stream; no callback runs once the destructor has returned.
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual Status play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The name people see for the device; nullopt when it cannot be read.
  virtual std::optional<std::string> name() const = 0;
  // True when the device offers at least one input configuration.
  virtual bool has_input() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // A stream in the configuration's channel count, rate and format, not yet playing.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  SamplesFn on_samples,
                                                                  StreamErrorFn on_error) = 0;
};

// How the audio system's server was found when it was last asked: decided where a
// connection succeeds or fails, so that a caller never reads it out of an error text.
enum class ServerState {
  Unknown,       // not asked yet
  Running,       // it answered
  NotRunning,    // nothing takes the connection, or the server went away
  NotAnswering,  // it takes the connection and says nothing (stopped, or stuck)
  Refused,       // it answered and refused this client access to it or to the input
};

// "running", "not-running", "not-answering", "refused"; null for Unknown.
const char* server_state_name(ServerState state);

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // How the server was found by the last question put to it (a listing, or a stream's
  // set-up and start).
  virtual ServerState server_state() const { return ServerState::Unknown; }
  // Asks the server now whether it answers, within the backend's time limit for one
  // connection (a server that took an earlier connection and has not answered it yet is
  // not asked again), and answers how it was found. Blocks: never on the window's thread.
  virtual ServerState check_server() { return server_state(); }
  // Every audio device, in the audio system's order; the error is the system's text.
  virtual Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  // The system's default input device; null when there is none. Fails (with the system's
  // text) only when the audio system cannot be asked at all, so that a caller that meets an
  // audio system that does not answer waits for it once, not once for each question.
  virtual Result<std::shared_ptr<AudioDevice>> default_input_device() = 0;
};

// The installed backend (owned by whoever installs it and kept until exit), or null.
AudioBackend* audio_backend();
void install_audio_backend(AudioBackend* backend);

}  // namespace tallow::recorder
