#include "cloud/transcription.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "cloud/job_table.h"
#include "cloud/media_types.h"
#include "cloud/service_paths.h"
#include "cloud/tokens.h"
#include "cloud/uploads.h"
#include "core/atomic_file.h"
#include "core/runtime.h"
#include "core/services.h"
#include "core/text_util.h"

namespace tallow::cloud {

namespace {

void progress(const char* phase, const std::string* job_id = nullptr,
              std::optional<uint64_t> size = std::nullopt) {
  SortedJson p;
  p["phase"] = phase;
  if (job_id) p["job_id"] = *job_id;
  if (size) p["size"] = *size;
  emit_event("upload-progress", Json(p));
}

// The last component of the path as the user reads it (invalid UTF-8 replaced), when there
// is one.
std::string upload_file_name(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "upload.bin";
  return lossy_utf8(name);
}

uint64_t sign_out_count() {
  return lock_token_cache()->sign_out_generation;
}

// A failed call after which no later one of the wait can succeed: the session has ended
// ("unauthorized"), or the token could not be had for a reason other than the identity
// provider being out of reach or not answering (nobody signed in, the keyring).
bool ends_the_wait(const ApiError& e) {
  return e.kind == ApiError::Kind::Unauthorized ||
         (e.kind == ApiError::Kind::Auth && !e.auth.provider_unavailable());
}

// A failure that a later try of the same call may not meet: the road to the service (no
// answer, a body cut off), the service busy or failing (5xx, 408, 429), or a renewal the
// identity provider could not answer or could not be reached for. Any other failure is an
// answer that stays: the service refused the call, the session ended, the keyring failed.
bool can_pass(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::Http:
    case ApiError::Kind::Io:
      return true;
    case ApiError::Kind::Server:
      return e.status >= 500 || e.status == 408 || e.status == 429;
    case ApiError::Kind::Auth:
      return e.auth.provider_unavailable();
    default:
      return false;
  }
}

}  // namespace

ApiResult<Json> fetch_job(const std::string& job_id, std::optional<uint32_t> wait_secs) {
  if (!wait_secs) return authed_request(paths::job(job_id));
  return authed_request(paths::job_wait(job_id, *wait_secs), static_cast<long>(*wait_secs));
}

ApiResult<Json> fetch_job_result(const std::string& job_id, const std::string& format) {
  return authed_request(paths::job(job_id) + "/result?format=" + format);
}

ApiResult<Json> fetch_done_result(const std::string& job_id) {
  const uint64_t sign_outs = sign_out_count();
  ApiResult<Json> result = ApiError::cancelled();
  for (int fetches = 0; fetches < kMaxPolls; ++fetches) {
    if (fetches > 0 && !pause_for(std::chrono::milliseconds(kFailedPollPauseMs)))
      return ApiError::cancelled();
    result = fetch_job_result(job_id, "json");
    if (result) return result;
    if (result.error().kind == ApiError::Kind::Cancelled || rt::cancelled() ||
        sign_out_count() != sign_outs)
      return ApiError::cancelled();
    if (!can_pass(result.error())) return result;
  }
  return result;
}

bool result_not_ready(const ApiError& e) {
  return e.kind == ApiError::Kind::Server && e.status == 409;
}

std::string done_result_failure_text(const ApiError& e) {
  if (e.kind == ApiError::Kind::NotFound) return kJobDeletedText;
  if (can_pass(e)) return kResultWaitingPrefix + api_error_message(e);
  return api_error_message(e);
}

