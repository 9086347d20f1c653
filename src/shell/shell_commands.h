// The four small commands of the shell itself: hide_window, write_clipboard,
// file_size_bytes and open_external.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "shell/command_table.h"

namespace tallow {

void register_shell_commands(CommandTable& table);

// The size of the entry at `path`, following symbolic links; "stat {path}: {cause}" on
// failure. A path holding a NUL fails, never a shorter path.
Result<uint64_t> file_size_bytes(const std::string& path);

}  // namespace tallow
