// The downloaded media of cloud transcripts: <app data>/audio/<safe id>.<extension>. The
// download names the files and the deletes (one transcript, or all) find them again by the
// same rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tallow {

// The id with every character dropped that is not an ASCII letter, digit, "-" or "_".
std::string audio_safe_id(std::string_view id);

// <app data>/audio, neither created nor checked. Failure: "app_data_dir: {}".
Result<std::filesystem::path> audio_dir();

// Removes every entry of `folder` whose file stem (the name without its last extension,
// the whole name when it has none; valid UTF-8 names only) equals `safe_id` exactly.
// Nothing happens for an empty id; a folder that cannot be listed and files that cannot
// be removed are passed over. Answers how many files were removed.
size_t remove_audio_files(const std::filesystem::path& folder, const std::string& safe_id);

// The audio of a deleted transcript: removes the files of its safe id in `audio_dir()` and
// counts the removal first, so that a download of that audio under way drops what it
// fetched (`audio_removals`). Failure: that of `audio_dir`.
Result<size_t> remove_transcript_audio(const std::string& id);

// How many times the audio of `safe_id` was removed since the process started.
uint64_t audio_removals(const std::string& safe_id);

}  // namespace tallow
