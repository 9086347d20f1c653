// Benchmark: the streamed upload PUT of a large file to the stand-in on loopback, next to
// `curl -T` of the same file to the same storage URL.
//
//   bench_upload [--sizes-gib 1,2] [--runs 2] [--dir /tmp]
//
// For each size it makes a sparse file, announces it (POST /uploads/init) and PUTs it to
// the ticket's URL, alternately with our client (a child process running `upload_put`)
// and with curl, the one that reads the file first alternating from run to run; each
// run's wall time, the child's CPU time (user + system, from wait4: the whole client's
// work) and its peak resident memory are taken. The stand-in counts the bytes without
// storing them. Prints one line per run and a summary with the best run of each and the
// CPU seconds per GiB of both clients. Build without sanitizers for meaningful figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Child mode: one upload_put, exit status 0 on success.
int put_child(const std::string& url, const std::string& content_type, const std::string& path) {
  Json headers = Json::object();
  headers["content-type"] = content_type;
  auto r = cloud::upload_put(url, headers, path);
  if (!r.ok()) {
    std::fprintf(stderr, "upload_put failed: %s\n", cloud::api_error_message(r.error()).c_str());
    return 1;
  }
  return 0;
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // user + system seconds of the child
  long peak_kib = 0;
  bool ok = false;
};

Run run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  Run run;
  if (pid < 0) return run;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peak_kib = ru.ru_maxrss;
  run.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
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
  if (argc == 5 && std::string(argv[1]) == "--put-child") return put_child(argv[2], argv[3], argv[4]);

  std::vector<int> sizes = {1, 2};
  int runs = 2;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes-gib") sizes = parse_sizes(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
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
  struct Best {
    double ours = 1e30, curl = 1e30;
    double ours_cpu = 1e30, curl_cpu = 1e30;
    long ours_kib = 0, curl_kib = 0;
  };
  std::map<int, Best> best;
  int failures = 0;
  for (int gib : sizes) {
    const uint64_t size = static_cast<uint64_t>(gib) << 30;
    std::string path = dir + "/tallowmere-bench-" + std::to_string(getpid()) + "-" +
                       std::to_string(gib) + "g.wav";
    {
      int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      close(fd);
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
      auto put_ours = [&] { return run_child({self, "--put-child", url, "audio/wav", path}); };
      auto put_curl = [&] {
        return run_child({"curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                          "Content-Type: audio/wav", "-H", "Expect:", "-T", path, url});
      };
      // The file is sparse: its first reader fills the page cache (with zeros), which costs
      // CPU, so which client goes first alternates and the report says which it was.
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
          "  %d GiB run %d (%s first): ours %.0f MiB/s, CPU %.2f s/GiB, peak %.1f MiB%s | curl -T "
          "%.0f MiB/s, "
          "CPU %.2f s/GiB, peak %.1f MiB%s\n",
          gib, r + 1, r % 2 == 0 ? "ours" : "curl", mib / ours.seconds, ours.cpu / gib,
          ours.peak_kib / 1024.0, ours.ok ? "" : " (FAILED)", mib / curl.seconds, curl.cpu / gib,
          curl.peak_kib / 1024.0, curl.ok ? "" : " (FAILED)");
      if (!ours.ok || !curl.ok) ++failures;
      Best& b = best[gib];
      if (ours.ok && ours.seconds < b.ours) b.ours = ours.seconds;
      if (curl.ok && curl.seconds < b.curl) b.curl = curl.seconds;
      if (ours.ok) b.ours_cpu = std::min(b.ours_cpu, ours.cpu / gib);
      if (curl.ok) b.curl_cpu = std::min(b.curl_cpu, curl.cpu / gib);
      b.ours_kib = std::max(b.ours_kib, ours.peak_kib);
      b.curl_kib = std::max(b.curl_kib, curl.peak_kib);
    }
    std::filesystem::remove(path);
  }
  std::printf(
      "summary (best run; CPU is the client's user + system time per GiB, best run; peak RSS is "
      "the largest seen):\n");
  std::printf(
      "  size   ours MiB/s  curl MiB/s  ratio   ours CPU/GiB  curl CPU/GiB  CPU ratio  ours peak  "
      "curl peak\n");
  for (auto& [gib, b] : best) {
    double mib = static_cast<double>(uint64_t(gib) << 30) / (1 << 20);
    std::printf(
        "  %d GiB  %10.0f  %10.0f  %5.1f%%  %10.2f s  %10.2f s  %8.2fx  %6.1f MiB  %6.1f MiB\n",
        gib, mib / b.ours, mib / b.curl, 100.0 * b.curl / b.ours, b.ours_cpu, b.curl_cpu,
        b.ours_cpu / b.curl_cpu, b.ours_kib / 1024.0, b.curl_kib / 1024.0);
  }
  services().keys = nullptr;
  si.stop();
  return failures == 0 ? 0 : 1;
}
