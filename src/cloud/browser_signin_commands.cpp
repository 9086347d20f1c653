// Page adapters of the browser sign-in.
#include "cloud/browser_signin.h"
#include "shell/command_table.h"

namespace tallow::cloud {

namespace page {

Answer start_login(const Args& a) {
  if (auto st = cloud::start_login(a.opt_text("intent")); !st) return err(st.error());
  return Json(nullptr);
}

}  // namespace page

void register_browser_signin_commands(CommandTable& table) {
  table.add_sync("start_login", page::start_login);
}

}  // namespace tallow::cloud
