// Jobs: POST /api/v1/transcribe/url, GET /api/v1/jobs/{id}?wait=N (a long poll held until
// the job ends or the wait runs out) and GET /api/v1/jobs/{id}/result?format=json (a canned
// two-speaker transcript whose timings follow the uploaded media's length). The jobs made
// here and through uploads are also rows of the account's job list (GET /api/v1/jobs,
// routes_account.cpp), newest first, and can be renamed and deleted (routes_library.cpp).
//
// Tests that drive the binary turn the knobs of MediaState with POST /_control/media and
// a JSON object of any of: done_after_ms, max_hold_ms, put_piece_delay_ms, put_fail_status,
// put_fail_body, fail_next_job (the next job fails with this `error` value; null: a
// failure without `error`), job_filename (null: the announced name again).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "standin/jobs_store.h"
#include "standin/media_state.h"

namespace standin {

namespace {

void detail(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, {{"detail", text}});
}

enum class Phase { Awaiting, Processing, Done, Failed };

Phase phase_of(const StoredJob& j, std::chrono::steady_clock::time_point now) {
  if (!j.started) return Phase::Awaiting;
  if (j.never_finishes || now < j.ready_at) return Phase::Processing;
  return j.failure ? Phase::Failed : Phase::Done;
}

nlohmann::json job_document(const MediaState& st, const StoredJob& j, Phase p) {
  static const char* names[] = {"awaiting_upload", "processing", "done", "failed"};
  nlohmann::json doc = {
      {"job_id", j.id},
      {"id", j.id},
      {"status", names[static_cast<int>(p)]},
      {"source", j.source},
      {"filename", st.job_filename ? *st.job_filename : nlohmann::json(j.filename)}};
  if (!j.url.empty()) doc["source_url"] = j.url;
  if (p == Phase::Done) doc["audio_duration_seconds"] = j.duration_seconds;
  if (p == Phase::Failed && j.error_member && j.failure && !j.failure->is_null())
    doc["error"] = *j.failure;
  return doc;
}

nlohmann::json canned_transcript(const StoredJob& j) {
  static const char* lines[] = {
      "This is a stand-in transcript. The local stand-in service wrote it without listening.",
      "Right, so nothing here was actually said in the recording.",
      "Its timings follow the length of the media that was sent.",
      "And the two of us take turns, so the speaker labels have something to show.",
      "That is all the stand-in has to say.",
      "Thanks for testing.",
  };
  constexpr int kLines = sizeof lines / sizeof lines[0];
  double total = j.duration_seconds > 0 ? j.duration_seconds : 30.0;
  int count = std::clamp(static_cast<int>(std::ceil(total / 5.0)), 2, kLines);
  double step = total / count;
  nlohmann::json segments = nlohmann::json::array();
  std::string text;
  for (int i = 0; i < count; ++i) {
    double start = std::round(step * i * 1000.0) / 1000.0;
    double end = i + 1 == count ? total : std::round(step * (i + 1) * 1000.0) / 1000.0;
    segments.push_back({{"id", i},
                        {"start", start},
                        {"end", end},
                        {"speaker", i % 2 == 0 ? "SPEAKER_00" : "SPEAKER_01"},
                        {"text", lines[i]}});
    if (!text.empty()) text += ' ';
    text += lines[i];
  }
  return {{"job_id", j.id},
          {"filename", j.filename},
          {"language", "en"},
          {"duration_seconds", total},
          {"model", "standin"},
          {"standin", true},
          {"notice", "Stand-in transcript: canned text, not a transcription of the media."},
          {"transcript", {{"text", text}, {"segments", segments}}}};
}

// The job a link becomes: named after the link's last segment, started at once.
StoredJob job_of_link(MediaState& st, const std::string& owner, const std::string& url) {
  char idbuf[40];
  std::snprintf(idbuf, sizeof idbuf, "job_%06llu", static_cast<unsigned long long>(st.next_id++));
  StoredJob job;
  job.id = idbuf;
  job.owner = owner;
  job.source = "url";
  job.url = url;
  auto slash = url.find_last_of('/');
  job.filename = slash == std::string::npos ? url : url.substr(slash + 1);
  auto q = job.filename.find_first_of("?#");
  if (q != std::string::npos) job.filename.resize(q);
  if (st.fail_next_job) {
    job.failure = *st.fail_next_job;
    st.fail_next_job.reset();
  }
  job.started = true;
  job.never_finishes = st.done_after_ms < 0;
  job.ready_at = st.now() + std::chrono::milliseconds(std::max(0, st.done_after_ms));
  job.duration_seconds = 30.0;
  job.created_at = unix_now();
  job.completed_at = job.created_at + std::max(0, st.done_after_ms) / 1000;
  return job;
}

// POST /api/v1/transcribe/url
void transcribe_url(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto owner = bearer_account(s, req);
  if (!owner) return detail(res, 401, "invalid or missing bearer token");
  auto body = parse_body(req);
  if (!body || !body->is_object() || !(*body).contains("url") || !(*body)["url"].is_string())
    return detail(res, 422, "url: a text is required");
  std::string url = (*body)["url"].get<std::string>();
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  StoredJob job = job_of_link(st, *owner, url);
  st.jobs[job.id] = job;
  reply_json(res, 200, {{"job_id", job.id}, {"status", "queued"}});
}

// One look at a polled job, under the lock: answers its document (and is done) once the job
// has ended, the wait has run out or the stand-in stops; otherwise the milliseconds to sleep
// before the next look.
std::optional<int> poll_once(StandIn& s, MediaState& st, const std::string& id,
                             const std::string& owner, long wait_s,
                             std::chrono::steady_clock::time_point start, httplib::Response& res) {
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end() || it->second.owner != owner) {
    detail(res, 404, "job not found");
    return std::nullopt;
  }
  auto now = st.now();
  Phase p = phase_of(it->second, now);
  long long held = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  long long limit = std::min<long long>(wait_s * 1000LL, st.max_hold_ms);
  if (p == Phase::Done || p == Phase::Failed || held >= limit || s.stopping()) {
    it->second.polls += 1;
    reply_json(res, 200, job_document(st, it->second, p));
    return std::nullopt;
  }
  long long left = limit - held;
  if (p == Phase::Processing && !it->second.never_finishes) {
    auto to_ready =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->second.ready_at - now).count();
    left = std::min<long long>(left, to_ready + 1);
  }
  return static_cast<int>(std::clamp<long long>(left, 1, 50));
}

