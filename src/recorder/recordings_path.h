// Where a new recording goes: its folder (created on demand; the default one private to
// the user) and its file name "tallowmere-{source}-{%Y%m%d-%H%M%S}.wav", which never
// names a file that is already there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tallow::recorder {

// The source label with every character other than ASCII letters, digits, "-" and "_"
// left out.
std::string safe_source_label(std::string_view label);

// The local date and time of `unix_secs` as "%Y%m%d-%H%M%S".
std::string recording_time_stamp(int64_t unix_secs);

// "tallowmere-{safe_label}-{stamp}.wav" in `dir`, or, when a file (or anything else) of
// that name exists, the first free of "...-{stamp}-1.wav", "-2.wav", ...
std::filesystem::path next_recording_path(const std::filesystem::path& dir,
                                          std::string_view safe_label, std::string_view stamp);

// Creates the recordings folder with its missing parents; an existing folder is fine.
// With `private_folder` (the default folder in the shared temporary folder) the folder
// is created with mode 0700 and an existing one must be a folder, not a link, owned by
// this user (its mode is narrowed to 0700). Failures read "mkdir {path}: {cause}".
Status ensure_recordings_dir(const std::filesystem::path& dir, bool private_folder);

}  // namespace tallow::recorder
