#include "watch/pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/services.h"
#include "core/text_util.h"
#include "settings/settings_store.h"
#include "cloud/folders.h"
#include "cloud/tokens.h"
#include "cloud/transcription.h"
#include "cloud/uploads.h"
#include "integrations/dispatch.h"
#include "watch/watcher.h"

namespace tallow::watch {

using integrations::IntegrationPayload;

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  id.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return id;
}

}  // namespace

Result<std::optional<FileIdentity>> read_watched_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::optional<FileIdentity>();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::optional<FileIdentity>();
  if (!S_ISREG(st.st_mode)) return err("open: not a regular file");
  return std::optional<FileIdentity>(identity_of(st));
}

SettleCheck::Step SettleCheck::feed(const std::optional<FileIdentity>& reading) {
  ++readings_;
  ++since_change_;
  if (reading) {
    if (reading->size > 0 && previous_ && previous_->same_file_and_size(*reading)) {
      previous_ = reading;
      if (++repeats_ == (longer_quiet_ ? kLongerQuietRepeats : kSettleRepeats))
        return Step::Settled;
    } else {
      // Another size or another file: the quiet starts again.
      if (previous_ && !previous_->same_file_and_size(*reading)) {
        changed_ = true;
        since_change_ = 0;
      }
      repeats_ = 0;
      previous_ = reading;
    }
  }
  if (!longer_quiet_ && readings_ >= kSettleReadings) {
    // Changed without a second of quiet all along: still being written. It is waited for
    // with the longer quiet rather than reported now and taken again at its next change.
    if (!changed_) return Step::NotSettled;
    longer_quiet_ = true;
  }
  return longer_quiet_ && since_change_ >= kSettleReadings ? Step::NotSettled : Step::Waiting;
}

Result<WatchedFile> WatchedFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err("open: " + os_error_text(EINVAL));
  // Without blocking (a pipe put there cannot hold the run) and without following a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return err("open: not a regular file");
    return err("open: " + os_error_text(errno));
  }
  WatchedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err("open: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("open: not a regular file");
  return file;
}

