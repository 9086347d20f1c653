// A busy account for the Activity screen: the job list itself is GET /api/v1/jobs (limit,
// offset, status and total; routes_account.cpp). This file adds the jobs that make its
// tabs, pages and quiet re-reads worth looking at.
//
//   POST /_control/activity {"preset": "busy"}
//     adds 26 finished recordings (among them a link whose options arrive as JSON text, a
//     mostly silent one and one waiting for reprocessing), 3 processing (fetching,
//     transcribing at 42%, streaming), 2 queued, 1 uploading, 2 failed and 1 missing;
//     the jobs are added once, a second call changes nothing
//   POST /_control/activity {"finish": true}
//     every processing, queued and uploading job becomes done
//   POST /_control/activity {"seed": N}
//     adds N finished jobs (1 to 100000) for a large account: "Seeded job 00001.m4a" is
//     the newest, dated two days ago, and each next number an hour older; a later call
//     goes on numbering (and dating) from where the last one ended
//   Answers {"jobs": n} with the number of jobs in the store; 422 for anything else.
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "standin/jobs_store.h"
#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

struct ActivitySeed {
  std::mutex mu;
  bool busy = false;
  long seeded = 0;  // jobs added by "seed" so far
  long anchor = 0;  // the newest seeded job's time
};

long now_seconds() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

json job_row(const std::string& id, const std::string& filename, const std::string& status,
             double secs, long created) {
  json d = {{"job_id", id},         {"id", id},
            {"filename", filename}, {"title", filename},
            {"status", status},     {"created_at", created},
            {"model", "standin-1"}, {"options", json::object()}};
  if (secs > 0) d["audio_duration_seconds"] = secs;
  if (status == "done") d["completed_at"] = created + 90 + static_cast<long>(secs / 8);
  return d;
}

void add(StandIn& s, json doc) {
  StandinJob j;
  j.id = doc["job_id"].get<std::string>();
  j.status = doc["status"].get<std::string>();
  j.doc = std::move(doc);
  jobs(s).add(std::move(j));
}

void seed_busy(StandIn& s) {
  const long now = now_seconds();
  static const char* const names[] = {
      "Board sync — March.m4a", "Standup 2024-03-11.mp3",
      "Podcast ep 41 raw.wav",  "Lecture 7 — Optics.mp4",
      "Call with Jonas.m4a",    "Field notes.m4a",
      "Sermon — Easter.mp3",    "Interview — Priya.wav",
      "Sprint review.mp4",      "Dictation — chapter 3.m4a",
      "Customer call 118.mp3",  "Voice memo 22.m4a",
      "Workshop day 2.mp4",     "Hiring panel.m4a",
      "Design crit.mp4",        "1-1 with Sam.m4a",
      "Town hall Q&A.mp4",      "Reading group.mp3",
      "Ops retro.m4a",          "Research call 9.wav",
      "Voice memo 23.m4a",      "Demo recording.mp4",
      "Pitch practice.m4a",
  };
  long t = now - 40 * 86400;
  int n = 0;
  for (const char* name : names) {
    char id[32];
    std::snprintf(id, sizeof id, "job-act-%02d", n);
    add(s, job_row(id, name, "done", 240.0 + 173.0 * (n % 9), t));
    t += 37 * 3600;
    ++n;
  }
  json link = job_row("job-act-link", "5d41402a-bc4b2a76b9719d91.url", "done", 1312.0, t);
  link["options"] = R"({"url":"https://www.videos.example.invalid/watch?v=dQw4w9WgXcQ&t=42"})";
  add(s, link);
  json silent = job_row("job-act-silent", "Pocket recording.m4a", "done", 1800.0, t + 3600);
  silent["low_speech"] = true;
  silent["speech_seconds"] = 37.4;
  add(s, silent);
  json again = job_row("job-act-reprocess", "Noisy cafe interview.m4a", "done", 2210.0, t + 7200);
  again["reprocess_pending"] = true;
  add(s, again);
  json failed = job_row("job-act-failed-1", "Broken export.mov", "failed", 0, now - 5 * 3600);
  failed["error"] = "The file holds no audio track.";
  add(s, failed);
  add(s, job_row("job-act-failed-2", "Too quiet.wav", "failed", 0, now - 4 * 3600));
  json missing = job_row("job-act-missing", "Moved file.mp3", "missing", 0, now - 3 * 3600);
  add(s, missing);
  json fetching = job_row("job-act-fetch", "", "processing", 0, now - 2400);
  fetching["source_url"] = "https://media.example.invalid/shows/weekly/episode-52.mp3";
  fetching["stage"] = "fetching";
  fetching["stage_pct"] = 30.4;
  add(s, fetching);
  json transcribing =
      job_row("job-act-run", "All-hands April.mp4", "processing", 3600.0, now - 1800);
  transcribing["stage"] = "transcribing";
  transcribing["progress"] = 42;
  transcribing["stage_detail"] = "Transcribing part 3 of 7";
  add(s, transcribing);
  json streaming = job_row("job-act-stream", "Conference keynote.mp4", "processing", 0, now - 1200);
  streaming["stage"] = "transcribing";
  streaming["progress"] = 17;
  streaming["stream"] = {{"readable_seconds", 300}, {"total_seconds", 1800}};
  add(s, streaming);
  add(s, job_row("job-act-queued-1", "Queued memo.m4a", "queued", 0, now - 600));
  add(s, job_row("job-act-queued-2", "Queued lecture.mp4", "queued", 0, now - 300));
  add(s, job_row("job-act-upload", "Uploading video.mov", "uploading", 0, now - 60));
}

