// One place that lists which part registers which commands.
#include "app/command_table.h"
#include "capture/exports.h"

namespace tallow {

void register_all_commands(CommandTable& table) {
  register_export_commands(table);
}

}  // namespace tallow
