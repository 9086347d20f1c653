// The disk space of the application's folders and the clearing of the disposable ones.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

// True when both paths name the same folder component by component (a trailing or a
// doubled slash makes no difference; letter case does).
bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Bytes of the regular files below `folder`, not following symbolic links; 0 when the
// folder cannot be listed. Never fails.
uint64_t dir_size(const std::filesystem::path& folder);

// {data_dir, models_bytes, recordings_bytes, recordings_dir, recordings_is_default,
// tmp_bytes, total_bytes, transcripts_bytes, transcripts_dir}. Creates nothing.
// Failure: "app_data_dir: {}".
Result<Json> app_data_stats();

// Empties tmp, recordings and models of the application data folder (each re-created
// when it existed; a missing one stays missing) and answers the bytes they held.
// Failure: "app_data_dir: {}".
Result<uint64_t> clear_temp();

// At start: removes the temporary files that writes cut short by a crash left in the
// folders of the data folder the program writes (the data folder itself: settings,
// consent, ids; transcripts; audio, whose downloads write there as they go). Only files
// the atomic writer names so, last changed before this process started
// (`sweep_atomic_temp_files`). Answers how many went; creates nothing.
size_t sweep_left_temporaries();

}  // namespace tallow