WatchedFile::WatchedFile(WatchedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WatchedFile& WatchedFile::operator=(WatchedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WatchedFile::~WatchedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> WatchedFile::identity() const {
  struct stat st {};
  // A file no longer in any folder was removed (or replaced).
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  return identity_of(st);
}

bool WatchedFile::still_at(const std::string& path) const {
  struct stat mine {}, there {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return S_ISREG(there.st_mode) && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

Result<ContentHash> content_hash(int fd) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return err("read: libsodium failed to start");
  crypto_generichash_state state;
  ContentHash out{};
  crypto_generichash_init(&state, nullptr, 0, out.size());
  std::vector<unsigned char> piece(64 * 1024);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return err("read: " + os_error_text(errno));
    if (got == 0) break;
    crypto_generichash_update(&state, piece.data(), static_cast<size_t>(got));
    at += got;
  }
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

std::string announced_filename(const std::string& path) {
  std::string_view name = last_component(path);
  if (name.empty() || !is_valid_utf8(name)) return "upload.bin";
  return std::string(name);
}

IntegrationPayload watched_payload(const std::string& job_id, const std::string& filename,
                                   const Json& job, const Json& result) {
  using integrations::json_number;
  using integrations::json_text;
  using integrations::member;
  IntegrationPayload p;
  p.job_id = job_id;
  p.filename = filename;
  integrations::ResultText text = integrations::transcript_from_result(result);
  p.transcript_text = std::move(text.transcript_text);
  p.segments = std::move(text.segments);
  p.duration_seconds = json_number(member(job, "duration_seconds"));
  if (!p.duration_seconds) p.duration_seconds = json_number(member(result, "duration_seconds"));
  p.language = json_text(member(job, "language"));
  if (!p.language) p.language = json_text(member(result, "language"));
  p.source = "watch";
  return p;
}

namespace {

void progress(const char* phase, const std::string& filename, const std::string* job_id = nullptr,
              const Json* report = nullptr) {
  SortedJson p;
  p["phase"] = phase;
  p["filename"] = filename;
  if (job_id) p["job_id"] = *job_id;
  if (report) p["report"] = SortedJson(*report);
  emit_event("watch-progress", Json(p));
}

uint64_t sign_outs() {
  return cloud::lock_token_cache()->sign_out_generation;
}

// A step that ended the run: how, and the text the user is told.
struct Stop {
  RunEnd end = RunEnd::Kept;
  std::string text;
};
Stop kept(std::string text) {
  return {RunEnd::Kept, std::move(text)};
}

// Up to 120 long polls; answers the job document whose status is "done".
Result<Json> wait_for_job(const std::string& job_id) {
  // A sign-out ends the wait, as it ends the file command's: its polls are cancelled, and
  // any later one would only find nobody signed in.
  const uint64_t started = sign_outs();
  for (int poll = 0; poll < kWatchMaxPolls; ++poll) {
    cloud::ApiResult<Json> job = cloud::fetch_job(job_id, kWatchPollWaitSecs);
    if (!job) {
      if (job.error().kind == cloud::ApiError::Kind::Cancelled || sign_outs() != started)
        return err(rt::kCancelled);
      if (!pause_for(std::chrono::milliseconds(kWatchFailedPollPauseMs)))
        return err(rt::kCancelled);
      continue;
    }
    const Json& doc = job.value();
    const Json* status = integrations::member(doc, "status");
    if (!status || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "done") return std::move(job).value();
    if (s == "failed") {
      std::optional<std::string> reason =
          integrations::json_text(integrations::member(doc, "error"));
      return err("transcription failed: " + reason.value_or("unknown"));
    }
  }
  return err("timed out waiting for transcript");
}

// How a failed call before the commit ends the run: nobody signed in (or the session
// over) sent nothing that counts, nor did a call the sign-out cancelled, so the file waits
// for the next sign-in; anything else keeps the path taken. `sign_outs_before`: the
// sign-outs counted when the run began.
RunEnd before_commit(const cloud::ApiError& e, uint64_t sign_outs_before) {
  using Kind = cloud::ApiError::Kind;
  if (e.kind == Kind::Auth && e.auth.kind == cloud::AuthError::Kind::NotSignedIn)
    return RunEnd::NotSignedIn;
  if (e.kind == Kind::Unauthorized) return RunEnd::NotSignedIn;
  if (e.kind == Kind::Cancelled && sign_outs() != sign_outs_before) return RunEnd::NotSignedIn;
  return RunEnd::Kept;
}

// The steps after the settle check; `before`: the file as opened, checked to be the one
// that settled. Answers the hash of the bytes delivered, when they could be read.
Result<std::optional<ContentHash>, Stop> send_open_file(const std::string& path,
                                                        const WatchedFile& file,
                                                        const FileIdentity& before) {
  const uint64_t sign_outs_before = sign_outs();
  const std::string filename = announced_filename(path);
  const std::string content_type = content_type_for_watched(path);
  progress("init", filename);

  cloud::UploadInitRequest init;
  init.filename = filename;
  init.content_type = content_type;
  init.size_bytes = before.size;
  init.diarize = true;
  init.word_timestamps = false;
  cloud::ApiResult<Json> answer = cloud::upload_init(init);
  if (!answer)
    return Stop{before_commit(answer.error(), sign_outs_before),
                cloud::api_error_message(answer.error())};
  Result<cloud::UploadTicket> ticket = cloud::read_upload_ticket(answer.value());
  if (!ticket) return kept(ticket.error());
  const cloud::UploadTicket& t = ticket.value();

  progress("uploading", filename, &t.job_id);
  cloud::ApiResult<cloud::Done> put =
      cloud::upload_put_descriptor(t.upload_url, t.headers, file.fd());
  if (!put)
    return Stop{before_commit(put.error(), sign_outs_before),
                "upload PUT failed: " + cloud::api_error_message(put.error())};
  // What was sent, kept for the watcher once the file is delivered; read before the check
  // below, so that a change while it is read shows there too.
  Result<ContentHash> sent = content_hash(file.fd());
  // Rewritten while it was read, the upload holds a mix of old and new bytes (the time of
  // the last change moved, even when the time of the last write was put back); replaced,
  // it is not the file at the path any more. Either way the job is not committed.
  if (file.identity() != before || !file.still_at(path))
    return Stop{RunEnd::Changed, kChangedWhileSent};
  cloud::ApiResult<Json> commit = cloud::upload_commit(t.job_id, t.object_key, t.options);
  if (!commit) {
    // A commit the sign-out cancelled may have reached the service: it is not sent again.
    const cloud::ApiError& e = commit.error();
    const bool unsent = e.kind != cloud::ApiError::Kind::Cancelled &&
                        before_commit(e, sign_outs_before) == RunEnd::NotSignedIn;
    return Stop{unsent ? RunEnd::NotSignedIn : RunEnd::Kept, cloud::api_error_message(e)};
  }

  progress("transcribing", filename, &t.job_id);
  Result<Json> job = wait_for_job(t.job_id);
  if (!job) return kept(job.error());
  // A result the service has made rides out what the polls ride out (an outage of the
  // sign-in service, a passing 5xx): the job is done and is not reported failed.
  cloud::ApiResult<Json> result = cloud::fetch_done_result(t.job_id);
  if (!result) return kept(cloud::done_result_failure_text(result.error()));

  IntegrationPayload payload = watched_payload(t.job_id, filename, job.value(), result.value());
  const Json report = integrations::outcome_json(integrations::dispatch_integrations(payload));

  Result<Settings> settings = load_settings();
  if (!settings) return kept(settings.error());
  if (const auto& folder_id = settings->watch.library_folder_id) {
    SortedJson body;
    body["type"] = "transcript";
    body["job_id"] = t.job_id;
    body["title"] = filename;
    (void)cloud::add_folder_item(*folder_id, Json(body));
  }
  // Only the file that was sent: what is at the path now may be another one.
  if (settings->watch.delete_after && file.still_at(path)) (void)::unlink(path.c_str());

  progress("done", filename, &t.job_id, &report);
  if (!sent) return std::optional<ContentHash>();
  return std::optional<ContentHash>(*sent);
}

// The file as its name shows it in a log line: a JSON text (a name may hold a line break).
std::string shown(std::string_view text) {
  return to_compact(Json(quote_input(text)));
}

}  // namespace

RunEnded send_settled_file(const std::string& path, const FileIdentity& settled) {
  RunEnded out;
  out.sign_ins = sign_ins_heard();
  auto stop = [&](RunEnd end, std::string text) {
    out.status = err(std::move(text));
    out.end = end;
    return out;
  };
  Result<WatchedFile> file = WatchedFile::open(path);
  if (!file) return stop(RunEnd::Unsent, file.error());
  // The bytes as they settled, compared again once they are sent.
  const std::optional<FileIdentity> before = file->identity();
  if (!before || !before->same_file_and_size(settled))
    return stop(RunEnd::Changed, kChangedWhileSent);
  auto sent = send_open_file(path, file.value(), *before);
  if (!sent) return stop(sent.error().end, std::move(sent).error().text);
  out.end = RunEnd::Delivered;
  out.last = before;
  out.hash = *sent;
  return out;
}

void log_taken(const std::string& path) {
  std::fprintf(stderr, "[watch] taken %s\n", shown(last_component(path)).c_str());
}

void log_taken_again(const std::string& path) {
  std::fprintf(stderr, "[watch] %s changed while it was sent; taking it again\n",
               shown(last_component(path)).c_str());
}

void end_watched_run(const std::string& path, uint64_t run, const RunEnded& ended) {
  const std::string name = shown(last_component(path));
  if (ended.status) {
    std::fprintf(stderr, "[watch] done %s\n", name.c_str());
  } else if (ended.end == RunEnd::NotSignedIn) {
    // Not an outcome: the file is taken again once someone signs in.
    std::fprintf(stderr, "[watch] %s waits for a sign-in (%s)\n", name.c_str(),
                 shown(ended.status.error()).c_str());
  } else {
    std::fprintf(stderr, "[watch] failed %s: %s\n", name.c_str(),
                 shown(ended.status.error()).c_str());
    SortedJson payload;
    payload["path"] = lossy_utf8(path);
    payload["error"] = ended.status.error();
    emit_event("watch-error", Json(payload));
  }
  if (ended.end != RunEnd::Kept) release_watched_path(path, run, ended);
}

}  // namespace tallow::watch
