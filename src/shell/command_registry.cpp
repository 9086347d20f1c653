/*
 * Fills one command table by passing it to the domain folders' registration functions in turn; a
 * duplicate name's exception leaves later folders unregistered.
 */
#include "shell/command_registry.h"

namespace tallow {

void register_all_commands(CommandTable& table) {
  register_shell_commands(table);
  register_settings_commands(table);
  register_library_commands(table);
  register_exports_commands(table);
  register_cloud_commands(table);
  register_integrations_commands(table);
  register_telemetry_commands(table);
  register_recorder_commands(table);
  register_update_commands(table);
}

}  // namespace tallow
