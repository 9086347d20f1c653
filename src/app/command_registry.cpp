// One place that lists which part registers which commands.
#include "app/command_table.h"
#include "app/settings_store.h"
#include "app/shell_commands.h"
#include "app/transcript_store.h"
#include "capture/exports.h"
#include "cloud/inflight.h"
#include "cloud/transcription.h"
#include "cloud/relay.h"
#include "cloud/signin.h"

namespace tallow {

// Passes one table through each part's own registration function, the app-side groups first and
// the cloud groups after them. A new group of commands needs its own call here, or a call inside
// one of these functions, to land in the table.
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
}

}  // namespace tallow
