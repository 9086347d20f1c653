// The watched-file pipeline: the steps of one media file that the folder watcher accepted,
// once its settle check (the timer of watch/queue.h) found its size stopped changing: opened,
// uploaded and committed (`send_settled_file`, on a worker of the upload pool), then
// waited for, one long poll per turn (`wait_turn`, on the waits of watch/queue.h, which
// hold no worker and no descriptor of the file), handed to the integrations, filed into
// the configured library folder and optionally deleted.
//
// Events (no page listens to them): "watch-progress" {"filename", "phase": "init"},
// {"filename", "job_id", "phase": "uploading"}, {..., "phase": "transcribing"} once,
// {..., "phase": "done", "report"}; "watch-error" {"error", "path"} when a run fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "integrations/payload.h"

namespace tallow::watch {

// The settle check: the size of what the path names is read every `kSettlePauseMs`; the
// file has settled when that many readings in a row after the first (`kSettleRepeats`:
// three equal readings, a second of quiet) find the same file at the same non-zero size.
// After `kSettleReadings` readings without settling the run fails with `kNotSettled`,
// unless the file changed meanwhile: one still being written is waited for (below).
inline constexpr int kSettleReadings = 60;
inline constexpr int kSettlePauseMs = 500;
inline constexpr int kSettleRepeats = 2;
inline constexpr const char* kNotSettled = "file did not settle within 30s";
// A file still being written asks for five seconds of quiet (eleven equal readings), and
// is waited for as long as it keeps changing; it fails with `kNotSettled` only after
// `kSettleReadings` readings without a change. That is the check of a file whose last run
// did not settle, and what a check becomes when the file changed during its first
// `kSettleReadings` readings without a second of quiet: a recording growing for minutes
// ends in one outcome, delivered whole.
inline constexpr int kLongerQuietRepeats = 10;

// A file that changed while it was sent (rewritten in place, or another file put at its
// name) is not committed, so nothing is delivered from it, and is taken again from its
// settle check: at most this many runs in all, then the run fails with `kChangedWhileSent`.
inline constexpr int kWatchRunsPerFile = 3;
inline constexpr const char* kChangedWhileSent = "upload: the file changed while it was sent";

// Long polls of the wait, the wait asked of each, the pause after a failed one (and after a
// result that was not ready yet, which counts as a poll).
inline constexpr int kWatchMaxPolls = 120;
inline constexpr uint32_t kWatchPollWaitSecs = 30;
inline constexpr int kWatchFailedPollPauseMs = 3000;

// What says a file's bytes are the same: the file (device, inode), its size, the time of
// its last write, which a copy tool or `touch -r` can put back, and the time of its last
// change, which every write moves and nobody can set back (a chmod moves it too).
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
  // The same file with the same bytes as far as its owner can tell: a change of metadata
  // alone (its mode, a second link) moves the change time but is no new content to send.
  // Where only the change time moved, the bytes may still be new (rewritten in place at
  // the same size with the time of the last write put back: `cp -p`, `rsync -t`, tar): the
  // watcher compares the content of a delivered file then (`ContentHash`).
  bool same_content(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_sec == o.mtime_sec &&
           mtime_nsec == o.mtime_nsec;
  }
  // The same file at the same size: what the settle check compares.
  bool same_file_and_size(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size;
  }
};

// One reading of the settle check: the regular file at `path` (not following a link), or
// nullopt when nothing can be read there (removed, not reachable); "open: not a regular
// file" for a link, a folder, a pipe or a device, which is never taken. Metadata only: the
// file is not opened.
Result<std::optional<FileIdentity>> read_watched_path(const std::string& path);

// The settle check of one file, fed one reading at a time (`kSettlePauseMs` apart). A
// failed reading neither counts nor resets; another file or another size starts the quiet
// again.
class SettleCheck {
 public:
  enum class Step { Waiting, Settled, NotSettled };
  explicit SettleCheck(bool longer_quiet = false) : longer_quiet_(longer_quiet) {}
  Step feed(const std::optional<FileIdentity>& reading);
  // The reading that settled the file (after `Settled`), or the last successful one.
  const std::optional<FileIdentity>& last() const { return previous_; }

 private:
  bool longer_quiet_;
  bool changed_ = false;  // another size or another file was read since the first reading
  std::optional<FileIdentity> previous_;
  int repeats_ = 0;
  int readings_ = 0;      // from the start
  int since_change_ = 0;  // since the last change (from the start when none)
};

// A watched file, opened once without following a link at its path and checked to be a
// regular file. Others can write the watched folder, so after the open nothing is read
// through the path again: the upload and the deletion go through this descriptor (a link
// or another file put at the path later is never read).
class WatchedFile {
 public:
  // Opens `path` for reading; "open: not a regular file" for a link, a folder, a pipe or
  // a device, else "open: {cause}".
  static Result<WatchedFile> open(const std::string& path);

