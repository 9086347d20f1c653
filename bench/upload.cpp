// Benchmark: the streamed upload PUT of a large file to the stand-in on loopback, next to
// `curl -T` of the same file to the same storage URL.
//
//   bench_upload [--sizes-gib 1,2] [--runs 2] [--dir /tmp]
//
// For each size it makes a sparse file, reads it once (so that the page cache holds it
// before any client is timed), announces it (POST /uploads/init) and PUTs it to the
// ticket's URL, alternately with our client (a child process running `upload_put`) and
// with curl, the one that goes first alternating from run to run. Each run's wall time,
// CPU time (user + system) and peak resident memory are taken:
//   - curl: the whole process, from wait4;
//   - ours: the upload's own CPU time, taken inside the child around `upload_put` (every
//     thread of the process) and written back through a pipe, and the whole child from
//     wait4 beside it. The difference is the start of this benchmark's own program (a
//     large binary with the stand-in linked in: loading and relocating it, its static
//     set-up) and its fork from the parent, which the application, where an upload runs
//     in a process that is already going, never pays per upload.
// The stand-in counts the bytes without storing them. Prints one line per run and a
// summary with the medians of the runs. Build without sanitizers for meaningful figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/tokens.h"
#include "cloud/uploads.h"
#include "config/deployment.h"
#include "core/services.h"
#include "standin/identity.h"
#include "standin/media_state.h"
#include "standin/standin.h"

