// The stand-in's uploads and jobs: what /uploads/*, the storage PUT target, /transcribe/url
// and /jobs/* share, with the knobs that tests turn. Lock `m` around every access.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

struct StoredUpload {
  std::string job_id;
  std::string owner;  // the bearer's account
  std::string object_key;
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;       // as announced
  std::string signature;         // the upload URL's signature
  std::filesystem::path stored;  // where the PUT target wrote the bytes
  uint64_t received = 0;         // bytes of the last complete PUT
  int puts = 0;                  // complete PUTs
  bool committed = false;
  nlohmann::json commit_body;
};

struct StoredJob {
  std::string id;
  std::string owner;
  std::string filename;
  std::string source;  // "upload" or "url"
  std::string url;     // URL jobs
  // "awaiting_upload" until committed, then "processing" until `ready_at`, then the end state.
  bool started = false;
  std::chrono::steady_clock::time_point ready_at;
  bool never_finishes = false;
  std::optional<nlohmann::json> failure;  // set: the job ends "failed" with this `error` value
  bool error_member = true;               // false: a failed job has no `error` member
  double duration_seconds = 30.0;
  int polls = 0;
  int64_t created_at = 0;    // Unix seconds: the announcement or the link request
  int64_t completed_at = 0;  // Unix seconds: when it is (or will be) ready; 0 until started
};

// Unix seconds now.
inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct MediaState {
  std::mutex m;

  // ---- knobs ----
  // Time from commit (or the URL request) until a job is done; negative: never.
  int done_after_ms = 1500;
  // Longest hold of one long poll, whatever `wait` asks for.
  int max_hold_ms = 30000;
  // The storage target pauses this long after each piece it reads (a slow upload).
  int put_piece_delay_ms = 0;
  // Non-zero: the storage target reads the body, then answers this status and body.
  int put_fail_status = 0;
  std::string put_fail_body;
  // Count the uploaded bytes without storing them (benchmarks).
  bool discard_uploads = false;
  // Extra members of every ticket's `headers` (any JSON types).
  nlohmann::json extra_ticket_headers = nlohmann::json::object();
  // The next job made fails with this `error` value (a JSON null: without `error`).
  std::optional<nlohmann::json> fail_next_job;
  // When set, job documents carry this `filename` instead of the announced one.
  std::optional<nlohmann::json> job_filename;
  // The clock that job times and long-poll holds are measured by; unset: the steady clock.
  // In-process tests script it, so that a job time passes when the test says.
  std::function<std::chrono::steady_clock::time_point()> clock;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }

  // ---- records ----
  std::map<std::string, StoredUpload> uploads;  // by job id
  std::map<std::string, StoredJob> jobs;        // by job id
  uint64_t next_id = 1;
  std::filesystem::path dir;  // created on first upload, removed with the stand-in
  std::string secret;         // signs upload URLs

  MediaState();
  ~MediaState();
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;
};

inline MediaState& media_state(StandIn& s) {
  return s.state<MediaState>("media");
}

// The account that the request's bearer token belongs to; nullopt when the token is
// missing or not one the stand-in issued (the route then answers 401).
std::optional<std::string> bearer_account(StandIn& s, const httplib::Request& req);

// The rows of the account's job list (GET /jobs) for the jobs `owner` made through uploads
// and links on this stand-in, newest first: each with its state now, and for a finished one
// its length and the text of its transcript, as the service lists them.
std::vector<nlohmann::json> media_job_rows(StandIn& s, const std::string& owner);

// Renames or removes a job `owner` made through an upload or a link; false when there is
// no such job of theirs.
bool rename_media_job(StandIn& s, const std::string& owner, const std::string& id,
                      const std::string& filename);
bool remove_media_job(StandIn& s, const std::string& owner, const std::string& id);

// Length in seconds of the WAV data in `file`, when it is a WAV file with a sane header.
std::optional<double> wav_duration_seconds(const std::filesystem::path& file);

}  // namespace standin
