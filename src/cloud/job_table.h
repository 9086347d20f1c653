// The URL-job table: every link transcription started since launch, in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tallow::cloud {

enum class JobKind { TranscribeFile, TranscribeUrl };
enum class JobState { Pending, Running, Done, Failed, Cancelled };

const char* job_kind_text(JobKind k);
const char* job_state_text(JobState s);

struct JobEntry {
  std::string id;  // "urlcloud_{n}", the row's key
  JobKind kind = JobKind::TranscribeUrl;
  JobState state = JobState::Running;
  std::string title;
  std::optional<uint32_t> progress_pct;
  uint64_t started_at = 0;
  std::optional<uint64_t> finished_at;
  std::optional<std::string> error;
};

// The row as the page reads it: eight keys in declared order, absent ones null.
Json job_entry_json(const JobEntry& e);

// Inserts a running URL row titled `title`, started now. Its id is "urlcloud_" and the
// current time in milliseconds, raised by one until no row has it, so rows started in the
// same millisecond each keep their own. Answers the id.
std::string job_table_insert_url(const std::string& title);

// Finishes a row that is still pending or running: "done" with progress 100, or "failed"
// with `error`. False (and nothing changes) when the row is missing or already final.
bool job_table_finish(const std::string& id, bool ok, const std::string& error = {});

// The state text of a row, "pending" when there is none.
std::string job_table_state(const std::string& id);

// Copies of every row, newest first (by start time; later insertions first within a second).
std::vector<JobEntry> job_table_rows();

// The rows as the page reads them, newest first.
Json job_table_json();

// Emits "queue-update" {job_id, status} for the row.
void notify_queue_update(const std::string& id);

// Empties the table (tests).
void job_table_clear();

}  // namespace tallow::cloud