Result<Json> poll_job_until_done(const std::string& job_id, const std::string& fallback_name) {
  // A sign-out ends the wait: its polls are cancelled, and any later one would only find
  // nobody signed in.
  const uint64_t sign_outs = sign_out_count();
  for (int polls = 0; polls < kMaxPolls; ++polls) {
    progress("transcribing", &job_id);
    ApiResult<Json> job = fetch_job(job_id, kPollWaitSecs);
    if (!job) {
      if (job.error().kind == ApiError::Kind::Cancelled || rt::cancelled() ||
          sign_out_count() != sign_outs)
        return err(rt::kCancelled);
      // The session has ended (the renewal was refused): no later poll can succeed, and
      // the text leads the page to its signed-out path. A renewal that could not reach
      // the identity provider, or that it could not answer (5xx, 429, ...), ends nothing:
      // the wait pauses and polls again, so an outage of the sign-in service does not
      // fail a long wait.
      if (ends_the_wait(job.error())) return err(api_error_message(job.error()));
      if (!pause_for(std::chrono::milliseconds(kFailedPollPauseMs))) return err(rt::kCancelled);
      continue;
    }
    const Json& doc = job.value();
    const Json* status = doc.is_object() && doc.contains("status") ? &doc["status"] : nullptr;
    if (!status || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "failed") {
      std::string reason = "unknown";
      if (auto it = doc.find("error"); it != doc.end() && it->is_string())
        reason = it->get<std::string>();
      return err("transcription failed: " + reason);
    }
    if (s != "done") continue;

    // The service has finished: the result is fetched until it comes through a passing
    // failure, so that a finished job is never reported failed; a refusal (the job
    // deleted on the web site) ends the wait at once.
    ApiResult<Json> result = fetch_done_result(job_id);
    if (!result) {
      if (result.error().kind == ApiError::Kind::Cancelled) return err(rt::kCancelled);
      // Not ready after all: this poll found the job running.
      if (result_not_ready(result.error())) {
        if (!pause_for(std::chrono::milliseconds(kFailedPollPauseMs))) return err(rt::kCancelled);
        continue;
      }
      return err(done_result_failure_text(result.error()));
    }
    std::string filename = fallback_name;
    if (auto it = doc.find("filename");
        it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      filename = it->get<std::string>();
    progress("done", &job_id);
    SortedJson answer;
    answer["filename"] = filename;
    answer["job_id"] = job_id;
    answer["result"] = SortedJson(std::move(result).value());
    return Json(answer);
  }
  return err("timed out waiting for transcript");
}

Result<Json> transcribe_file(const std::string& path) {
  const std::string filename = upload_file_name(path);

  // Each failure names the file; one moved or deleted since it was chosen is told by its
  // kind ("file gone: {path}").
  const std::string shown = quote_input(path);
  if (path.find('\0') != std::string::npos)
    return err("stat " + shown + ": file name contained an unexpected NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(stat_failure_text(shown, errno));
  // A folder would be announced to the service and then fail to stream.
  if (S_ISDIR(st.st_mode)) return err("open " + shown + ": " + os_error_text(EISDIR));
  // Nor is anything else but a file checked before the service hears of it: a device
  // has no size to announce, and a pipe would be announced and then block or fail.
  if (!S_ISREG(st.st_mode)) return err("open " + shown + ": not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  const std::string content_type = content_type_for(path);

  progress("init");
  UploadInitRequest init;
  init.filename = filename;
  init.content_type = content_type;
  init.size_bytes = size;
  init.diarize = true;
  init.word_timestamps = false;
  ApiResult<Json> answer = upload_init(init);
  if (!answer) return err(api_error_message(answer.error()));

  Result<UploadTicket> ticket = read_upload_ticket(answer.value());
  if (!ticket) return err(ticket.error());
  const UploadTicket& t = ticket.value();

  progress("uploading", &t.job_id, size);
  ApiResult<Done> put = upload_put(t.upload_url, t.headers, path);
  if (!put) return err("upload PUT failed: " + api_error_message(put.error()));

  progress("committing", &t.job_id);
  ApiResult<Json> commit = upload_commit(t.job_id, t.object_key, t.options);
  if (!commit) return err(api_error_message(commit.error()));

  return poll_job_until_done(t.job_id, filename);
}

Result<Json> transcribe_url(const std::string& url) {
  const std::string local_id = job_table_insert_url(percent_decoded_text(url));
  notify_queue_update(local_id);
  progress("init");

  auto run = [&]() -> Result<Json> {
    SortedJson body;
    body["diarize"] = true;
    body["source"] = "url";
    body["url"] = url;
    ApiResult<Json> answer = authed_create_job(paths::transcribe_url(), Json(body));
    if (!answer) return err(api_error_message(answer.error()));
    const Json& a = answer.value();
    auto it = a.is_object() ? a.find("job_id") : a.end();
    if (!a.is_object() || it == a.end() || !it->is_string())
      return err("transcribe/url: missing job_id");
    return poll_job_until_done(it->get<std::string>(), percent_decoded_text(url));
  };
  Result<Json> out = run();

  if (job_table_finish(local_id, out.ok(), out.ok() ? std::string() : out.error()))
    notify_queue_update(local_id);
  return out;
}

}  // namespace tallow::cloud
