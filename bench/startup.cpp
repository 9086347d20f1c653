// Start-up time: from starting `tallowmere` to the first command that its page sends to
// the native side (the page calls a command as soon as its script runs). Each run uses
// fresh data folders. Needs a display and a session bus with no other instance running:
//
//   tests/harness/session.sh build/bin/bench_startup [runs] [path/to/tallowmere]
//   [path/to/bench_bare_webview] [--trace]
//
// --trace prints each line the programs write to standard error with the time it arrived
// (the application traces its start-up steps when TALLOWMERE_TRACE_STARTUP is set, as here).
//
// The reference, in the same command: `bench_bare_webview`, a bare GTK window whose
// WebKitGTK view loads the same page through the same kind of custom scheme (the floor of
// this stack). The two are started in turn, the one that goes first alternating. Prints
// each run, both medians, their ratio (goal at most 1.05) and the ratio of the application
// to the one-second goal.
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

std::string default_binary(const char* self, const char* name) {
  fs::path p = fs::absolute(self).parent_path() / name;
  return p.string();
}

double median_of(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Set by --trace: every line the program writes to standard error is printed with the
// milliseconds from its start at which it arrived.
bool g_trace = false;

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
  if (g_trace) std::printf("  %s\n", binary.c_str());
  double ms = -1;
  std::string buf;
  size_t printed = 0;  // --trace: the lines before this offset are printed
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
    if (g_trace) {
      const double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      for (size_t nl; (nl = buf.find('\n', printed)) != std::string::npos; printed = nl + 1)
        std::printf("    %7.1f ms  %s\n", at, buf.substr(printed, nl - printed).c_str());
    }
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
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--trace")
      g_trace = true;
    else
      args.emplace_back(argv[i]);
  }
  int runs = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 7;
  std::string binary = args.size() > 1 ? args[1] : default_binary(argv[0], "tallowmere");
  std::string bare = args.size() > 2 ? args[2] : default_binary(argv[0], "bench_bare_webview");
  std::vector<double> app_times, bare_times;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      bool app_turn = (k == 0) == (i % 2 == 0);
      double ms = one_run(app_turn ? binary : bare, i);
      if (ms < 0) {
        std::fprintf(stderr, "run %d: no page command within 30 s from %s\n", i + 1,
                     app_turn ? "the application" : "the bare view");
        return 1;
      }
      (app_turn ? app_times : bare_times).push_back(ms);
      usleep(300 * 1000);  // let the previous instance leave the session bus
    }
    std::printf("run %d: application %.0f ms, bare view %.0f ms\n", i + 1, app_times.back(),
                bare_times.back());
  }
  double app = median_of(app_times), floor = median_of(bare_times);
  std::printf(
      "start to first page command: application median %.0f ms, bare view %.0f ms over %d runs\n",
      app, floor, runs);
  std::printf("application / bare view: %.2fx (goal at most 1.05x); %.2f of the 1 s goal\n",
              app / floor, app / 1000.0);
  return 0;
}
