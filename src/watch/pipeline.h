// The watched-file pipeline: one media file that the folder watcher accepted is waited on
// until its size stops changing, uploaded, transcribed by the service, handed to the
// integrations, filed into the configured library folder and optionally deleted.
//
// Events (no page listens to them): "watch-progress" {"filename", "phase": "init"},
// {"filename", "job_id", "phase": "uploading"}, {..., "phase": "transcribing"} once,
// {..., "phase": "done", "report"}; "watch-error" {"error", "path"} when a run fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "integrations/payload.h"

namespace tallow::watch {

// Size readings of the settle check, the pause before each, and how many equal readings
// in a row settle a file.
inline constexpr int kSettleReadings = 60;
inline constexpr int kSettlePauseMs = 500;
inline constexpr const char* kNotSettled = "file did not settle within 30s";

// A file that changed while it was sent (rewritten in place, or another file put at its
// name) is not committed, so nothing is delivered from it, and is taken again from its open
// once it settles: at most this many runs in all, then the run fails with
// `kChangedWhileSent`.
inline constexpr int kWatchRunsPerFile = 3;
inline constexpr const char* kChangedWhileSent = "upload: the file changed while it was sent";

// Long polls of the wait, the wait asked of each, the pause after a failed one.
inline constexpr int kWatchMaxPolls = 120;
inline constexpr uint32_t kWatchPollWaitSecs = 30;
inline constexpr int kWatchFailedPollPauseMs = 3000;

// Waits until three successful readings in a row give the same non-zero size (a failed
// reading neither counts nor resets); answers that size, or `kNotSettled` after 60
// readings. `read_size` answers nullopt for a failed reading.
Result<uint64_t> settle_size(const std::function<std::optional<uint64_t>()>& read_size);

// A watched file, opened once without following a link at its path and checked to be a
// regular file. Others can write the watched folder, so after the open nothing is read
// through the path again: the settle check, the upload and the deletion all go through
// this descriptor (a link or another file put at the path later is never read).
class WatchedFile {
 public:
  // Opens `path` for reading; "open: not a regular file" for a link, a folder, a pipe or
  // a device, else "open: {cause}".
  static Result<WatchedFile> open(const std::string& path);

  WatchedFile(WatchedFile&& other) noexcept;
  WatchedFile& operator=(WatchedFile&& other) noexcept;
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  ~WatchedFile();

  int fd() const { return fd_; }
  // The file's size now; nullopt when it cannot be read or has been removed (or replaced
  // by another file under its name).
  std::optional<uint64_t> size() const;
  // True when `path` still names this very file (not a link, nor another file).
  bool still_at(const std::string& path) const;

  // What says the file's bytes are the same: the file (device, inode), its size and the
  // time of its last write. Nullopt when it cannot be read or has been removed.
  struct Identity {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> identity() const;

 private:
  explicit WatchedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The name the file is announced with: its last component when that is valid text, else
// "upload.bin".
std::string announced_filename(const std::string& path);

// The payload of a finished job: text and segments from the result document; duration and
// language from the job document first, then the result document; source "watch".
integrations::IntegrationPayload watched_payload(const std::string& job_id,
                                                 const std::string& filename, const Json& job,
                                                 const Json& result);

// The steps of one run, emitting "watch-progress"; answers the failure text. A file that
// changed while it was sent is run again from its open (see `kWatchRunsPerFile`).
Status process_watched_file(const std::string& path);

// The work per accepted path: runs the steps and emits "watch-error" on failure. A file
// that could not be opened, did not settle or kept changing while it was sent is forgotten
// by watcher run `run` (nothing of it was delivered), so its next change starts a fresh
// run. Writes one line to standard error when the file is taken, when it is done and when
// it failed: "[watch] taken \"{name}\"", "[watch] done \"{name}\"", "[watch] failed
// \"{name}\": \"{error}\"" (the file's name only, as a JSON text).
void watch_file_task(const std::string& path, uint64_t run);

}  // namespace tallow::watch
