// The stand-in's jobs as the account routes see them: the list, the notes and the job
// documents (overview, FAQ, insights). Starts with three canned jobs that every account
// can see; other routes may add jobs with `add`.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

struct StandinJob {
  std::string id;
  std::string status = "done";  // "done", "processing", "failed"
  nlohmann::json doc;           // the list row
  std::string notes;
  bool on_demand = false;  // documents are written only when asked for without nowait
  int overview_state = 0;  // 0 not started, 1 being written, 2 written
  int faq_state = 0;
};

class JobsState {
 public:
  void add(StandinJob job) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& j : jobs_)
      if (j.id == job.id) {
        j = std::move(job);
        return;
      }
    jobs_.insert(jobs_.begin(), std::move(job));
  }

  std::vector<nlohmann::json> list(size_t limit) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& j : jobs_) {
      if (out.size() >= limit) break;
      out.push_back(j.doc);
    }
    return out;
  }

  // Runs `fn` on the job documents (the list rows, in the store's order) under the lock.
  template <class F>
  auto read_docs(F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<const nlohmann::json*> docs;
    docs.reserve(jobs_.size());
    for (const auto& j : jobs_) docs.push_back(&j.doc);
    return fn(std::move(docs));
  }

  // Removes the job; false when there is no such job.
  bool remove(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const StandinJob& j) { return j.id == id; });
    if (it == jobs_.end()) return false;
    jobs_.erase(it);
    return true;
  }

  // Runs `fn` on the job under the lock; false when there is no such job.
  template <class F>
  bool with(const std::string& id, F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& j : jobs_)
      if (j.id == id) {
        fn(j);
        return true;
      }
    return false;
  }

  void seed_once() {
    std::lock_guard<std::mutex> lk(mu_);
    if (seeded_) return;
    seeded_ = true;
    auto row = [](const std::string& id, const std::string& name, const std::string& status,
                  double secs, long created) {
      nlohmann::json d = {
          {"job_id", id},
          {"id", id},
          {"filename", name},
          {"title", name},
          {"status", status},
          {"created_at", created},
          {"audio_duration_seconds", secs},
          {"model", "standin-1"},
          {"transcript_text",
           status == "done" ? "This is a canned transcript from the stand-in." : ""},
          {"options", nlohmann::json::object()}};
      if (status == "done") d["completed_at"] = created + 120;
      return d;
    };
    StandinJob a;
    a.id = "job-demo-1";
    a.doc = row(a.id, "Team meeting.m4a", "done", 1834.5, 1700000000);
    StandinJob b;
    b.id = "job-demo-2";
    b.on_demand = true;
    b.doc = row(b.id, "Interview.mp3", "done", 642.0, 1699900000);
    StandinJob c;
    c.id = "job-demo-3";
    c.status = "processing";
    c.doc = row(c.id, "Lecture.wav", "processing", 0, 1699800000);
    jobs_ = {a, b, c};
  }

 private:
  std::mutex mu_;
  bool seeded_ = false;
  std::vector<StandinJob> jobs_;
};

inline JobsState& jobs(StandIn& s) {
  auto& j = s.state<JobsState>("jobs");
  j.seed_once();
  return j;
}

}  // namespace standin