// GET /api/v1/jobs/{id}?wait=N: a long poll held until the job ends or the wait runs out.
void job_status(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto owner = bearer_account(s, req);
  if (!owner) return detail(res, 401, "invalid or missing bearer token");
  std::string id = req.matches[1];
  long wait_s = 0;
  if (req.has_param("wait")) {
    const std::string w = req.get_param_value("wait");
    if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos)
      return detail(res, 422, "wait: whole seconds expected");
    wait_s = std::stol(w);
  }
  MediaState& st = media_state(s);
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard<std::mutex> lk(st.m);
    start = st.now();
  }
  while (auto hold_ms = poll_once(s, st, id, *owner, wait_s, start, res)) s.sleep_ms(*hold_ms);
}

// The account's listed job `id` (GET /jobs) as a stored job, with its status.
std::optional<std::pair<StoredJob, std::string>> listed_job(StandIn& s, const std::string& id) {
  std::optional<std::pair<StoredJob, std::string>> listed;
  jobs(s).with(id, [&](StandinJob& j) {
    StoredJob sj;
    sj.id = j.id;
    sj.filename = j.doc.value("filename", std::string());
    sj.duration_seconds = j.doc.value("audio_duration_seconds", 0.0);
    listed.emplace(sj, j.status);
  });
  return listed;
}

// GET /api/v1/jobs/{id}/result?format=json
void job_result(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto owner = bearer_account(s, req);
  if (!owner) return detail(res, 401, "invalid or missing bearer token");
  std::string id = req.matches[1];
  std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
  if (format != "json") return detail(res, 422, "format: only json is offered");
  // The account's listed jobs (GET /jobs) have results too.
  if (auto listed = listed_job(s, id)) {
    if (listed->second != "done") return detail(res, 409, "job is not done");
    return reply_json(res, 200, canned_transcript(listed->first));
  }
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end() || it->second.owner != *owner) return detail(res, 404, "job not found");
  Phase p = phase_of(it->second, st.now());
  if (p != Phase::Done) return detail(res, 409, "job is not done");
  reply_json(res, 200, canned_transcript(it->second));
}

