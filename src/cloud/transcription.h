// Cloud transcription of files and links: the job reads, the long-poll wait loop, the
// commands `transcribe_file_cloud`, `transcribe_url_cloud` and `list_active_jobs`, and the
// events "upload-progress" and "queue-update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "core/json.h"
#include "core/result.h"

namespace tallow {
class CommandTable;
}

namespace tallow::cloud {

// Polls of the wait loop, the wait the service is asked to hold each one, and the pause
// after a failed poll.
inline constexpr int kMaxPolls = 120;
inline constexpr uint32_t kPollWaitSecs = 30;
inline constexpr int kFailedPollPauseMs = 3000;

// GET /jobs/{id}, with "?wait={n}" only when a wait is given.
ApiResult<Json> fetch_job(const std::string& job_id, std::optional<uint32_t> wait_secs);

// GET /jobs/{id}/result?format={format}.
ApiResult<Json> fetch_job_result(const std::string& job_id, const std::string& format);

// Waits for the job with at most 120 long polls, then fetches its result: answers
// {filename, job_id, result} or "transcription failed: {}", "timed out waiting for
// transcript", "cancelled" (a sign-out or the cancel command), or the result fetch's
// error text. Emits "upload-progress" "transcribing" before each poll and "done" at the end.
Result<Json> poll_job_until_done(const std::string& job_id, const std::string& fallback_name);

// The whole road of a local media file: announce, upload, commit, wait, result.
Result<Json> transcribe_file_cloud(const std::string& path);

// A link: recorded in the URL-job table, sent to the service, waited for.
Result<Json> transcribe_url_cloud(const std::string& url);

// The URL-job table's rows, newest first.
Json list_active_jobs();

// transcribe_file_cloud (async, filePath), transcribe_url_cloud (async, url),
// list_active_jobs (sync).
void register_transcription_commands(CommandTable& table);

}  // namespace tallow::cloud