// Adds `n` finished jobs, numbered and dated on from the ones seeded before (under the
// seed's lock).
void seed_many(StandIn& s, ActivitySeed& seed, long n) {
  if (!seed.anchor) seed.anchor = now_seconds() - 2 * 86400;
  for (long i = 0; i < n; ++i) {
    const long k = ++seed.seeded;
    char id[32];
    std::snprintf(id, sizeof id, "job-seed-%05ld", k);
    char name[48];
    std::snprintf(name, sizeof name, "Seeded job %05ld.m4a", k);
    json row = job_row(id, name, "done", 60.0 + static_cast<double>((k * 37) % 3000),
                       seed.anchor - (k - 1) * 3600);
    row["transcript_text"] = std::string("Seeded transcript number ") + std::to_string(k) +
                             ", kept for a large account's list.";
    add(s, std::move(row));
  }
}

void finish_all(StandIn& s) {
  const long now = now_seconds();
  for (const json& d : jobs(s).list(std::numeric_limits<size_t>::max())) {
    const std::string status = d.value("status", "");
    if (status != "processing" && status != "queued" && status != "uploading") continue;
    jobs(s).with(d["job_id"].get<std::string>(), [&](StandinJob& j) {
      j.status = "done";
      j.doc["status"] = "done";
      j.doc["completed_at"] = now;
      j.doc.erase("progress");
      j.doc.erase("stage");
      j.doc.erase("stream");
      if (!j.doc.contains("audio_duration_seconds")) j.doc["audio_duration_seconds"] = 1500.0;
    });
  }
}

void install(StandIn& s) {
  s.server().Post("/_control/activity", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    if (!body || !body->is_object() || body->empty())
      return reply_json(r, 422,
                        {{"detail", "a JSON object with preset, finish or seed is expected"}});
    for (const auto& [key, value] : body->items()) {
      bool ok = (key == "preset" && value == "busy") || (key == "finish" && value == true) ||
                (key == "seed" && value.is_number_integer() && value.get<long>() >= 1 &&
                 value.get<long>() <= 100000);
      if (!ok) return reply_json(r, 422, {{"detail", "unknown control: " + key}});
    }
    if (body->contains("seed")) {
      auto& seed = s.state<ActivitySeed>("activity-seed");
      std::lock_guard<std::mutex> lk(seed.mu);
      seed_many(s, seed, (*body)["seed"].get<long>());
    }
    if (body->contains("preset")) {
      auto& seed = s.state<ActivitySeed>("activity-seed");
      std::lock_guard<std::mutex> lk(seed.mu);
      if (!seed.busy) {
        seed.busy = true;
        seed_busy(s);
      }
    }
    if (body->contains("finish")) finish_all(s);
    reply_json(r, 200, {{"jobs", jobs(s).list(std::numeric_limits<size_t>::max()).size()}});
  });
}

Registrar reg("activity", &install);

}  // namespace

}  // namespace standin
