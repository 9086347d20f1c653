/*
 * Drives the task runtime through its public calls: a task started with spawn is watched through
 * its JoinHandle, whose wait answers the task's result or an error such as "cancelled". Blocking
 * calls made inside a task (sleep_for, recv, a nested wait) have to end when that task is aborted,
 * and several tests rely on this to get rid of tasks that would otherwise block for good. The time
 * limits are wide bounds that tell a hang from a slow machine. The later tests check the order of
 * work posted to the page queue, then the worker limit and the linger of WorkQueue.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "support/eventually.h"
#include "support/fakes.h"

using namespace std::chrono_literals;
using tallow::rt::JoinHandle;

namespace {

auto ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

}  // namespace

TEST(Runtime, AbortWakesASleepingTaskAndTheAwaiterSeesCancelled) {
  std::atomic<bool> woke_early{false};
  auto h = tallow::rt::spawn([&] {
    // sleep_for answers true after the full time and false when cut short, so the flag rises only
    // on an early wake-up.
    bool full = tallow::rt::sleep_for(30s);
    woke_early = !full;
    return 1;
  });
  // Lets the task get into its sleep first, so that the abort meets a blocked task.
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  h.abort();
  auto r = h.wait();
  // A missed wake-up would wait out the whole 30 s sleep; a slow machine takes far less.
  EXPECT_LT(ms_since(t0), 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  // wait may answer before the task's body has left sleep_for, so the flag is polled for up to 100
  // times 5 ms, half a second.
  for (int i = 0; i < 100 && !woke_early; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(woke_early.load());
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, AResultDeliveredBeforeTheAbortIsKept) {
  auto h = tallow::rt::spawn([] { return std::string("done"); });
  while (!h.is_finished()) std::this_thread::sleep_for(1ms);
  h.abort();
  auto r = h.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
}

TEST(Runtime, ManyBlockedTasksDoNotHoldUpANewOne) {
  tallow::rt::Channel<int> never;
  std::vector<JoinHandle<tallow::rt::Unit>> blocked;
  // Nothing is ever sent, so these 200 tasks stay in recv until aborted. A pool with a fixed,
  // smaller number of threads would have none left for the task below.
  for (int i = 0; i < 200; ++i) blocked.push_back(tallow::rt::spawn([never] { never.recv(); }));
  auto t0 = std::chrono::steady_clock::now();
  auto quick = tallow::rt::spawn([] { return 42; });
  auto r = quick.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  // Starved, it would never run; a slow machine takes well under this.
  EXPECT_LT(ms_since(t0), 10000);
  for (auto& h : blocked) h.abort();
  for (auto& h : blocked) EXPECT_FALSE(h.wait().ok());
}

TEST(Runtime, AnExceptionEndsOnlyItsTask) {
  testing::internal::CaptureStderr();
  auto bad = tallow::rt::spawn([]() -> int { throw std::runtime_error("boom"); }, "watch");
  // Waiting before the captured text is taken matters: the failure line must be out by the time
  // the awaiter learns of the failure.
  auto r = bad.wait();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(err.find("[watch] task failed: boom"), std::string::npos);
  auto good = tallow::rt::spawn([] { return 7; });
  EXPECT_EQ(*good.wait(), 7);
}

TEST(Runtime, AwaitingEndsWhenTheAwaiterIsAborted) {
  tallow::rt::Channel<int> never;
  auto inner = tallow::rt::spawn([never] { return never.recv().value_or(-1); });
  auto outer = tallow::rt::spawn([inner] { return inner.wait().ok(); });
  std::this_thread::sleep_for(10ms);
  // The inner task is still blocked here, so the outer one can end only if the abort reaches its
  // nested wait.
  outer.abort();
  EXPECT_FALSE(outer.wait().ok());
  inner.abort();
}

TEST(Runtime, ChannelsDeliverInOrderAndEndOnClose) {
  tallow::rt::Channel<int> ch;
  auto consumer = tallow::rt::spawn([ch] {
    std::vector<int> got;
    while (auto v = ch.recv()) got.push_back(*v);
    return got;
  });
  for (int i = 0; i < 100; ++i) ch.send(i);
  // Closing right after the last send must not drop queued items: the consumer gets all 100 first,
  // and only then does recv answer empty and end its loop.
  ch.close();
  auto got = consumer.wait();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*got)[i], i);
  EXPECT_FALSE(ch.send(1));

  tallow::rt::Oneshot<std::string> once;
  EXPECT_TRUE(once.send("a"));
  EXPECT_FALSE(once.send("b"));
  EXPECT_EQ(once.recv().value(), "a");
}

namespace {

class RecordingSink : public tallow::EventSink {
 public:
  void deliver(const std::string& name, const tallow::Json&) override { seen.push_back(name); }
  std::vector<std::string> seen;
};

}  // namespace

TEST(Runtime, EventsAndAnswersFromOneTaskKeepTheirOrder) {
  tallow::testing::ManualPoster poster;
  RecordingSink sink;
  tallow::services().poster = &poster;
  tallow::services().events = &sink;
  auto task = tallow::rt::spawn([&] {
    for (int i = 0; i < 50; ++i) tallow::emit_event("progress-" + std::to_string(i), {});
    tallow::post_to_page_queue([&] { sink.seen.push_back("answer"); });
  });
  ASSERT_TRUE(task.wait().ok());
  poster.drain();
  // The services outlive this test while poster and sink are locals, so the pointers are cleared
  // before those go away.
  tallow::services().poster = nullptr;
  tallow::services().events = nullptr;
  ASSERT_EQ(sink.seen.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sink.seen[i], "progress-" + std::to_string(i));
  EXPECT_EQ(sink.seen.back(), "answer");
}

TEST(Runtime, AWorkQueueRunsEveryItemOnceOnAFewWorkers) {
  std::mutex m;
  int active = 0, peak = 0;
  std::vector<int> done;
  tallow::rt::WorkQueue<int> queue(
      3,
      [&](int item) {
        {
          std::lock_guard<std::mutex> lk(m);
          peak = std::max(peak, ++active);
        }
        // Yields outside the lock, so that other workers can enter and a breach of the limit of 3
        // would show in peak.
        std::this_thread::yield();
        std::lock_guard<std::mutex> lk(m);
        --active;
        done.push_back(item);
        // Ten items (7, 107, up to 907) throw after being recorded; unwinding frees the lock, and
        // each must still count as finished.
        if (item % 100 == 7) throw std::runtime_error("bad item");  // ends this item only
      },
      "test");
  for (int i = 0; i < 1000; ++i) queue.push(i);
  const auto t0 = std::chrono::steady_clock::now();
  while (queue.unfinished() > 0 && ms_since(t0) < 20000) std::this_thread::sleep_for(1ms);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(done.size(), 1000u);
  std::sort(done.begin(), done.end());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(done[static_cast<size_t>(i)], i);
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 1);
}

// Items pushed one after another, each once the one before has ended, run on the worker
// that ran the one before while it lingers (without the linger, each would start a worker
// of its own).
TEST(Runtime, AWorkQueueWithALingerRunsItemsThatComeOneAfterAnotherOnOneWorker) {
  // A number per thread that no later thread gets again (a thread id may be reused).
  static std::atomic<int> threads_seen{0};
  struct Serial {
    int n = ++threads_seen;
  };
  std::mutex m;
  std::vector<int> ran_on;
  tallow::rt::WorkQueue<int> queue(
      4,
      [&](int) {
        // Built once per thread on first use, so two items see the same number exactly when they
        // ran on the same thread.
        thread_local Serial serial;
        std::lock_guard<std::mutex> lk(m);
        ran_on.push_back(serial.n);
      },
      "test", 60000ms);
  for (size_t i = 1; i <= 3; ++i) {
    queue.push(static_cast<int>(i));
    // The handler records an item before the queue counts it as ended. Waiting for unfinished() to
    // reach 0 as well keeps the next push from finding the worker busy and starting a second.
    ASSERT_TRUE(tallow::testing::eventually([&] {
      std::lock_guard<std::mutex> lk(m);
      return ran_on.size() == i && queue.unfinished() == 0;
    }));
  }
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
}
