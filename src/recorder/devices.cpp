/*
 * Builds the page's device rows from the backend's list and picks a system-audio input from them.
 * The listing reads each device's name and derives both flags from that text; the search then
 * walks a fresh listing and takes the first flagged row, so backend order decides between several
 * candidates.
 */
#include "recorder/devices.h"

#include "core/text_util.h"

namespace tallow::recorder {

Json input_device_json(const InputDevice& d) {
  Json j = Json::object();
  // The name doubles as the id, so devices that share a name also share an id.
  j["id"] = d.name;
  j["name"] = d.name;
  j["default"] = d.is_default;
  j["system_audio"] = d.system_audio;
  return j;
}

bool is_system_audio_name(std::string_view name) {
  static constexpr std::string_view kMarkers[] = {"blackhole", "soundflower", "loopback",
                                                  "aggregate", "monitor"};
  std::string lower = unicode_lower(name);
  for (auto m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

std::optional<std::string> readable_name(const AudioDevice& device) {
  auto name = device.name();
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

Result<std::vector<InputDevice>> enumerate_input_devices(AudioBackend* backend) {
  if (!backend) return err(std::string("enumerate input devices: ") + kNoAudioSystem);
  // The list first: an audio system that cannot be reached fails it, and is not asked again
  // for its default.
  auto all = backend->devices();
  if (!all) return err("enumerate input devices: " + all.error());
  std::string default_name;
  // Failing to get a default is not fatal: the rows are still returned.
  if (auto def = backend->default_input_device(); def && *def)
    default_name = readable_name(**def).value_or("");
  std::vector<InputDevice> out;
  for (const auto& d : *all) {
    if (!d || !d->has_input()) continue;
    auto name = readable_name(*d);
    if (!name) continue;
    InputDevice row;
    row.system_audio = is_system_audio_name(*name);
    // Matched by name, so every device sharing the default's name is flagged.
    row.is_default = *name == default_name;
    // Moved last, because both flags above still read the name.
    row.name = std::move(*name);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> find_system_audio_device(AudioBackend* backend) {
  auto list = enumerate_input_devices(backend);
  if (!list) return std::nullopt;
  for (const auto& d : *list)
    if (d.system_audio) return d.name;
  return std::nullopt;
}

}  // namespace tallow::recorder
