// The page commands of the shell itself: window, clipboard, file size, external links.
#include "shell/commands.h"

#include "core/atomic_file.h"
#include "core/command_table.h"
#include "core/path_handle.h"
#include "core/services.h"
#include "shell/page_recovery.h"

namespace tallow {

namespace commands {
namespace {

Answer hide_window(const Args&) {
  if (auto* w = services().window) w->hide_main();
  return Json(nullptr);
}

Answer write_clipboard(const Args& a) {
  std::string text = a.text("text");
  auto* clip = services().clipboard;
  if (!clip) return err("clipboard unavailable");
  if (auto st = clip->write_text(text); !st) return err(st.error());
  return Json(nullptr);
}

Answer file_size_bytes(const Args& a) {
  auto size = file_size_of(path_from_handle(a.text("path")));
  if (!size) return err(size.error());
  return Json(*size);
}

Answer open_external(const Args& a) {
  std::string url = a.text("url");
  auto* opener = services().opener;
  if (!opener) return err("no URL opener available");
  if (auto st = opener->open(url); !st) return err(st.error());
  return Json(nullptr);
}

// A screen's name as the page gives it: a few letters and hyphens, or nothing.
bool is_screen_name(const std::string& s) {
  if (s.size() > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// The page's reload (Ctrl+R), from the screen `screen` (optional): the window loads it again
// in a new web process, once this answer is on its way, and the new page opens on that
// screen. {restarting: true}; the page reloads itself when no window can.
Answer restart_page(const Args& a) {
  auto* w = services().window;
  if (!w) return err("no window to reload the page in");
  std::string screen = a.opt_text("screen").value_or("");
  if (!is_screen_name(screen)) return err("restart_page: not a screen's name");
  hold_restart_notice(std::move(screen));
  w->restart_page();
  Json out = Json::object();
  out["restarting"] = true;
  return out;
}

// The page loaded again asks once why: {reason} after its web process ended, {restarted:
// true, screen} after the restart it asked for, or null.
Answer take_page_reload_notice(const Args&) {
  auto reason = take_held_reload_notice();
  auto restarted = take_held_restart_notice();
  Json out = Json::object();
  if (reason) {
    out["reason"] = *reason;
  } else if (restarted) {
    out["restarted"] = true;
    out["screen"] = *restarted;
  } else {
    return Json(nullptr);
  }
  return out;
}

}  // namespace
}  // namespace commands

void register_shell_commands(CommandTable& table) {
  using namespace commands;
  table.add_sync("hide_window", hide_window);
  table.add_sync("write_clipboard", write_clipboard);
  table.add_sync("file_size_bytes", file_size_bytes);
  table.add_sync("open_external", open_external);
  table.add_sync("take_page_reload_notice", take_page_reload_notice);
  table.add_sync("restart_page", restart_page);
}

}  // namespace tallow
