// One place that lists which part registers which commands.
#include "app/command_table.h"
#include "cloud/inflight.h"

namespace tallow {

void register_all_commands(CommandTable& table) {
  cloud::register_cloud_core_commands(table);
}

}  // namespace tallow
