// The page commands of the self-update: check, download ahead of time, install and
// restart. All three are asynchronous and take no arguments.
#include "update/commands.h"

#include "core/command_table.h"
#include "update/update.h"

namespace tallow {

namespace commands {
namespace {

Answer check_for_updates(const Args&) {
  return update::check_for_updates();
}

Answer download_update(const Args&) {
  return update::download_update();
}

Answer install_update(const Args&) {
  return update::install_update();
}

}  // namespace
}  // namespace commands

void register_update_commands(CommandTable& table) {
  using namespace commands;
  table.add_async("check_for_updates", check_for_updates);
  table.add_async("download_update", download_update);
  table.add_async("install_update", install_update);
}

}  // namespace tallow
