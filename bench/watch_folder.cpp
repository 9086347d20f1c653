// Benchmark: many media files copied into the watched folder at once, each uploaded and
// transcribed by the in-process stand-in, next to the same files handed straight to the
// settle timer and the pool the watcher hands them to (no watcher) in the same process.
//
//   bench_watch_folder [--files 1000] [--kib 32] [--batches 2] [--job-ms 0]
//
// `--job-ms`: how long the stand-in takes to transcribe a job. 0 by default, so that the
// figure is the application's own; the stand-in's own default is 1500 (as a try-out of
// the program against it runs).
//
// Each watched batch copies the files into the folder from one thread as fast as it can
// (each in 4 KiB pieces); the batch ends when every file has had its "done" event. The
// main thread runs a GLib main loop that receives every event (as the window would) and a
// 10 ms timer whose lateness shows how responsive the loop stayed. Resident memory, open
// descriptors and threads are sampled every 50 ms. Prints the cores the process may run
// on and the load first and last; per batch: files per minute, files taken more than once
// (must be 0), the most polls the stand-in answered for one job and their mean, the loop's
// worst and 99th-percentile lateness, and the peaks of resident memory, descriptors and
// threads; then the median of the watched batches and its ratio to the direct batch.
// Build without sanitizers for meaningful figures.
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/tokens.h"
#include "config/deployment.h"
#include "core/services.h"
#include "platform/inotify_watcher.h"
#include "platform/main_thread.h"
#include "settings/settings_store.h"
#include "standin/identity.h"
#include "standin/media_state.h"
#include "standin/standin.h"
#include "watch/pipeline.h"
#include "watch/queue.h"
#include "watch/watcher.h"

namespace {

using namespace tallow;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

class MemoryKeys : public KeyStore {
 public:
  Result<std::optional<std::string>> get(const std::string& a) override {
    std::lock_guard<std::mutex> lk(m_);
    auto it = items_.find(a);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& a, const std::string& s) override {
    std::lock_guard<std::mutex> lk(m_);
    items_[a] = s;
    return {};
  }
  Result<bool> remove(const std::string& a) override {
    std::lock_guard<std::mutex> lk(m_);
    return items_.erase(a) > 0;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

// Counts the pipeline's events per file name, on the main thread.
class Events : public EventSink {
 public:
  void deliver(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lk(m);
    if (name == "watch-error") {
      ++errors;
      if (errors <= 3) std::fprintf(stderr, "  watch-error: %s\n", to_compact(payload).c_str());
    }
    if (name == "watch-progress" && payload.value("phase", "") == "done")
      ++done[payload.value("filename", "")];
  }
  size_t finished() {
    std::lock_guard<std::mutex> lk(m);
    return done.size();
  }
  size_t duplicates() {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    for (auto& [k, v] : done) n += v > 1 ? v - 1 : 0;
    return n;
  }
  void reset() {
    std::lock_guard<std::mutex> lk(m);
    done.clear();
    errors = 0;
  }
  std::mutex m;
  std::map<std::string, int> done;
  int errors = 0;
};

// The cores this process may run on, and the load average (1, 5 and 15 minutes).
std::string machine_line() {
  std::string allowed = "?";
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Cpus_allowed_list:", 18) == 0) {
        allowed = line + 18;
        allowed.erase(0, allowed.find_first_not_of(" \t"));
        allowed.erase(allowed.find_last_not_of(" \t\n") + 1);
      }
    std::fclose(f);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  char out[256];
  std::snprintf(out, sizeof out, "%d cores (%s) of %ld, load %.2f %.2f %.2f", cores,
                allowed.c_str(), sysconf(_SC_NPROCESSORS_CONF), load[0], load[1], load[2]);
  return out;
}

// Open descriptors of this process.
long open_descriptors() {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Threads of this process.
long thread_count() {
  long n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Threads:", 8) == 0) n = std::atol(line + 8);
    std::fclose(f);
  }
  return n;
}

long rss_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Batch {
  double seconds = 0;
  size_t finished = 0, duplicates = 0;
  int errors = 0;
  double worst_ms = 0, p99_ms = 0;
  long peak_kib = 0, peak_fds = 0, peak_threads = 0;
  int most_polls = 0;  // the most polls the stand-in answered for one job of the batch
  double mean_polls = 0;
};

// The main loop's timer: how late each 10 ms tick came, counted from the first tick of a
// batch on (before it, nothing says when a tick was due).
struct Ticks {
  std::mutex m;
  std::vector<double> late_ms;
  std::optional<Steady::time_point> expected;
  bool on = false;

