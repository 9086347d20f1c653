// The recorder's audio system over PulseAudio (libpulse; PipeWire serves the same
// protocol). An input device is a source: microphones, line inputs and the monitors of
// sound cards' outputs. Its name is the source's description as the sound settings show
// it; the default input device is the server's default source.
//
// Each listing opens a short connection of its own; each stream owns a connection and a
// threaded main loop, whose thread delivers the samples. All the waits of one connection
// for the server end a fixed time after its connect (two seconds), so a stopped or stuck
// sound server holds the caller (the window's thread, for the page's device list and a
// start) that long at most, and a listing or a start that meets one fails after a single
// connection. The connection such a server took and left unanswered is kept: while it
// stays unanswered every question fails at once as "not answering" (no second wait and
// no second connection), and once the server answers it, it serves the next question.
//
// How the server was found is decided here, as a kind (`server_state()`): nothing takes
// the connection (not running), it takes it and says nothing (not answering), or it
// answers and refuses this client, or a recording of the input (refused).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "recorder/audio_backend.h"

namespace tallow::platform {

// The causes a failure to reach the sound server, or to hear from it in time, gives
// (after the failing step: "enumerate input devices: {}", "enumerate: {}"), by the kind
// `server_state()` then tells. The transport detail goes to the log.
inline constexpr const char* kNoSoundServer =
    "no sound server: PulseAudio, or PipeWire with its PulseAudio service, is not running";
inline constexpr const char* kSoundServerSilent =
    "sound server not answering: PulseAudio, or PipeWire with its PulseAudio service, takes "
    "the connection but does not answer";

// What the backend and its devices know of the server (defined with them).
class ServerLine;

class PulseAudioBackend final : public recorder::AudioBackend {
 public:
  // How long one connection waits for the server in all: the handshake and a listing, or
  // the handshake, a stream's set-up and its start. A local server answers within
  // milliseconds; the page's commands wait for it on the window's thread.
  static constexpr std::chrono::milliseconds kServerWait{2000};

  explicit PulseAudioBackend(std::chrono::milliseconds server_wait = kServerWait);
  ~PulseAudioBackend() override;
  PulseAudioBackend(const PulseAudioBackend&) = delete;
  PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

  Result<std::vector<std::shared_ptr<recorder::AudioDevice>>> devices() override;
  Result<std::shared_ptr<recorder::AudioDevice>> default_input_device() override;
  recorder::ServerState server_state() const override;
  recorder::ServerState check_server() override;

 private:
  std::chrono::milliseconds server_wait_;
  std::shared_ptr<ServerLine> line_;
};

}  // namespace tallow::platform
