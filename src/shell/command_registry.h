// Which part of the native side registers which page commands. Each domain folder has
// one commands file (`<folder>/commands.cpp`) holding its page adapters and one
// `register_<folder>_commands`, declared in `<folder>/commands.h`. The start-up sequence
// calls `register_all_commands` once; a name registered twice fails it.
#pragma once

#include "cloud/commands.h"
#include "exports/commands.h"
#include "integrations/commands.h"
#include "library/commands.h"
#include "recorder/commands.h"
#include "settings/commands.h"
#include "shell/commands.h"
#include "telemetry/commands.h"
#include "update/commands.h"

namespace tallow {

class CommandTable;

// Every folder's commands, in this order: shell, settings, library, exports, cloud,
// integrations, telemetry, recorder, update.
void register_all_commands(CommandTable& table);

}  // namespace tallow
