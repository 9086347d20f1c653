// The files a watcher run takes: each waits for its settle check, all of them on one
// timer that reads every waiting file's size every `kSettlePauseMs` (watch/pipeline.h), so
// no thread is held while a file settles and files that arrive together settle together.
// A settled file is sent on a small pool (`kWatchWorkers` at a time); the rest wait in
// memory in the order they settled. A file that changed while it was sent goes back to
// the timer for another settle check.
//
// A worker lets go of its file once the service has committed the job: the job joins the
// waits, which long-poll up to `kWatchWaits` jobs at a time, one poll per turn, in the
// order they came; a job that is still running goes to the back, so that every waiting
// job is polled in turn however many wait. A job's result is dispatched by the wait that
// found it done. A waiting job holds no descriptor of its file and no thread of its own:
// memory and descriptors stay bounded however many jobs wait. A sign-out ends every wait
// ("cancelled", as it ends a poll in flight); a restart of the watcher ends none (their
// ends no longer release a path of the new run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tallow::watch {

// Files sent at the same time; the others wait in memory.
inline constexpr size_t kWatchWorkers = 4;

// Committed jobs long-polled at the same time; the others wait in memory for their turn.
inline constexpr size_t kWatchWaits = 64;
// How long a wait's thread that found no job waiting stays for the next one.
inline constexpr int kWatchWaitLingerMs = 1000;

// Takes `path` of watcher run `run`: "[watch] taken", then its settle check (a longer
// quiet when its last run did not settle), then a worker sends it and ends the run.
void take_watched_file(const std::string& path, uint64_t run);

// What a worker of the pool runs per settled path: by default the pipeline's steps from
// the open on and the end of the run. Tests replace it (nullptr restores the default).
using FileRunner = std::function<void(const std::string& path, uint64_t run)>;
void set_file_runner(FileRunner runner);

// Settled files waiting for a worker of the pool (tests and diagnostics).
size_t pending_watched_files();

// Committed jobs waiting for their transcripts, polled now or waiting for their turn
// (tests and diagnostics).
size_t waiting_watched_jobs();

// Files waiting for their settle check to end (tests and diagnostics).
size_t settling_watched_files();

// Files taken whose run has not ended, and delivered files whose bytes are compared: being
// compared, settling, waiting for a worker or being sent, or waiting for their transcripts
// (tests and diagnostics).
size_t unfinished_watched_files();

}  // namespace tallow::watch
