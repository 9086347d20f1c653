// The shared task runtime.
//
// Every task runs on a thread of its own, so a task that blocks (a 30-second long poll,
// a large upload) never holds up another one. A task is aborted through its handle:
// the abort wakes every wait of the task at once (sleeps, channel receives, awaiting
// another handle, and the network layer's transfers, which poll `cancelled()`), and
// whoever awaits the handle sees "cancelled" unless the task delivered its result first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace tallow::rt {

struct Unit {};

// The text an awaiter sees for an aborted task.
inline constexpr const char* kCancelled = "cancelled";

// Stop token of the task running on this thread (a never-stopping token elsewhere).
std::stop_token current_stop_token();
// True when the current task has been aborted.
bool cancelled();

// Sleeps, ending early when the current task is aborted. True when the full time passed.
bool sleep_for(std::chrono::milliseconds d);

// Writes "[tag] task failed: what" to standard error.
void report_task_failure(const std::string& tag, const std::string& what);

// Inside a catch block of a task: runs the panic hook (see core/panic.h) for the exception
// that escaped the task tagged `tag`, and answers the failure text its awaiter sees (the
// exception's message, or "unknown exception").
std::string task_panicked(const std::string& tag);

namespace detail {

// Installs `token` as this thread's current stop token for the scope's lifetime.
class TokenScope {
 public:
  explicit TokenScope(std::stop_token token);
  ~TokenScope();
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  std::stop_token previous_;
};

template <class T>
struct TaskState {
  std::mutex m;
  std::condition_variable_any cv;
  std::stop_source stop;
  std::optional<T> result;
  std::optional<std::string> failure;  // exception text
  bool finished = false;
  bool aborted_first = false;  // abort arrived before the result
};

void start_thread(std::function<void()> body, bool blocking);

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // Aborts the task. A result already delivered is kept.
  void abort() const {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lk(s_->m);
      if (!s_->finished) s_->aborted_first = true;
    }
    s_->stop.request_stop();
    s_->cv.notify_all();
  }

  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->finished || s_->aborted_first;
  }

  // Waits for the task. Ends with "cancelled" when this task was aborted, or when the
  // task that waits is aborted itself.
  Result<T> wait() const {
    if (!s_) return err(kCancelled);
    std::stop_token mine = current_stop_token();
    std::unique_lock<std::mutex> lk(s_->m);
    s_->cv.wait(lk, mine, [&] { return s_->finished || s_->aborted_first; });
    if (s_->aborted_first || (!s_->finished && mine.stop_requested())) return err(kCancelled);
    if (s_->failure) return err("task failed: " + *s_->failure);
    return *s_->result;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

namespace detail {

template <class F>
using task_result_t =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit, std::invoke_result_t<F>>;

template <class F>
auto spawn_impl(std::string tag, F&& f, bool blocking) {
  using T = task_result_t<F>;
  auto state = std::make_shared<TaskState<T>>();
  start_thread(
      [state, tag = std::move(tag), fn = std::forward<F>(f)]() mutable {
        TokenScope scope(state->stop.get_token());
        std::optional<T> value;
        std::optional<std::string> failure;
        try {
          if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            value.emplace();
          } else {
            value.emplace(fn());
          }
        } catch (...) {
          failure = task_panicked(tag);
        }
        {
          std::lock_guard<std::mutex> lk(state->m);
          if (!state->aborted_first) {
            state->result = std::move(value);
            state->failure = std::move(failure);
          }
          state->finished = true;
        }
        state->cv.notify_all();
      },
      blocking);
  return JoinHandle<T>(state);
}

}  // namespace detail

// Starts a task. `tag` names the part that owns it in failure lines.
template <class F>
auto spawn(F&& f, std::string tag = "runtime") {
  return detail::spawn_impl(std::move(tag), std::forward<F>(f), false);
}

// Starts blocking work (file pickers, large file writes) on the blocking pool.
template <class F>
auto spawn_blocking(F&& f, std::string tag = "runtime") {
  return detail::spawn_impl(std::move(tag), std::forward<F>(f), true);
}

// Unbounded multi-producer channel. Copies share the same queue.
template <class T>
class Channel {
 public:
  Channel() : s_(std::make_shared<State>()) {}

