// The recorder's page commands: start_recording, stop_recording, get_recording_state,
// list_input_devices and find_system_audio_device.
#pragma once

namespace tallow {

class CommandTable;

void register_recorder_commands(CommandTable& table);

}  // namespace tallow
