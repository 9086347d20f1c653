// Cloud transcription of files and links: the job reads, the long-poll wait loop, the
// whole road of a file or a link, and the events "upload-progress" and "queue-update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "core/json.h"
#include "core/result.h"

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

// The JSON result of a job the service lists as done. Only a failure that can pass is
// paused after and tried again, as a failed poll is, at most `kMaxPolls` times in all: no
// answer or a body cut off, a 5xx, 408 or 429, a renewal the identity provider could not
// answer or be reached for ("auth: http: ...", "auth: unavailable: ..."). Any other
// failure is answered at once: the service's refusal (404: the job was deleted on the web
// site; 402; another 4xx), an ended session, the keyring. A sign-out or the cancel command
// stops it (Cancelled). After the last try, its failure.
ApiResult<Json> fetch_done_result(const std::string& job_id);

// True for the service's 409 at a result fetch ("job is not done"): the result is not
// ready yet, whatever the job's last poll said. `fetch_done_result` answers it at once; the
// waits count it as a poll that found the job still running (a pause as after a failed
// poll, then the next poll), so it never ends a wait with the service's words.
bool result_not_ready(const ApiError& e);

// A job deleted on the service while its result was fetched (a 404 at the result).
inline constexpr const char* kJobDeletedText =
    "job deleted: the job was deleted on the service before its transcript was fetched";
// What stands before the last failure of a result fetch that never got through a passing
// failure (an outage of the sign-in service longer than the wait): the job is done on the
// service, and its transcript is there to be had later.
inline constexpr const char* kResultWaitingPrefix = "done on the service: ";

// The error text of a failed `fetch_done_result` (not Cancelled): `kJobDeletedText` for a
// 404; `kResultWaitingPrefix` and the failure's text for one that could still pass;
// otherwise the failure's own text ("unauthorized", "payment required", "server {}: {}",
// "auth: {}").
std::string done_result_failure_text(const ApiError& e);

// Waits for the job with at most 120 long polls, then fetches its result
// (`fetch_done_result`): answers {filename, job_id, result} or "transcription failed:
// {}", "timed out waiting for transcript", "cancelled" (a sign-out or the cancel
// command), the text of the first poll or result fetch that finds the session ended
// ("unauthorized") or the token out of reach ("auth: {}" other than the provider not
// answering), or the result fetch's failure as `done_result_failure_text` tells it (a
// result not ready yet, `result_not_ready`, is a poll of the wait, not a failure). A
// renewal that could not reach the identity provider, or that it could not answer
// (network, 5xx, 429), is a failed poll like any other: a pause, then the next poll. Emits
// "upload-progress" "transcribing" before each poll and "done" at the end.
Result<Json> poll_job_until_done(const std::string& job_id, const std::string& fallback_name);

// The whole road of a local media file: announce, upload, commit, wait, result. A file
// that cannot be used fails before the service hears of it, naming the file: "stat
// {path}: {os error}" (gone, unreadable folder), "open {path}: {os error}" (a folder),
// "open {path}: not a regular file".
Result<Json> transcribe_file(const std::string& path);

// A link: recorded in the URL-job table, sent to the service, waited for.
Result<Json> transcribe_url(const std::string& url);

}  // namespace tallow::cloud
