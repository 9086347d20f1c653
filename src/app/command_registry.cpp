// One place that lists which part registers which commands.
#include "app/command_table.h"

namespace tallow {

void register_all_commands(CommandTable& table) {
  (void)table;
}

}  // namespace tallow