  // False once the channel is closed.
  bool send(T v) const {
    {
      std::lock_guard<std::mutex> lk(s_->m);
      if (s_->closed) return false;
      s_->q.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }

  void close() const {
    {
      std::lock_guard<std::mutex> lk(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  // Next value; nullopt when the channel is closed and empty, or the caller is aborted.
  std::optional<T> recv() const {
    std::stop_token tok = current_stop_token();
    std::unique_lock<std::mutex> lk(s_->m);
    s_->cv.wait(lk, tok, [&] { return !s_->q.empty() || s_->closed; });
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

  // Like recv, but gives up after `d`.
  std::optional<T> recv_for(std::chrono::milliseconds d) const {
    std::stop_token tok = current_stop_token();
    std::unique_lock<std::mutex> lk(s_->m);
    s_->cv.wait_for(lk, tok, d, [&] { return !s_->q.empty() || s_->closed; });
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::deque<T> q;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// Work items kept in memory and run in the order queued by at most `workers` tasks at a
// time, however many are queued: for work that arrives in bursts of thousands (a folder
// filling up) and must not take a thread each. A worker task starts when an item arrives
// and fewer are running, and ends when the queue is empty, so an idle queue holds no
// thread. With `linger`, a worker that found the queue empty waits that long for the next
// item before it ends: items that come one after another (each soon after the last ended)
// are run on the same thread instead of a new thread each. An exception that escapes `run`
// is reported and ends that item only.
template <class T>
class WorkQueue {
 public:
  WorkQueue(size_t workers, std::function<void(T)> run, std::string tag = "runtime",
            std::chrono::milliseconds linger = std::chrono::milliseconds(0))
      : s_(std::make_shared<State>()) {
    s_->limit = workers == 0 ? 1 : workers;
    s_->run = std::move(run);
    s_->tag = std::move(tag);
    s_->linger = linger;
  }

  void push(T item) const {
    bool start = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lk(s_->m);
      s_->q.push_back(std::move(item));
      if (s_->idle > 0) {
        // A lingering worker takes it (or another item, if a busy one took this first).
        --s_->idle;
        ++s_->woken;
        wake = true;
      } else if (s_->running < s_->limit) {
        ++s_->running;
        start = true;
      }
    }
    if (wake) s_->cv.notify_one();
    if (start) (void)spawn([s = s_] { work(s); }, s_->tag);
  }

  // Items queued and not yet taken by a worker.
  size_t pending() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->q.size();
  }
  // Items queued or being run.
  size_t unfinished() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->q.size() + s_->busy;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    size_t limit = 1;
    size_t running = 0;  // worker tasks started and not ended
    size_t busy = 0;     // items being run
    size_t idle = 0;     // workers lingering for an item, not yet woken
    size_t woken = 0;    // lingering workers woken by a push, not yet awake
    std::chrono::milliseconds linger{0};
    std::function<void(T)> run;
    std::string tag;
  };

  static void work(const std::shared_ptr<State>& s) {
    for (;;) {
      std::optional<T> item;
      {
        std::unique_lock<std::mutex> lk(s->m);
        while (s->q.empty()) {
          if (s->linger.count() <= 0) {
            --s->running;
            return;
          }
          ++s->idle;
          if (!s->cv.wait_for(lk, s->linger, [&] { return s->woken > 0; })) {
            // Nothing came: the worker ends.
            --s->idle;
            --s->running;
            return;
          }
          --s->woken;
        }
        item.emplace(std::move(s->q.front()));
        s->q.pop_front();
        ++s->busy;
      }
      try {
        s->run(std::move(*item));
      } catch (...) {
        report_task_failure(s->tag, task_panicked(s->tag));
      }
      std::lock_guard<std::mutex> lk(s->m);
      --s->busy;
    }
  }

  std::shared_ptr<State> s_;
};

// One value, sent once.
template <class T>
class Oneshot {
 public:
  Oneshot() : s_(std::make_shared<State>()) {}

  // False when a value was already sent.
  bool send(T v) const {
    {
      std::lock_guard<std::mutex> lk(s_->m);
      if (s_->v || s_->sent) return false;
      s_->v = std::move(v);
      s_->sent = true;
    }
    s_->cv.notify_all();
    return true;
  }

  // The value; nullopt when the caller is aborted.
  std::optional<T> recv() const {
    std::stop_token tok = current_stop_token();
    std::unique_lock<std::mutex> lk(s_->m);
    s_->cv.wait(lk, tok, [&] { return s_->v.has_value(); });
    if (!s_->v) return std::nullopt;
    std::optional<T> out = std::move(s_->v);
    s_->v.reset();
    return out;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<T> v;
    bool sent = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tallow::rt
