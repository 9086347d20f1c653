// tallowmere-standin: the local stand-in for every remote peer of the application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin/standin.h"

namespace {
// Written by the signal handler and read by main's wait loop. volatile sig_atomic_t is the type
// the language lets a handler write; a plain int could be read once and never again.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: tallowmere-standin [--port N] [--demo-email E] [--demo-password P] "
               "[--verbose]\n");
}
}  // namespace

int main(int argc, char** argv) {
  int port = 47615;
  standin::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the outer loop does not take it for an option. A missing value
    // ends the process with status 2.
    auto next = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      std::string v = next("--port");
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // strtol gives 0 for an empty text with end at its terminator, so empty() has to be asked
      // separately. "80x" leaves end at x and is refused.
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) {
        std::fprintf(stderr, "--port needs a number from 0 to 65535\n");
        return 2;
      }
      port = static_cast<int>(n);
    } else if (a == "--demo-email") {
      opts.demo_email = next("--demo-email");
    } else if (a == "--demo-password") {
      opts.demo_password = next("--demo-password");
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // Handlers first: whoever reads the banner may stop us right after it.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  standin::StandIn s(opts);
  int bound = s.start(port);
  if (bound < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", bound);
  for (const auto& [k, v] : s.environment()) std::printf("%s=%s\n", k.c_str(), v.c_str());
  std::printf("\n");
  std::printf("demo account: %s / %s\n", opts.demo_email.c_str(), opts.demo_password.c_str());
  // Into a pipe stdout is block-buffered, and the loop below may run for long: without the flush a
  // waiting reader would not get the port.
  std::fflush(stdout);
  while (!g_stop) s.sleep_ms(200);
  // Reached once a sleep ends with g_stop set. The handler only sets the flag, because stopping a
  // server is not async-signal-safe.
  s.stop();
  return 0;
}
