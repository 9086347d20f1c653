// Our module inside the engine's web process (the process that runs the page), loaded by
// WebKit at that process's start; the only code of ours that runs there. It takes the long
// answers of the page's commands in memory (answers.cpp) and, here, keeps the allocator's
// free memory for a while.
//
// The engine's allocator hands memory that stayed free for 0.3 s back to the system. The
// tile buffers of a frame are freed and taken again from frame to frame, so after any pause
// longer than that the next frame faults every buffer page back in: about 8 MiB and 25 ms
// for a screen of new rows painted with the CPU, which a user feels on the first keystroke
// or click after reading the screen for a moment. Here the allocator keeps free memory for
// 30 s before handing it back (about 13 MiB while the Library shows 10,000 rows).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/unique_fd.h"
#include "platform/web_process/answers.h"
#include "platform/web_process/page_protection.h"

namespace {

// The allocator's own setting (its decommit delay, in nanoseconds) and its default in the
// engines we know. An engine whose setting is missing or holds another value is left alone.
constexpr const char* kDelaySymbol = "pas_scavenger_max_epoch_delta";
constexpr std::uint64_t kEngineDelayNs = 300'000'000;
// Covers the pauses of someone reading a screen before typing or clicking again.
constexpr std::uint64_t kKeepFreeMemoryNs = 30'000'000'000;

// The kernel's list of this process's mappings; empty when it cannot be read.
std::string read_own_maps() {
  std::string text;
  const tallow::UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  tallow::platform::install_answer_handover(extension);
  auto* delay = static_cast<std::uint64_t*>(dlsym(RTLD_DEFAULT, kDelaySymbol));
  if (!delay) return;
  // An engine may keep the setting in memory made read-only after its start (or in a
  // constant): writing there would end the process. Only a writable setting is touched.
  if (!tallow::platform::mapping_allows_write(
          read_own_maps(), reinterpret_cast<std::uintptr_t>(delay), sizeof *delay))
    return;
  if (__atomic_load_n(delay, __ATOMIC_RELAXED) != kEngineDelayNs) return;
  __atomic_store_n(delay, kKeepFreeMemoryNs, __ATOMIC_RELAXED);
}
