// Start-up time: from starting `tallowmere` to the first command that its page sends to
// the native side (the page calls a command as soon as its script runs). Each run uses
// fresh data folders. Needs a display and a session bus with no other instance running:
//
//   tests/harness/session.sh build/bin/bench_startup [runs] [path/to/tallowmere]
//
// Prints each run, the median and its ratio to the one-second goal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string default_binary(const char* self) {
  fs::path p = fs::absolute(self).parent_path() / "tallowmere";
  return p.string();
}

// One launch; answers milliseconds to the first page command, or -1.
double one_run(const std::string& binary, int index) {
  std::string root = (fs::temp_directory_path() / ("tallowmere-bench-" + std::to_string(getpid()) +
                                                   "-" + std::to_string(index)))
                         .string();
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/data");
  fs::create_directories(root + "/config");
  fs::create_directories(root + "/cache");
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
      if (kv.rfind(drop, 0) == 0) kv.clear();
    if (!kv.empty()) env_text.push_back(kv);
  }
  env_text.push_back("HOME=" + root + "/home");
  env_text.push_back("XDG_DATA_HOME=" + root + "/data");
  env_text.push_back("XDG_CONFIG_HOME=" + root + "/config");
  env_text.push_back("XDG_CACHE_HOME=" + root + "/cache");
  env_text.push_back("TALLOWMERE_TRACE_STARTUP=1");
  if (!getenv("ASAN_OPTIONS")) env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return -1;
  }
  double ms = -1;
  std::string buf;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int left =
        30000 -
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.find("[shell] first page command") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  kill(pid, SIGTERM);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string binary = argc > 2 ? argv[2] : default_binary(argv[0]);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = one_run(binary, i);
    if (ms < 0) {
      std::fprintf(stderr, "run %d: no page command within 30 s\n", i + 1);
      return 1;
    }
    std::printf("run %d: %.0f ms\n", i + 1, ms);
    times.push_back(ms);
    usleep(300 * 1000);  // let the previous instance leave the session bus
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  std::printf("start to first page command: median %.0f ms over %d runs (%.2f of the 1 s goal)\n",
              median, runs, median / 1000.0);
  return 0;
}