  int fd() const { return fd_.get(); }
  // True when `path` still names this very file (not a link, nor another file).
  bool still_at(const std::string& path) const;
  // Nullopt when it cannot be read or has been removed.
  std::optional<FileIdentity> identity() const;

 private:
  explicit WatchedFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// The BLAKE2b-256 hash of a file's bytes, kept for a delivered file so that a file
// rewritten with the same bytes (touched, copied over with `cp -p`) is told from one
// with new bytes, whatever its times say.
using ContentHash = std::array<uint8_t, 32>;

// The bytes last delivered from a path: their size and hash.
struct DeliveredBytes {
  uint64_t size = 0;
  ContentHash hash{};
};

// The hash of what `fd` holds, read from its start in pieces ("read: {cause}").
Result<ContentHash> content_hash(int fd);

// The name the file is announced with: its last component as the user reads it (invalid
// UTF-8 replaced), "upload.bin" when there is none.
std::string announced_filename(const std::string& path);

// The payload of a finished job: text and segments from the result document; duration and
// language from the job document first, then the result document; source "watch".
integrations::IntegrationPayload watched_payload(const std::string& job_id,
                                                 const std::string& filename, const Json& job,
                                                 const Json& result);

// How a run of a watched file ended, answered by the step that ended it.
enum class RunEnd {
  Delivered,    // done: the file was delivered as it was when it was opened
  Unchanged,    // it holds the bytes last delivered from its path: nothing was sent
  NotSettled,   // `kNotSettled`: nothing was sent
  Changed,      // `kChangedWhileSent`: not the file that settled, or changed as it was sent
  Unsent,       // not a regular file, or could not be opened: nothing was sent
  NotSignedIn,  // nobody was signed in (or the sign-out cancelled it) before the commit:
                // nothing was committed, and the file is taken at the next sign-in
  Kept,         // any later failure: the path stays taken for the rest of the watcher run
};
struct RunEnded {
  Status status;  // success, or the failure text for the user
  RunEnd end = RunEnd::Kept;
  // The file as it was delivered (or found unchanged), or as the last settle reading
  // found it.
  std::optional<FileIdentity> last;
  // The bytes as they were delivered (after `Delivered` when they could be read, and after
  // `Unchanged`).
  std::optional<ContentHash> hash;
  // The sign-ins the watch had heard of when the run began (`sign_ins_heard`).
  uint64_t sign_ins = 0;
};

// A job the service committed for a watched file, and what the rest of its run needs.
// Holds no descriptor: the file is known by its identity as it was sent.
struct CommittedJob {
  std::string path;
  std::string filename;  // as announced
  std::string job_id;
  FileIdentity sent;                // the file as it was opened and sent
  std::optional<ContentHash> hash;  // the bytes sent, when they could be read
  uint64_t sign_ins = 0;            // `sign_ins_heard` when the run began
  uint64_t sign_outs = 0;           // the sign-outs counted when the run began, then
                                    // when the job was committed (its wait began)
  int polls = 0;                    // polls of the wait so far
};

// The steps of a settled file up to the commit, emitting "watch-progress" from "init" to
// "transcribing": opened (it must still be the file at the size that settled), announced,
// sent, committed. Answers the committed job, or how the run ended. `delivered`: the bytes
// last delivered from the path; a file of their size is read first, and one that holds
// them is not sent again (`RunEnd::Unchanged`).
Result<CommittedJob, RunEnded> send_settled_file(const std::string& path,
                                                 const FileIdentity& settled,
                                                 const std::optional<DeliveredBytes>& delivered);

// One turn of a committed job's wait: one long poll, and once the job is done its result,
// the dispatch to the integrations, the filing, the deletion when asked (only of the file
// as it was sent, unchanged since) and "watch-progress" "done". Answers nullopt while the
// job runs (the poll counted; after a failed poll, or a result not ready yet, a pause
// first), else how the run ended: "transcription failed: {}", "timed out waiting for
// transcript" after `kWatchMaxPolls` polls, "cancelled" (a sign-out since the run began,
// whether a poll was running or the job waited for its turn, or a cancelled poll), the
// result fetch's failure (`cloud::done_result_failure_text`), the settings' error.
std::optional<RunEnded> wait_turn(CommittedJob& job);

// The log line of a file taken: "[watch] taken \"{name}\"" (the file's name only, as a
// JSON text).
void log_taken(const std::string& path);

// The log line of a file that changed while it was sent and is settled and sent again.
void log_taken_again(const std::string& path);

// Ends the run of `path` of watcher run `run`: "[watch] done \"{name}\"", "[watch]
// \"{name}\" is unchanged since it was delivered", "[watch] \"{name}\" waits for a sign-in"
// (no event: the file is taken again), or "[watch] failed \"{name}\": \"{error}\"" and
// "watch-error" {"error", "path"}; then tells the watcher how it ended
// (`release_watched_path`), unless the path stays taken.
void end_watched_run(const std::string& path, uint64_t run, const RunEnded& ended);

}  // namespace tallow::watch
