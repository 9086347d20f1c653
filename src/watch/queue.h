// The files a watcher run takes: each waits for its settle check, all of them on one
// timer that reads every waiting file's size every `kSettlePauseMs` (watch/pipeline.h), so
// no thread is held while a file settles and files that arrive together settle together.
// A settled file is sent on a small pool (`kWatchWorkers` at a time); the rest wait in
// memory in the order they settled. A file that changed while it was sent goes back to
// the timer for another settle check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tallow::watch {

// Files sent at the same time; the others wait in memory.
inline constexpr size_t kWatchWorkers = 4;

// Takes `path` of watcher run `run`: "[watch] taken", then its settle check (a longer
// quiet when its last run did not settle), then a worker sends it and ends the run.
void take_watched_file(const std::string& path, uint64_t run);

// What a worker of the pool runs per settled path: by default the pipeline's steps from
// the open on and the end of the run. Tests replace it (nullptr restores the default).
using FileRunner = std::function<void(const std::string& path, uint64_t run)>;
void set_file_runner(FileRunner runner);

// Settled files waiting for a worker of the pool (tests and diagnostics).
size_t pending_watched_files();

// Files waiting for their settle check to end (tests and diagnostics).
size_t settling_watched_files();

}  // namespace tallow::watch
