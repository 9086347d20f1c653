// The page commands of the recorder and its input devices.
#include "recorder/commands.h"

#include "core/command_table.h"
#include "recorder/audio_backend.h"
#include "recorder/devices.h"
#include "recorder/recorder.h"

namespace tallow {

namespace commands {
namespace {

Answer start_recording(const Args& args) {
  auto device_name = args.opt_text("deviceName");
  auto source = args.opt_text("source");
  auto path = recorder::start(device_name, source);
  if (!path) return err(path.error());
  return Json(*path);
}

Answer stop_recording(const Args&) {
  auto path = recorder::stop();
  if (!path) return err(path.error());
  return Json(*path);
}

Answer get_recording_state(const Args&) {
  return recorder::state();
}

Answer list_input_devices(const Args&) {
  auto list = recorder::enumerate_input_devices(recorder::audio_backend());
  if (!list) return err(list.error());
  Json out = Json::array();
  for (const auto& d : *list) out.push_back(recorder::input_device_json(d));
  return out;
}

Answer find_system_audio_device(const Args&) {
  auto name = recorder::find_system_audio_device(recorder::audio_backend());
  if (!name) return Json(nullptr);
  return Json(*name);
}

// Asked before the page's player loads local media: the engine's media path connects to the
// sound server and waits for it without end. Off the window's thread (async).
Answer check_sound_server(const Args&) {
  recorder::AudioBackend* backend = recorder::audio_backend();
  const char* state = backend ? recorder::server_state_name(backend->check_server()) : nullptr;
  return state ? Json(state) : Json(nullptr);
}

}  // namespace
}  // namespace commands

void register_recorder_commands(CommandTable& table) {
  using namespace commands;
  table.add_sync("start_recording", start_recording);
  table.add_sync("stop_recording", stop_recording);
  table.add_sync("get_recording_state", get_recording_state);
  table.add_sync("list_input_devices", list_input_devices);
  table.add_sync("find_system_audio_device", find_system_audio_device);
  table.add_async("check_sound_server", check_sound_server);
}

}  // namespace tallow
