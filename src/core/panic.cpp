#include "core/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tallow {

namespace {

struct HookSlot {
  std::mutex m;
  PanicHook hook;  // empty: the default hook
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot();  // lives past static destruction for late panics
  return *s;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    std::exception_ptr e = std::current_exception();
    PanicInfo info;
    if (e) {
      info = panic_info_from(e, "main", std::source_location::current());
    } else {
      auto here = std::source_location::current();
      info.file = short_source_path(here.file_name());
      info.line = here.line();
      info.message = "terminate called without an active exception";
      info.thread = "main";
    }
    info.fatal = true;
    run_panic_hook(info);
  }
  if (g_previous_terminate && g_previous_terminate != &on_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string PanicInfo::location() const {
  // A file of our own sources is named from the top of the checkout, so the folder the
  // program was built in (a developer's home) never travels with a crash report.
  std::string_view name = file;
#ifdef TALLOWMERE_SOURCE_ROOT
  constexpr std::string_view root = TALLOWMERE_SOURCE_ROOT "/";
  if (name.substr(0, root.size()) == root) name.remove_prefix(root.size());
#endif
  // A build through ccache names files relative to the build folder ("../src/...").
  while (name.substr(0, 3) == "../") name.remove_prefix(3);
  return std::string(name) + ":" + std::to_string(line);
}

void panic(const std::string& message, std::source_location where) {
  throw PanicError(message, where);
}

PanicHook take_panic_hook() {
  HookSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  PanicHook out = std::move(s.hook);
  s.hook = nullptr;
  if (!out) out = &default_panic_hook;
  return out;
}

void set_panic_hook(PanicHook hook) {
  HookSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  s.hook = std::move(hook);
}

void default_panic_hook(const PanicInfo& info) {
  const std::string message = info.message ? *info.message : std::string("unknown exception");
  if (info.fatal) {
    std::fprintf(stderr, "[panic] %s at %s\n", message.c_str(), info.location().c_str());
  } else {
    std::fprintf(stderr, "[%s] task failed: %s\n", info.thread.c_str(), message.c_str());
  }
  std::fflush(stderr);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    HookSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    hook = s.hook;
  }
  try {
    if (hook) {
      hook(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A failing hook must not turn one panic into another.
  }
}

PanicInfo panic_info_from(std::exception_ptr e, std::string thread, std::source_location fallback) {
  PanicInfo info;
  info.thread = std::move(thread);
  info.file = short_source_path(fallback.file_name());
  info.line = fallback.line();
  if (!e) return info;
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    info.file = short_source_path(p.where().file_name());
    info.line = p.where().line();
    info.message = p.what();
  } catch (const std::exception& x) {
    info.message = x.what();
  } catch (...) {
    // A payload that is not text.
  }
  return info;
}

std::string short_source_path(const char* file) {
  std::string f = file ? file : "";
  for (const char* root : {"/src/", "/tools/"}) {
    size_t at = f.rfind(root);
    if (at != std::string::npos) return f.substr(at + 1);
  }
  return f;
}

void install_uncaught_exception_hook() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(&on_terminate); });
}

}  // namespace tallow