  void start() {
    std::lock_guard<std::mutex> lk(m);
    late_ms.clear();
    expected.reset();
    on = true;
  }
};

gboolean on_tick(gpointer data) {
  auto* t = static_cast<Ticks*>(data);
  std::lock_guard<std::mutex> lk(t->m);
  auto now = Steady::now();
  if (t->on && t->expected)
    t->late_ms.push_back(std::chrono::duration<double, std::milli>(now - *t->expected).count());
  t->expected = now + std::chrono::milliseconds(10);
  return G_SOURCE_CONTINUE;
}

// Files per minute of a batch.
double per_minute(const Batch& b) {
  return b.seconds > 0 ? b.finished / b.seconds * 60.0 : 0;
}

// The median of the batches' files per minute (the mean of the middle two of an even
// count), as every other benchmark reports.
double median_per_minute(const std::vector<Batch>& batches) {
  std::vector<double> v;
  for (const Batch& b : batches) v.push_back(per_minute(b));
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void write_media(const fs::path& p, size_t kib, int seed) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::string piece(4096, static_cast<char>('a' + seed % 26));
  for (size_t i = 0; i < kib / 4; ++i) std::fwrite(piece.data(), 1, piece.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, kib = 32, batches = 2, job_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files")
      files = std::atoi(argv[i + 1]);
    else if (a == "--kib")
      kib = std::atoi(argv[i + 1]);
    else if (a == "--batches")
      batches = std::atoi(argv[i + 1]);
    else if (a == "--job-ms")
      job_ms = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/tallowmere-bench-watch-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  standin::StandIn si;
  if (si.start(0) < 0) return 1;
  {
    auto& st = standin::media_state(si);
    std::lock_guard<std::mutex> lk(st.m);
    st.discard_uploads = true;
    st.done_after_ms = job_ms;
  }
  Deployment d = default_deployment();
  d.site_origin = si.origin();
  set_deployment(d);

  platform::mark_main_thread();
  static platform::GlibPoster poster;
  static MemoryKeys keys;
  static Events events;
  services().keys = &keys;
  services().poster = &poster;
  services().events = &events;
  {
    auto& id = standin::identity(si);
    auto user = *id.find_user(si.options().demo_email);
    auto issued = id.issue_tokens(user);
    cloud::StoredTokens t{issued.id_token, issued.refresh_token, now_secs() + 3600, user.email,
                          user.uid};
    if (!cloud::save_tokens(t).ok()) return 1;
  }
  set_file_watcher_factory(platform::start_inotify_watcher);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Ticks ticks;
  g_timeout_add(10, on_tick, &ticks);

  std::vector<Batch> watched;
  Batch direct;
  int failures = 0;
  std::thread driver([&] {
    auto run_batch = [&](bool through_watcher, int number) {
      fs::path folder = root / ("batch-" + std::to_string(number));
      fs::create_directories(folder);
      if (through_watcher) {
        auto r = modify_settings([&](Settings& s) {
          s.watch.enabled = true;
          s.watch.folder = folder.string();
        });
        if (!r || !watch::restart_watcher()) ++failures;
      }
      events.reset();
      ticks.start();
      std::atomic<bool> sampling{true};
      long peak = rss_kib(), peak_fds = open_descriptors(), peak_threads = thread_count();
      std::thread sampler([&] {
        while (sampling) {
          peak = std::max(peak, rss_kib());
          peak_fds = std::max(peak_fds, open_descriptors());
          peak_threads = std::max(peak_threads, thread_count());
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      size_t jobs_before = 0;
      {
        auto& st = standin::media_state(si);
        std::lock_guard<std::mutex> lk(st.m);
        jobs_before = st.jobs.size();
      }
      auto t0 = Steady::now();
      for (int i = 0; i < files; ++i) {
        // Names differ between batches, so a late run of an earlier batch never counts here.
        fs::path p = folder / ("take-" + std::to_string(number) + "-" + std::to_string(i) + ".mp3");
        write_media(p, static_cast<size_t>(kib), i);
        if (!through_watcher) watch::take_watched_file(p.string(), 0);
      }
      auto deadline = t0 + std::chrono::minutes(10);
      while (events.finished() < static_cast<size_t>(files) && Steady::now() < deadline) {
        std::lock_guard<std::mutex> lk(events.m);
        if (events.errors > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Batch b;
      b.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      // Late duplicates would show up within moments.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      sampling = false;
      sampler.join();
      b.finished = events.finished();
      b.duplicates = events.duplicates();
      {
        std::lock_guard<std::mutex> lk(events.m);
        b.errors = events.errors;
      }
      b.peak_kib = peak;
      b.peak_fds = peak_fds;
      b.peak_threads = peak_threads;
      {
        // Job ids count up: the batch's jobs are those made since it began.
        auto& st = standin::media_state(si);
        std::lock_guard<std::mutex> lk(st.m);
        size_t n = 0, polls = 0;
        for (const auto& [id, job] : st.jobs) {
          if (n++ < jobs_before) continue;
          b.most_polls = std::max(b.most_polls, job.polls);
          polls += static_cast<size_t>(job.polls);
        }
        if (n > jobs_before) b.mean_polls = static_cast<double>(polls) / (n - jobs_before);
      }
      {
        std::lock_guard<std::mutex> lk(ticks.m);
        ticks.on = false;
        std::vector<double> v = ticks.late_ms;
        std::sort(v.begin(), v.end());
        if (!v.empty()) {
          b.worst_ms = v.back();
          b.p99_ms = v[std::min(v.size() - 1, v.size() * 99 / 100)];
        }
      }
      if (b.finished != static_cast<size_t>(files) || b.duplicates || b.errors) ++failures;
      return b;
    };

    std::printf(
        "watch-folder benchmark: %d files of %d KiB per batch, stand-in %s, a job done "
        "%d ms after its commit; %zu workers send, %zu jobs are polled at once\n",
        files, kib, si.origin().c_str(), job_ms, watch::kWatchWorkers, watch::kWatchWaits);
    std::printf("  machine: %s\n", machine_line().c_str());
    std::printf("  at start: resident memory %.1f MiB, %ld descriptors, %ld threads\n",
                rss_kib() / 1024.0, open_descriptors(), thread_count());
    auto print_batch = [&](const char* what, const Batch& b) {
      std::printf(
          "  %s: %zu/%d done in %.1f s = %.0f files/min, taken twice %zu, errors %d, polls per "
          "job at most %d (mean %.2f), main loop late worst %.1f ms p99 %.1f ms, peak RSS %.1f "
          "MiB, %ld descriptors, %ld threads\n",
          what, b.finished, files, b.seconds, per_minute(b), b.duplicates, b.errors, b.most_polls,
          b.mean_polls, b.worst_ms, b.p99_ms, b.peak_kib / 1024.0, b.peak_fds, b.peak_threads);
    };
    for (int n = 1; n <= batches; ++n) {
      Batch b = run_batch(true, n);
      watched.push_back(b);
      const std::string what = "watched batch " + std::to_string(n);
      print_batch(what.c_str(), b);
    }
    (void)modify_settings([](Settings& s) { s.watch.enabled = false; });
    (void)watch::restart_watcher();
    direct = run_batch(false, batches + 1);
    print_batch("direct batch (no watcher)", direct);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("  at the end: resident memory %.1f MiB, %ld descriptors, %ld threads\n",
                rss_kib() / 1024.0, open_descriptors(), thread_count());
    std::printf("  machine: %s\n", machine_line().c_str());
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  driver.join();

  if (!watched.empty() && direct.seconds > 0) {
    const double median = median_per_minute(watched);
    std::printf(
        "summary: watched %.0f files/min (median of %zu batches), direct %.0f files/min, ratio "
        "%.2f; peak RSS batch 1 %.1f MiB, batch %d %.1f MiB\n",
        median, watched.size(), per_minute(direct), median / per_minute(direct),
        watched.front().peak_kib / 1024.0, static_cast<int>(watched.size()),
        watched.back().peak_kib / 1024.0);
  }
  si.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures ? 1 : 0;
}
