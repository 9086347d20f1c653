// The fatal-signal marker. Everything the handler touches is prepared when it is
// installed: the marker's path in a fixed buffer, the previous handlers, an alternate
// stack for the installing thread (so a stack overflow can still be reported). The
// handler itself only formats integers into a stack buffer and calls open, write, close,
// clock_gettime, sigaction and raise.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "telemetry/crash.h"
#include "telemetry/events.h"

namespace tallow::telemetry {

namespace {

// SIGTRAP: the web engine's assertions and its allocator's panics stop the process with a
// breakpoint instruction.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

char g_marker_path[4096];
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
std::atomic<int> g_entered{0};
std::atomic<bool> g_already_reported{false};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return nullptr;
  }
}

// Appends the decimal digits of `v` at `p`; answers the new end.
char* put_number(char* p, unsigned long long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

void write_marker(int sig) {
  char buf[128];
  char* p = buf;
  p = put_text(p, "tallowmere-crash 1\nsignal ");
  p = put_number(p, static_cast<unsigned long long>(sig));
  p = put_text(p, "\ntime ");
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  p = put_number(p, ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0ULL);
  p = put_text(p, "\npid ");
  p = put_number(p, static_cast<unsigned long long>(getpid()));
  *p++ = '\n';
  int fd = open(g_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const char* q = buf;
  size_t left = static_cast<size_t>(p - buf);
  while (left > 0) {
    ssize_t n = write(fd, q, left);
    if (n <= 0) break;
    q += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  // Only the first fatal signal writes; a second one (another thread, or a fault inside
  // this handler) goes straight to the previous handling.
  if (g_entered.fetch_add(1) == 0 && !g_already_reported.load() && g_marker_path[0] != '\0')
    write_marker(sig);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  errno = saved_errno;
  // A signal that was sent (abort, kill) is sent again to the previous handling; a fault
  // happens again when the faulting instruction runs once more on return. A breakpoint
  // trap does not: the kernel reports it after the instruction (a positive si_code, as for
  // a fault), and a return would run on past the engine's stop. It is raised again too.
  if (info == nullptr || info->si_code <= 0 || sig == SIGTRAP) raise(sig);
}

}  // namespace

void note_crash_reported() {
  g_already_reported.store(true);
}

void install_crash_marker(const std::filesystem::path& marker) {
  static std::mutex m;
  std::lock_guard<std::mutex> lk(m);
  const std::string& p = marker.native();
  if (p.empty() || p.size() >= sizeof g_marker_path || p.find('\0') != std::string::npos) return;
  static bool installed = false;
  // The path is written before the handlers go in; a later call only changes the path.
  std::memcpy(g_marker_path, p.c_str(), p.size() + 1);
  if (installed) return;
  installed = true;

  static char* alt_stack = new char[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = 64 * 1024;
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &sa, &g_previous[i]);
}

std::optional<SortedJson> crash_marker_event(std::string_view text) {
  if (text.rfind("tallowmere-crash 1\n", 0) != 0) return std::nullopt;
  long long sig = -1, when = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto number_after = [&](std::string_view key) -> long long {
      if (line.rfind(key, 0) != 0) return -1;
      std::string_view digits = line.substr(key.size());
      if (digits.empty() || digits.size() > 18) return -1;
      long long v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    if (long long v = number_after("signal "); v >= 0) sig = v;
    if (long long v = number_after("time "); v >= 0) when = v;
  }
  if (sig < 0) return std::nullopt;
  const char* known = signal_name(static_cast<int>(sig));
  std::string name = known ? known : "signal " + std::to_string(sig);
  std::string value = "Fatal signal " + name + " (" + std::to_string(sig) + ")";
  SortedJson mechanism = {
      {"type", "signalhandler"},
      {"handled", false},
      {"meta", {{"signal", {{"number", sig}, {"name", name}}}}},
  };
  SortedJson exception = {{"type", name}, {"value", value}, {"mechanism", mechanism}};
  SortedJson event = SortedJson::object();
  event["level"] = "fatal";
  event["message"] = {{"formatted", value + " in the previous run"}};
  event["exception"] = {{"values", SortedJson::array({exception})}};
  event["tags"] = {{"origin", "native"}, {"crash", "signal"}};
  if (when >= 0) event["timestamp"] = rfc3339_utc(static_cast<uint64_t>(when));
  return event;
}

}  // namespace tallow::telemetry
