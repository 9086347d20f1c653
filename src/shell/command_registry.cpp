// One place that lists which part registers which commands.
#include "cloud/inflight.h"
#include "cloud/relay.h"
#include "cloud/signin.h"
#include "cloud/transcription.h"
#include "exports/exports.h"
#include "library/transcript_store.h"
#include "recorder/commands.h"
#include "settings/settings_store.h"
#include "shell/command_table.h"
#include "shell/shell_commands.h"

namespace tallow {

void register_all_commands(CommandTable& table) {
  register_shell_commands(table);
  register_settings_commands(table);
  register_library_commands(table);
  register_export_commands(table);
  cloud::register_cloud_core_commands(table);
  cloud::register_transcription_commands(table);
  cloud::register_signin_commands(table);
  cloud::register_relay_commands(table);
  cloud::register_account_commands(table);
  register_recorder_commands(table);
}

}  // namespace tallow
