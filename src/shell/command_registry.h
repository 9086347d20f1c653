// Which part of the native side registers which page commands. Each domain folder has
// one commands file (`<folder>/commands.cpp`) holding its page adapters and the one
// function below that puts them in the table. The start-up sequence calls
// `register_all_commands` once; a name registered twice fails it.
#pragma once

namespace tallow {

class CommandTable;

void register_shell_commands(CommandTable& table);     // src/shell/commands.cpp
void register_settings_commands(CommandTable& table);  // src/settings/commands.cpp
void register_library_commands(CommandTable& table);   // src/library/commands.cpp
void register_exports_commands(CommandTable& table);   // src/exports/commands.cpp
void register_cloud_commands(CommandTable& table);     // src/cloud/commands.cpp
void register_integrations_commands(CommandTable& table);  // src/integrations/commands.cpp
void register_telemetry_commands(CommandTable& table);     // src/telemetry/commands.cpp
void register_recorder_commands(CommandTable& table);      // src/recorder/commands.cpp
void register_update_commands(CommandTable& table);        // src/update/commands.cpp

// All of the above, in that order.
void register_all_commands(CommandTable& table);

}  // namespace tallow
