#include "watch/pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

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

Result<uint64_t> settle_size(const std::function<std::optional<uint64_t>()>& read_size) {
  std::optional<uint64_t> previous;
  int repeats = 0;
  for (int reading = 0; reading < kSettleReadings; ++reading) {
    pause_for(std::chrono::milliseconds(kSettlePauseMs));
    std::optional<uint64_t> size = read_size();
    if (!size) continue;
    if (*size > 0 && previous == size) {
      if (++repeats == 2) return *size;
    } else {
      repeats = 0;
      previous = size;
    }
  }
  return err(kNotSettled);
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

std::optional<uint64_t> WatchedFile::size() const {
  struct stat st {};
  // A file no longer in any folder was removed (or replaced): as a file that is gone, it
  // never settles.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<WatchedFile::Identity> WatchedFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  Identity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

bool WatchedFile::still_at(const std::string& path) const {
  struct stat mine {}, there {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return S_ISREG(there.st_mode) && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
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

Status process_open_file(const std::string& path, const WatchedFile& file) {
  Result<uint64_t> settled = settle_size([&] { return file.size(); });
  if (!settled) return err(settled.error());
  // The bytes as they settled: compared again once they are sent.
  const std::optional<WatchedFile::Identity> before = file.identity();
  if (!before || before->size != *settled) return err(kChangedWhileSent);

  const std::string filename = announced_filename(path);
  const std::string content_type = content_type_for_watched(path);
  progress("init", filename);

  cloud::UploadInitRequest init;
  init.filename = filename;
  init.content_type = content_type;
  init.size_bytes = *settled;
  init.diarize = true;
  init.word_timestamps = false;
  cloud::ApiResult<Json> answer = cloud::upload_init(init);
  if (!answer) return err(cloud::api_error_message(answer.error()));
  Result<cloud::UploadTicket> ticket = cloud::read_upload_ticket(answer.value());
  if (!ticket) return err(ticket.error());
  const cloud::UploadTicket& t = ticket.value();

  progress("uploading", filename, &t.job_id);
  cloud::ApiResult<cloud::Done> put =
      cloud::upload_put_descriptor(t.upload_url, t.headers, file.fd());
  if (!put) return err("upload PUT failed: " + cloud::api_error_message(put.error()));
  // Rewritten while it was read, the upload holds a mix of old and new bytes; replaced, it
  // is not the file at the path any more. Either way the job is not committed.
  if (file.identity() != before || !file.still_at(path)) return err(kChangedWhileSent);
  cloud::ApiResult<Json> commit = cloud::upload_commit(t.job_id, t.object_key, t.options);
  if (!commit) return err(cloud::api_error_message(commit.error()));

  progress("transcribing", filename, &t.job_id);
  Result<Json> job = wait_for_job(t.job_id);
  if (!job) return err(job.error());
  cloud::ApiResult<Json> result = cloud::fetch_job_result(t.job_id, "json");
  if (!result) return err(cloud::api_error_message(result.error()));

  IntegrationPayload payload = watched_payload(t.job_id, filename, job.value(), result.value());
  const Json report = integrations::outcome_json(integrations::dispatch_integrations(payload));

  Result<Settings> settings = load_settings();
  if (!settings) return err(settings.error());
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
  return {};
}

// The file as its name shows it in a log line: a JSON text (a name may hold a line break).
std::string shown(std::string_view text) {
  return to_compact(Json(quote_input(text)));
}

// Opens the file at `path` and runs it, and again while it changed as it was sent.
// `unsent`: nothing of it was delivered, so its next change may start afresh.
Status run_file(const std::string& path, bool& unsent) {
  for (int runs = 1;; ++runs) {
    Result<WatchedFile> file = WatchedFile::open(path);
    if (!file) {
      unsent = true;
      return err(file.error());
    }
    Status s = process_open_file(path, file.value());
    unsent = !s && (s.error() == kNotSettled || s.error() == kChangedWhileSent);
    if (s || s.error() != kChangedWhileSent || runs == kWatchRunsPerFile) return s;
    std::fprintf(stderr, "[watch] %s changed while it was sent; taking it again\n",
                 shown(last_component(path)).c_str());
  }
}

}  // namespace

Status process_watched_file(const std::string& path) {
  bool unsent = false;
  return run_file(path, unsent);
}

void watch_file_task(const std::string& path, uint64_t run) {
  const std::string name = shown(last_component(path));
  std::fprintf(stderr, "[watch] taken %s\n", name.c_str());
  bool unsent = false;
  Status s = run_file(path, unsent);
  if (s) {
    std::fprintf(stderr, "[watch] done %s\n", name.c_str());
    return;
  }
  std::fprintf(stderr, "[watch] failed %s: %s\n", name.c_str(), shown(s.error()).c_str());
  if (unsent) forget_watched_path(path, run);
  SortedJson payload;
  payload["path"] = lossy_utf8(path);
  payload["error"] = s.error();
  emit_event("watch-error", Json(payload));
}

}  // namespace tallow::watch