// The job as a row of the account's list: the states as the list names them, and for a
// finished job its length and transcript text.
nlohmann::json list_row(const StoredJob& j, Phase p) {
  static const char* names[] = {"uploading", "processing", "done", "failed"};
  nlohmann::json row = {{"job_id", j.id},
                        {"id", j.id},
                        {"filename", j.filename},
                        {"title", j.filename},
                        {"status", names[static_cast<int>(p)]},
                        {"source", j.source},
                        {"created_at", j.created_at},
                        {"model", "standin"},
                        {"options", nlohmann::json::object()}};
  if (!j.url.empty()) row["source_url"] = j.url;
  if (p == Phase::Done) {
    nlohmann::json doc = canned_transcript(j);
    row["audio_duration_seconds"] = doc["duration_seconds"];
    row["completed_at"] = j.completed_at;
    row["transcript_text"] = doc["transcript"]["text"];
  }
  if (p == Phase::Failed && j.error_member && j.failure && !j.failure->is_null())
    row["error"] = *j.failure;
  return row;
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post("/api/v1/transcribe/url", serve(s, transcribe_url));
  srv.Get(R"(/api/v1/jobs/([^/]+))", serve(s, job_status));
  srv.Get(R"(/api/v1/jobs/([^/]+)/result)", serve(s, job_result));
}

// POST /_control/media
void media_control(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body || !body->is_object()) return detail(res, 422, "a JSON object of knobs is expected");
  const auto& b = *body;
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto int_knob = [&](const char* key, int& slot) {
    if (b.contains(key) && b[key].is_number_integer()) slot = b[key].get<int>();
  };
  int_knob("done_after_ms", st.done_after_ms);
  int_knob("max_hold_ms", st.max_hold_ms);
  int_knob("put_piece_delay_ms", st.put_piece_delay_ms);
  int_knob("put_fail_status", st.put_fail_status);
  if (b.contains("put_fail_body") && b["put_fail_body"].is_string())
    st.put_fail_body = b["put_fail_body"].get<std::string>();
  if (b.contains("fail_next_job")) st.fail_next_job = b["fail_next_job"];
  if (b.contains("job_filename")) {
    if (b["job_filename"].is_null())
      st.job_filename.reset();
    else
      st.job_filename = b["job_filename"];
  }
  reply_json(res, 200, {{"ok", true}});
}

void install_control(StandIn& s) {
  s.server().Post("/_control/media", serve(s, media_control));
}

Registrar reg("jobs", &install);
Registrar control_reg("media-control", &install_control);

}  // namespace

std::vector<nlohmann::json> media_job_rows(StandIn& s, const std::string& owner) {
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  std::vector<const StoredJob*> mine;
  for (const auto& [id, j] : st.jobs)
    if (j.owner == owner) mine.push_back(&j);
  // Newest first; ids count up, so the later of two made in one second comes first.
  std::sort(mine.begin(), mine.end(), [](const StoredJob* a, const StoredJob* b) {
    if (a->created_at != b->created_at) return a->created_at > b->created_at;
    return a->id > b->id;
  });
  auto now = st.now();
  std::vector<nlohmann::json> rows;
  for (const StoredJob* j : mine) rows.push_back(list_row(*j, phase_of(*j, now)));
  return rows;
}

bool rename_media_job(StandIn& s, const std::string& owner, const std::string& id,
                      const std::string& filename) {
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end() || it->second.owner != owner) return false;
  it->second.filename = filename;
  return true;
}

bool remove_media_job(StandIn& s, const std::string& owner, const std::string& id) {
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end() || it->second.owner != owner) return false;
  st.jobs.erase(it);
  if (auto up = st.uploads.find(id); up != st.uploads.end()) {
    std::error_code ec;
    if (!up->second.stored.empty()) std::filesystem::remove(up->second.stored, ec);
    st.uploads.erase(up);
  }
  return true;
}

}  // namespace standin
