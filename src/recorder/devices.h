// The input devices as the page sees them, and the one most likely to carry system
// audio (a loopback driver, or on Linux the monitor of a sound card's output).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "recorder/audio_backend.h"

namespace tallow::recorder {

struct InputDevice {
  std::string name;
  bool is_default = false;
  bool system_audio = false;
};

// {"id", "name", "default", "system_audio"}, in that order.
Json input_device_json(const InputDevice& d);

// True when the name, lower-cased by Unicode rules, holds one of the system-audio
// markers: "blackhole", "soundflower", "loopback", "aggregate", "monitor".
bool is_system_audio_name(std::string_view name);

// The device's name when it can be read as UTF-8 text; nullopt otherwise.
std::optional<std::string> readable_name(const AudioDevice& device);

// The input-capable devices with readable names, in the audio system's order; the one
// named like the default input device is flagged `default`. Fails with
// "enumerate input devices: {}". A null backend is an audio system that cannot be reached.
Result<std::vector<InputDevice>> enumerate_input_devices(AudioBackend* backend);

// The name of the first listed device flagged `system_audio`; nullopt when there is none
// or the listing fails.
std::optional<std::string> find_system_audio_device(AudioBackend* backend);

// The text the listing fails with when no audio system is installed.
inline constexpr const char* kNoAudioSystem = "no audio system available";

}  // namespace tallow::recorder
