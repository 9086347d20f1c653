/*
 * Keeps the rows of URL jobs in one mutex-guarded map for the life of the process. An insert adds
 * a row that is already running, and a finish moves it once to done or failed. The readers copy
 * what they need under the lock, so sorting, JSON building and event sending run without it.
 * Callers carry only the id string between these steps.
 */
#include "cloud/job_table.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/services.h"

namespace tallow::cloud {

namespace {

struct Row {
  JobEntry entry;
  uint64_t seq = 0;  // insertion order, for ties in the listing
};

struct JobTable {
  std::mutex m;
  std::map<std::string, Row> rows;
  uint64_t next_seq = 0;
};

JobTable& table() {
  static JobTable* t = new JobTable();  // lives past static destruction for late tasks
  return *t;
}

// A system clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a
// huge unsigned number.
uint64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

const char* job_kind_text(JobKind k) {
  return k == JobKind::TranscribeFile ? "transcribe-file" : "transcribe-url";
}

const char* job_state_text(JobState s) {
  switch (s) {
    case JobState::Pending:
      return "pending";
    case JobState::Running:
      return "running";
    case JobState::Done:
      return "done";
    case JobState::Failed:
      return "failed";
    case JobState::Cancelled:
      return "cancelled";
  }
  return "pending";
}

Json job_entry_json(const JobEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["kind"] = job_kind_text(e.kind);
  j["state"] = job_state_text(e.state);
  j["title"] = e.title;
  j["progress_pct"] = e.progress_pct ? Json(*e.progress_pct) : Json(nullptr);
  j["started_at"] = e.started_at;
  j["finished_at"] = e.finished_at ? Json(*e.finished_at) : Json(nullptr);
  j["error"] = e.error ? Json(*e.error) : Json(nullptr);
  return j;
}

std::string job_table_insert_url(const std::string& title) {
  uint64_t started = static_cast<uint64_t>(now_secs());
  uint64_t n = now_millis();
  JobTable& t = table();
  std::lock_guard<std::mutex> lk(t.m);
  // The search for a free id and the emplace share one lock, so no other insert can take the id in
  // between. With urlcloud_5000 and urlcloud_5001 present, an insert at millisecond 5000 gets
  // urlcloud_5002.
  std::string id = "urlcloud_" + std::to_string(n);
  while (t.rows.count(id)) id = "urlcloud_" + std::to_string(++n);
  Row row;
  row.entry.id = id;
  row.entry.kind = JobKind::TranscribeUrl;
  row.entry.state = JobState::Running;
  row.entry.title = title;
  row.entry.started_at = started;
  row.seq = t.next_seq++;
  t.rows.emplace(id, std::move(row));
  return id;
}

bool job_table_finish(const std::string& id, bool ok, const std::string& error) {
  uint64_t finished = static_cast<uint64_t>(now_secs());
  JobTable& t = table();
  std::lock_guard<std::mutex> lk(t.m);
  auto it = t.rows.find(id);
  if (it == t.rows.end()) return false;
  JobEntry& e = it->second.entry;
  // The first finish wins: a second call leaves the state, error and finish time as they were.
  if (e.state != JobState::Pending && e.state != JobState::Running) return false;
  if (ok) {
    e.state = JobState::Done;
    e.progress_pct = 100;
  } else {
    e.state = JobState::Failed;
    e.error = error;
  }
  e.finished_at = finished;
  return true;
}

std::string job_table_state(const std::string& id) {
  JobTable& t = table();
  std::lock_guard<std::mutex> lk(t.m);
  auto it = t.rows.find(id);
  return job_state_text(it == t.rows.end() ? JobState::Pending : it->second.entry.state);
}

std::vector<JobEntry> job_table_rows() {
  // Copies whole rows, not just entries, because the sort needs `seq`, which `JobEntry` lacks.
  std::vector<Row> copy;
  {
    JobTable& t = table();
    std::lock_guard<std::mutex> lk(t.m);
    copy.reserve(t.rows.size());
    for (const auto& [id, row] : t.rows) copy.push_back(row);
  }
  std::sort(copy.begin(), copy.end(), [](const Row& a, const Row& b) {
    // Rows with start times 100, 100, 101 and seq 0, 1, 2 come out as seq 2, 1, 0.
    if (a.entry.started_at != b.entry.started_at) return a.entry.started_at > b.entry.started_at;
    return a.seq > b.seq;
  });
  std::vector<JobEntry> out;
  out.reserve(copy.size());
  for (auto& r : copy) out.push_back(std::move(r.entry));
  return out;
}

Json job_table_json() {
  Json rows = Json::array();
  for (const JobEntry& e : job_table_rows()) rows.push_back(job_entry_json(e));
  return rows;
}

void notify_queue_update(const std::string& id) {
  // The lookup has released the table's lock before the event goes out, so a listener may call
  // back into the table. An unknown id is still announced, as "pending".
  std::string state = job_table_state(id);
  SortedJson payload;
  payload["job_id"] = id;
  payload["status"] = state;
  emit_event("queue-update", Json(payload));
}

void job_table_clear() {
  JobTable& t = table();
  std::lock_guard<std::mutex> lk(t.m);
  // `next_seq` keeps counting, so later rows still get fresh sequence numbers.
  t.rows.clear();
}

}  // namespace tallow::cloud
