#include "watch/queue.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/services.h"
#include "watch/pipeline.h"
#include "watch/watcher.h"

namespace tallow::watch {

namespace {

// A file waiting for its settle check; `runs`: the runs of it so far, this one included.
struct Waiting {
  std::string path;
  uint64_t run = 0;
  SettleCheck check;
  int runs = 1;
};

// A file that settled, as the settle check last read it.
struct Settled {
  std::string path;
  uint64_t run = 0;
  FileIdentity settled;
  int runs = 1;
};

struct Runner {
  std::mutex m;
  FileRunner fn;
};

Runner& runner() {
  static Runner* r = new Runner();  // lives until exit, past static destruction
  return *r;
}

void wait_to_settle(Waiting w);

// The end of a run that sent nothing: `end`, with the failure text and the last reading.
RunEnded unsent(RunEnd end, std::string text, const std::optional<FileIdentity>& last) {
  RunEnded out;
  out.status = err(std::move(text));
  out.end = end;
  out.last = last;
  return out;
}

// A committed job of watcher run `run`, waiting for its transcript.
struct WaitingJob {
  uint64_t run = 0;
  CommittedJob job;
};

void wait_turn_of(WaitingJob w);

// A wait that ended lingers a moment for the next committed job: while files are sent one
// after another, their waits run on the threads of the waits before them instead of a new
// thread each (whose start and end cost more than a quick job's wait).
const rt::WorkQueue<WaitingJob>& waits() {
  static auto* q = new rt::WorkQueue<WaitingJob>(
      kWatchWaits, [](WaitingJob w) { wait_turn_of(std::move(w)); }, "watch",
      std::chrono::milliseconds(kWatchWaitLingerMs));
  return *q;
}

// Polls a waiting job until it ends, or until another job waits for its turn: a job
// still running then goes to the back of the waits.
void wait_turn_of(WaitingJob w) {
  for (;;) {
    std::optional<RunEnded> ended = wait_turn(w.job);
    if (ended) {
      end_watched_run(w.job.path, w.run, *ended);
      return;
    }
    if (waits().pending() > 0) {
      waits().push(std::move(w));
      return;
    }
  }
}

void send_settled(const Settled& f) {
  FileRunner fn;
  {
    std::lock_guard<std::mutex> lk(runner().m);
    fn = runner().fn;
  }
  if (fn) {
    fn(f.path, f.run);
    return;
  }
  Result<CommittedJob, RunEnded> sent =
      send_settled_file(f.path, f.settled, delivered_bytes(f.path, f.run));
  if (sent) {
    waits().push({f.run, std::move(sent).value()});
    return;
  }
  const RunEnded& ended = sent.error();
  if (ended.end == RunEnd::Changed && f.runs < kWatchRunsPerFile) {
    log_taken_again(f.path);
    wait_to_settle({f.path, f.run, SettleCheck(), f.runs + 1});
    return;
  }
  end_watched_run(f.path, f.run, ended);
}

const rt::WorkQueue<Settled>& pool() {
  static auto* q = new rt::WorkQueue<Settled>(
      kWatchWorkers, [](Settled f) { send_settled(f); }, "watch");
  return *q;
}

// The one timer: runs while files wait, and ends when none does.
struct Timer {
  std::mutex m;
  std::vector<Waiting> arrived;  // not read yet
  size_t waiting = 0;            // arrived, or read and not settled yet
  bool running = false;
};

Timer& timer() {
  static Timer* t = new Timer();
  return *t;
}

// Reads every waiting file once per pause; hands a settled file to the pool, ends the run
// of one that did not settle (or is not a regular file any more).
void settle_loop() {
  Timer& t = timer();
  std::vector<Waiting> waiting;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(t.m);
      for (Waiting& w : t.arrived) waiting.push_back(std::move(w));
      t.arrived.clear();
      t.waiting = waiting.size();
      if (waiting.empty() || rt::cancelled()) {
        t.running = false;
        return;
      }
    }
    pause_for(std::chrono::milliseconds(kSettlePauseMs));
    std::vector<Waiting> still;
    for (Waiting& w : waiting) {
      Result<std::optional<FileIdentity>> reading = read_watched_path(w.path);
      if (!reading) {
        end_watched_run(w.path, w.run, unsent(RunEnd::Unsent, reading.error(), w.check.last()));
        continue;
      }
      switch (w.check.feed(*reading)) {
        case SettleCheck::Step::Settled:
          pool().push({w.path, w.run, *w.check.last(), w.runs});
          break;
        case SettleCheck::Step::NotSettled:
          end_watched_run(w.path, w.run, unsent(RunEnd::NotSettled, kNotSettled, w.check.last()));
          break;
        case SettleCheck::Step::Waiting:
          still.push_back(std::move(w));
          break;
      }
    }
    waiting = std::move(still);
  }
}

void wait_to_settle(Waiting w) {
  Timer& t = timer();
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(t.m);
    t.arrived.push_back(std::move(w));
    ++t.waiting;
    start = !t.running;
    t.running = true;
  }
  if (start) (void)rt::spawn([] { settle_loop(); }, "watch");
}

}  // namespace

void take_watched_file(const std::string& path, uint64_t run) {
  log_taken(path);
  wait_to_settle({path, run, SettleCheck(wants_longer_quiet(path, run)), 1});
}

void set_file_runner(FileRunner fn) {
  std::lock_guard<std::mutex> lk(runner().m);
  runner().fn = std::move(fn);
}

size_t pending_watched_files() {
  return pool().pending();
}

size_t waiting_watched_jobs() {
  return waits().unfinished();
}

size_t settling_watched_files() {
  std::lock_guard<std::mutex> lk(timer().m);
  return timer().waiting;
}

size_t unfinished_watched_files() {
  // Counted from the first stage on: a file joins the next stage before it leaves its own,
  // so one that moves on between two counts is found in a later one.
  const size_t comparing = comparing_watched_files();
  const size_t settling = settling_watched_files();
  const size_t sending = pool().unfinished();
  return comparing + settling + sending + waits().unfinished();
}

}  // namespace tallow::watch
