// The page commands of telemetry.
#pragma once

#include "shell/command_table.h"

namespace tallow::telemetry {

// telemetry_consent_state, telemetry_set_consent, telemetry_anon_id, telemetry_identify,
// telemetry_clear_identity, telemetry_track, telemetry_flush and report_error.
void register_telemetry_commands(CommandTable& table);

}  // namespace tallow::telemetry
