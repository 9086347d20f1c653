// The recorder's audio system over PulseAudio (libpulse; PipeWire serves the same
// protocol). An input device is a source: microphones, line inputs and the monitors of
// sound cards' outputs. Its name is the source's description as the sound settings show
// it; the default input device is the server's default source.
//
// Each listing opens a short connection of its own; each stream owns a connection and a
// threaded main loop, whose thread delivers the samples. Every wait for the server is
// bounded, so a stuck sound server cannot hang the caller.
#pragma once

#include <memory>
#include <vector>

#include "config/app_paths.h"
#include "recorder/audio_backend.h"

namespace tallow::platform {

class PulseAudioBackend final : public recorder::AudioBackend {
 public:
  Result<std::vector<std::shared_ptr<recorder::AudioDevice>>> devices() override;
  std::shared_ptr<recorder::AudioDevice> default_input_device() override;
};

}  // namespace tallow::platform