namespace {

using namespace tallow;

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

double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Child mode: one upload_put; writes the CPU seconds the upload itself took (all threads)
// to standard output. Exit status 0 on success.
int put_child(const std::string& url, const std::string& content_type, const std::string& path) {
  Json headers = Json::object();
  headers["content-type"] = content_type;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto r = cloud::upload_put(url, headers, path);
  getrusage(RUSAGE_SELF, &after);
  if (!r.ok()) {
    std::fprintf(stderr, "upload_put failed: %s\n", cloud::api_error_message(r.error()).c_str());
    return 1;
  }
  std::printf("%.6f\n", cpu_seconds(after) - cpu_seconds(before));
  return 0;
}

struct Run {
  double seconds = 0;
  double cpu = 0;      // user + system seconds of the whole child
  double own_cpu = 0;  // what the child wrote on standard output (ours: the upload alone)
  long peak_kib = 0;
  bool ok = false;
};

// Runs `argv` with its standard output in a pipe (`keep_output`) or on /dev/null.
Run run_child(const std::vector<std::string>& argv, bool keep_output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  if (keep_output && pipe2(out, O_CLOEXEC) != 0) return Run{};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int to = keep_output ? out[1] : open("/dev/null", O_WRONLY);
    if (to >= 0) dup2(to, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  Run run;
  std::string text;
  if (keep_output) {
    close(out[1]);
    if (pid > 0) {
      char buf[256];
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
  }
  if (pid < 0) return run;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peak_kib = ru.ru_maxrss;
  run.cpu = cpu_seconds(ru);
  run.own_cpu = keep_output ? std::atof(text.c_str()) : run.cpu;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double median_of(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  size_t m = xs.size() / 2;
  return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

// Reads the file once, so that the page cache holds it before the first client is timed
// (the first reader of a sparse file fills the cache with zeroed pages: in a virtual
// machine several seconds of CPU per GiB, charged to whichever client went first).
bool warm_page_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
  }
  close(fd);
  return n == 0;
}

std::vector<int> parse_sizes(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--put-child")
    return put_child(argv[2], argv[3], argv[4]);

  std::vector<int> sizes = {1, 2};
  int runs = 2;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes-gib")
      sizes = parse_sizes(argv[i + 1]);
    else if (a == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  standin::StandIn si;
  if (si.start(0) < 0) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  {
    auto& st = standin::media_state(si);
    std::lock_guard<std::mutex> lk(st.m);
    st.discard_uploads = true;
  }
  Deployment d = default_deployment();
  d.site_origin = si.origin();
  set_deployment(d);
  MemoryKeys keys;
  services().keys = &keys;
  {
    auto& id = standin::identity(si);
    auto user = *id.find_user(si.options().demo_email);
    auto issued = id.issue_tokens(user);
    cloud::StoredTokens t{issued.id_token, issued.refresh_token, now_secs() + 3600, user.email,
                          user.uid};
    if (!cloud::save_tokens(t).ok()) return 1;
  }

  std::printf("upload benchmark: stand-in %s, %d run(s) per client and size\n", si.origin().c_str(),
              runs);
  // Per size, every run of each client.
  struct Runs {
    std::vector<double> ours_secs, curl_secs;          // wall time
    std::vector<double> ours_own, ours_cpu, curl_cpu;  // CPU seconds per GiB
    long ours_kib = 0, curl_kib = 0;
  };
  std::map<int, Runs> all;
  int failures = 0;
  for (int gib : sizes) {
    const uint64_t size = static_cast<uint64_t>(gib) << 30;
    std::string path =
        dir + "/tallowmere-bench-" + std::to_string(getpid()) + "-" + std::to_string(gib) + "g.wav";
    {
      int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      close(fd);
    }
    if (!warm_page_cache(path)) {
      std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      std::filesystem::remove(path);
      return 1;
    }
    cloud::UploadInitRequest req;
    req.filename = "bench.wav";
    req.content_type = "audio/wav";
    req.size_bytes = size;
    auto init = cloud::upload_init(req);
    if (!init.ok()) {
      std::fprintf(stderr, "init failed: %s\n", cloud::api_error_message(init.error()).c_str());
      std::filesystem::remove(path);
      return 1;
    }
    auto ticket = cloud::read_upload_ticket(init.value());
    if (!ticket.ok()) return 1;
    const std::string url = ticket->upload_url;

    for (int r = 0; r < runs; ++r) {
      auto put_ours = [&] {
        return run_child({self, "--put-child", url, "audio/wav", path}, true);
      };
      auto put_curl = [&] {
        return run_child({"curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                          "Content-Type: audio/wav", "-H", "Expect:", "-T", path, url},
                         false);
      };
      // Which client goes first alternates, so a change of load falls on both.
      Run ours, curl;
      if (r % 2 == 0) {
        ours = put_ours();
        curl = put_curl();
      } else {
        curl = put_curl();
        ours = put_ours();
      }
      double mib = static_cast<double>(size) / (1 << 20);
      std::printf(
          "  %d GiB run %d (%s first): ours %.0f MiB/s, CPU %.2f s/GiB (whole child %.2f), peak "
          "%.1f MiB%s | curl -T %.0f MiB/s, CPU %.2f s/GiB, peak %.1f MiB%s\n",
          gib, r + 1, r % 2 == 0 ? "ours" : "curl", mib / ours.seconds, ours.own_cpu / gib,
          ours.cpu / gib, ours.peak_kib / 1024.0, ours.ok ? "" : " (FAILED)", mib / curl.seconds,
          curl.cpu / gib, curl.peak_kib / 1024.0, curl.ok ? "" : " (FAILED)");
      if (!ours.ok || !curl.ok) ++failures;
      Runs& a = all[gib];
      if (ours.ok) {
        a.ours_secs.push_back(ours.seconds);
        a.ours_own.push_back(ours.own_cpu / gib);
        a.ours_cpu.push_back(ours.cpu / gib);
      }
      if (curl.ok) {
        a.curl_secs.push_back(curl.seconds);
        a.curl_cpu.push_back(curl.cpu / gib);
      }
      a.ours_kib = std::max(a.ours_kib, ours.peak_kib);
      a.curl_kib = std::max(a.curl_kib, curl.peak_kib);
    }
    std::filesystem::remove(path);
  }
  std::printf(
      "summary (medians of the runs; CPU is user + system time per GiB: ours the upload's own, "
      "in brackets the whole child; curl the whole process; peak RSS is the largest seen):\n");
  std::printf(
      "  size   ours MiB/s  curl MiB/s  speed   ours CPU/GiB         curl CPU/GiB  CPU ratio  "
      "ours peak  curl peak\n");
  for (auto& [gib, a] : all) {
    double mib = static_cast<double>(uint64_t(gib) << 30) / (1 << 20);
    double ours_s = median_of(a.ours_secs), curl_s = median_of(a.curl_secs);
    double own = median_of(a.ours_own), whole = median_of(a.ours_cpu),
           curl_cpu = median_of(a.curl_cpu);
    std::printf(
        "  %d GiB  %10.0f  %10.0f  %5.1f%%  %5.2f s (%5.2f s)  %10.2f s  %8.2fx  %6.1f MiB  "
        "%6.1f MiB\n",
        gib, mib / ours_s, mib / curl_s, 100.0 * curl_s / ours_s, own, whole, curl_cpu,
        own / curl_cpu, a.ours_kib / 1024.0, a.curl_kib / 1024.0);
  }
  services().keys = nullptr;
  si.stop();
  return failures == 0 ? 0 : 1;
}
