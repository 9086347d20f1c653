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

#include "cloud/folders.h"
#include "cloud/tokens.h"
#include "cloud/transcription.h"
#include "cloud/uploads.h"
#include "core/atomic_file.h"
#include "core/services.h"
#include "core/text_util.h"
#include "integrations/dispatch.h"
#include "settings/settings_store.h"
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

std::optional<FileIdentity> WatchedFile::identity() const {
  struct stat st {};
  // A file no longer in any folder was removed (or replaced).
  if (::fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  return identity_of(st);
}

bool WatchedFile::still_at(const std::string& path) const {
  struct stat mine {
  }, there{};
  if (::fstat(fd(), &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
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
  if (name.empty()) return "upload.bin";
  return lossy_utf8(name);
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

// How a failed call before the commit ends the run: nobody signed in (or the session
// over) sent nothing that counts, nor did a call the sign-out cancelled, so the file waits
// for the next sign-in; anything else keeps the path taken. `sign_outs_before`: the
// sign-outs counted when the run began (a sign-out is counted before it cancels).
RunEnd before_commit(const cloud::ApiError& e, uint64_t sign_outs_before) {
  using Kind = cloud::ApiError::Kind;
  if (e.kind == Kind::Auth && e.auth.kind == cloud::AuthError::Kind::NotSignedIn)
    return RunEnd::NotSignedIn;
  if (e.kind == Kind::Unauthorized) return RunEnd::NotSignedIn;
  if (e.kind == Kind::Cancelled && sign_outs() != sign_outs_before) return RunEnd::NotSignedIn;
  return RunEnd::Kept;
}

// True when the open file holds the bytes last delivered from its path; `hash` gets them.
bool holds_delivered_bytes(const WatchedFile& file, const FileIdentity& before,
                           const std::optional<DeliveredBytes>& delivered,
                           std::optional<ContentHash>& hash) {
  if (!delivered || delivered->size != before.size) return false;
  Result<ContentHash> now = content_hash(file.fd());
  // Read while it was rewritten, the bytes prove nothing: it is sent as any change is.
  if (!now || file.identity() != before || *now != delivered->hash) return false;
  hash = *now;
  return true;
}

// The steps after the settle check up to the commit; `job` holds the file as opened
// (`sent`), checked to be the one that settled, and gets the job and the bytes sent.
Result<Done, Stop> send_open_file(const WatchedFile& file, CommittedJob& job) {
  const std::string content_type = content_type_for_watched(job.path);
  progress("init", job.filename);

  cloud::UploadInitRequest init;
  init.filename = job.filename;
  init.content_type = content_type;
  init.size_bytes = job.sent.size;
  init.diarize = true;
  init.word_timestamps = false;
  cloud::ApiResult<Json> answer = cloud::upload_init(init);
  if (!answer)
    return Stop{before_commit(answer.error(), job.sign_outs),
                cloud::api_error_message(answer.error())};
  Result<cloud::UploadTicket> ticket = cloud::read_upload_ticket(answer.value());
  if (!ticket) return kept(ticket.error());
  const cloud::UploadTicket& t = ticket.value();
  job.job_id = t.job_id;

  progress("uploading", job.filename, &t.job_id);
  cloud::ApiResult<cloud::Done> put =
      cloud::upload_put_descriptor(t.upload_url, t.headers, file.fd());
  if (!put)
    return Stop{before_commit(put.error(), job.sign_outs),
                "upload PUT failed: " + cloud::api_error_message(put.error())};
  // What was sent, kept for the watcher once the file is delivered; read before the check
  // below, so that a change while it is read shows there too.
  if (Result<ContentHash> sent = content_hash(file.fd())) job.hash = *sent;
  // Rewritten while it was read, the upload holds a mix of old and new bytes (the time of
  // the last change moved, even when the time of the last write was put back); replaced,
  // it is not the file at the path any more. Either way the job is not committed.
  if (file.identity() != job.sent || !file.still_at(job.path))
    return Stop{RunEnd::Changed, kChangedWhileSent};
  cloud::ApiResult<Json> commit = cloud::upload_commit(t.job_id, t.object_key, t.options);
  if (!commit) {
    // A commit the sign-out cancelled may have reached the service: it is not sent again.
    const cloud::ApiError& e = commit.error();
    const bool unsent = e.kind != cloud::ApiError::Kind::Cancelled &&
                        before_commit(e, job.sign_outs) == RunEnd::NotSignedIn;
    return Stop{unsent ? RunEnd::NotSignedIn : RunEnd::Kept, cloud::api_error_message(e)};
  }
  // The wait ends at the first sign-out from here on.
  job.sign_outs = sign_outs();
  progress("transcribing", job.filename, &t.job_id);
  return Done{};
}

// The end of a run that failed after the commit: the path stays taken.
RunEnded kept_after_commit(const CommittedJob& job, std::string text) {
  RunEnded out;
  out.status = err(std::move(text));
  out.end = RunEnd::Kept;
  out.sign_ins = job.sign_ins;
  return out;
}

// The job is done and its result is here: the integrations, the settings read again, the
// filing, the deletion when asked, the "done" event.
RunEnded deliver(const CommittedJob& job, const Json& job_doc, const Json& result) {
  IntegrationPayload payload = watched_payload(job.job_id, job.filename, job_doc, result);
  const Json report = integrations::outcome_json(integrations::dispatch_integrations(payload));

  Result<Settings> settings = load_settings();
  if (!settings) return kept_after_commit(job, settings.error());
  if (const auto& folder_id = settings->watch.library_folder_id) {
    SortedJson body;
    body["type"] = "transcript";
    body["job_id"] = job.job_id;
    body["title"] = job.filename;
    (void)cloud::add_folder_item(*folder_id, Json(body));
  }
  // Only the file that was sent, unchanged since: what is at the path now may be another
  // one, or the same file written on after it was sent.
  if (settings->watch.delete_after) {
    Result<std::optional<FileIdentity>> now = read_watched_path(job.path);
    if (now && *now && **now == job.sent) (void)::unlink(job.path.c_str());
  }

  progress("done", job.filename, &job.job_id, &report);
  RunEnded out;
  out.end = RunEnd::Delivered;
  out.last = job.sent;
  out.hash = job.hash;
  out.sign_ins = job.sign_ins;
  return out;
}

// The file as its name shows it in a log line: a JSON text (a name may hold a line break).
std::string shown(std::string_view text) {
  return to_compact(Json(quote_input(text)));
}

}  // namespace

Result<CommittedJob, RunEnded> send_settled_file(const std::string& path,
                                                 const FileIdentity& settled,
                                                 const std::optional<DeliveredBytes>& delivered) {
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
  if (holds_delivered_bytes(file.value(), *before, delivered, out.hash)) {
    out.end = RunEnd::Unchanged;
    out.last = before;
    return out;
  }
  CommittedJob job;
  job.path = path;
  job.filename = announced_filename(path);
  job.sent = *before;
  job.sign_ins = out.sign_ins;
  job.sign_outs = sign_outs();
  Result<Done, Stop> sent = send_open_file(file.value(), job);
  if (!sent) return stop(sent.error().end, std::move(sent).error().text);
  return job;
}

std::optional<RunEnded> wait_turn(CommittedJob& job) {
  const auto pause = std::chrono::milliseconds(kWatchFailedPollPauseMs);
  // A sign-out ends the wait, as it ends the file command's: its polls are cancelled, and
  // any later one would only find nobody signed in. A job that waited for its turn
  // meanwhile ends as the one whose poll was cancelled.
  if (sign_outs() != job.sign_outs) return kept_after_commit(job, rt::kCancelled);
  ++job.polls;
  const bool last_poll = job.polls >= kWatchMaxPolls;
  const std::optional<RunEnded> timed_out =
      last_poll
          ? std::optional<RunEnded>(kept_after_commit(job, "timed out waiting for transcript"))
          : std::nullopt;
  cloud::ApiResult<Json> polled = cloud::fetch_job(job.job_id, kWatchPollWaitSecs);
  if (!polled) {
    if (polled.error().kind == cloud::ApiError::Kind::Cancelled || sign_outs() != job.sign_outs)
      return kept_after_commit(job, rt::kCancelled);
    if (!pause_for(pause)) return kept_after_commit(job, rt::kCancelled);
    return timed_out;
  }
  const Json& doc = polled.value();
  const Json* status = integrations::member(doc, "status");
  const std::string* s =
      status && status->is_string() ? &status->get_ref<const std::string&>() : nullptr;
  if (s && *s == "failed") {
    std::optional<std::string> reason = integrations::json_text(integrations::member(doc, "error"));
    return kept_after_commit(job, "transcription failed: " + reason.value_or("unknown"));
  }
  if (!s || *s != "done") return timed_out;

  // A result the service has made rides out what the polls ride out (an outage of the
  // sign-in service, a passing 5xx): the job is done and is not reported failed.
  cloud::ApiResult<Json> result = cloud::fetch_done_result(job.job_id);
  if (!result) {
    const cloud::ApiError& e = result.error();
    if (e.kind == cloud::ApiError::Kind::Cancelled) return kept_after_commit(job, rt::kCancelled);
    if (!cloud::result_not_ready(e))
      return kept_after_commit(job, cloud::done_result_failure_text(e));
    // Not ready after all: this poll found the job running.
    if (!pause_for(pause)) return kept_after_commit(job, rt::kCancelled);
    return timed_out;
  }
  return deliver(job, doc, result.value());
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
  if (ended.status && ended.end == RunEnd::Unchanged) {
    std::fprintf(stderr, "[watch] %s is unchanged since it was delivered; not sent again\n",
                 name.c_str());
  } else if (ended.status) {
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
