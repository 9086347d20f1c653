/*
 * Holds the per-thread half of the task runtime: each thread keeps one stop token, which
 * TokenScope swaps in and out, and cancelled and sleep_for read it to notice an abort. Task
 * threads are detached, so nothing here joins them.
 */
#include "core/runtime.h"

#include <cstdio>
#include <thread>

#include "core/panic.h"

namespace tallow::rt {

namespace {
thread_local std::stop_token t_token;
}

std::stop_token current_stop_token() {
  return t_token;
}

bool cancelled() {
  return t_token.stop_requested();
}

bool sleep_for(std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  // The predicate is always false, so spurious wakeups go back to waiting and only the timeout or
  // a stop request ends the sleep.
  cv.wait_for(lk, t_token, d, [] { return false; });
  return !t_token.stop_requested();
}

void report_task_failure(const std::string& tag, const std::string& what) {
  std::fprintf(stderr, "[%s] task failed: %s\n", tag.c_str(), what.c_str());
  std::fflush(stderr);
}

std::string task_panicked(const std::string& tag) {
  PanicInfo info = panic_info_from(std::current_exception(), tag, std::source_location::current());
  run_panic_hook(info);
  return info.message ? *info.message : std::string("unknown exception");
}

namespace detail {

TokenScope::TokenScope(std::stop_token token) : previous_(std::move(t_token)) {
  t_token = std::move(token);
}

TokenScope::~TokenScope() {
  t_token = std::move(previous_);
}

void start_thread(std::function<void()> body, bool /*blocking*/) {
  // One thread per task: no task waits for a free worker, however long others block.
  std::thread(std::move(body)).detach();
}

}  // namespace detail

}  // namespace tallow::rt
