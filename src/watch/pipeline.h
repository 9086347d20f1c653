// The watched-file pipeline: one media file that the folder watcher accepted is waited on
// until its size stops changing, uploaded, transcribed by the service, handed to the
// integrations, filed into the configured library folder and optionally deleted.
//
// Events (no page listens to them): "watch-progress" {"filename", "phase": "init"},
// {"filename", "job_id", "phase": "uploading"}, {..., "phase": "transcribing"} once,
// {..., "phase": "done", "report"}; "watch-error" {"error", "path"} when a run fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "integrations/payload.h"

namespace tallow::watch {

// Size readings of the settle check, the pause before each, and how many equal readings
// in a row settle a file.
inline constexpr int kSettleReadings = 60;
inline constexpr int kSettlePauseMs = 500;
inline constexpr const char* kNotSettled = "file did not settle within 30s";

// Long polls of the wait, the wait asked of each, the pause after a failed one.
inline constexpr int kWatchMaxPolls = 120;
inline constexpr uint32_t kWatchPollWaitSecs = 30;
inline constexpr int kWatchFailedPollPauseMs = 3000;

// Waits until three successful readings in a row give the same non-zero size (a failed
// reading neither counts nor resets); answers that size, or `kNotSettled` after 60
// readings. `read_size` answers nullopt for a failed reading.
Result<uint64_t> settle_size(const std::function<std::optional<uint64_t>()>& read_size);

// The size of the regular file at `path` (links followed); nullopt when it cannot be read
// or is not a regular file.
std::optional<uint64_t> regular_file_size(const std::string& path);

// The name the file is announced with: its last component when that is valid text, else
// "upload.bin".
std::string announced_filename(const std::string& path);

// The payload of a finished job: text and segments from the result document; duration and
// language from the job document first, then the result document; source "watch".
integrations::IntegrationPayload watched_payload(const std::string& job_id,
                                                 const std::string& filename, const Json& job,
                                                 const Json& result);

// The steps of one run, emitting "watch-progress"; answers the failure text.
Status process_watched_file(const std::string& path);

// The detached task per accepted path: runs the steps and emits "watch-error" on failure.
// A file that did not settle is forgotten by watcher run `run`, so its next change starts
// a fresh run.
void watch_file_task(const std::string& path, uint64_t run);

}  // namespace tallow::watch
