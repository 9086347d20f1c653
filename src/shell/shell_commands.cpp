/*
 * Registers the shell's small page commands as synchronous handlers and measures files for one of
 * them. Handlers look up the window, clipboard or opener at call time, and turn a failed result
 * into an error answer; success without a value is a JSON null.
 */
#include "shell/shell_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/services.h"

namespace tallow {

Result<uint64_t> file_size_bytes(const std::string& path) {
  std::string shown = lossy_utf8(path);
  // c_str() would end at the first NUL for stat, which would then measure a different, shorter
  // path.
  if (path.find('\0') != std::string::npos)
    return err("stat " + shown + ": file name contained an unexpected NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("stat " + shown + ": " + os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

void register_shell_commands(CommandTable& table) {
  table.add_sync("hide_window", [](const Args&) -> Answer {
    // Without a window there is nothing to hide, and the call still succeeds.
    if (auto* w = services().window) w->hide_main();
    return Json(nullptr);
  });
  table.add_sync("write_clipboard", [](const Args& a) -> Answer {
    // Decoded before the clipboard is looked up, so a bad argument is reported even when no
    // clipboard exists.
    std::string text = a.text("text");
    auto* clip = services().clipboard;
    if (!clip) return err("clipboard unavailable");
    if (auto st = clip->write_text(text); !st) return err(st.error());
    return Json(nullptr);
  });
  table.add_sync("file_size_bytes", [](const Args& a) -> Answer {
    auto size = file_size_bytes(a.text("path"));
    if (!size) return err(size.error());
    return Json(*size);
  });
  table.add_sync("open_external", [](const Args& a) -> Answer {
    std::string url = a.text("url");
    auto* opener = services().opener;
    if (!opener) return err("no URL opener available");
    if (auto st = opener->open(url); !st) return err(st.error());
    return Json(nullptr);
  });
}

}  // namespace tallow
