/*
 * Fetches a cloud job's audio into the local audio folder and reports progress to the page.
 * `fetch_cloud_audio` leads: it asks the service for a URL, resolves it, names the file after the
 * job id and the URL's extension, and calls `download_to_file` only when no such file exists. The
 * body passes piece by piece through the request's sink into the atomic writer, with the commit as
 * the last step. A removal count read before the download and compared after it catches a
 * transcript deleted in between.
 */
#include "library/audio_download.h"

#include <cstdio>
#include <system_error>

#include "cloud/service_paths.h"
#include "config/deployment.h"
#include "core/atomic_file.h"
#include "core/services.h"
#include "library/audio_files.h"
#include "library/transcript_store.h"

namespace tallow {

using namespace cloud;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgressEvent = "cloud-audio-progress";
constexpr const char* kDeletedMeanwhile = "download: the transcript was deleted meanwhile";

void emit_phase(const std::string& job_id, const char* phase) {
  Json j = Json::object();
  j["job_id"] = job_id;
  j["phase"] = phase;
  emit_event(kProgressEvent, j);
}

void emit_error(const std::string& job_id, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  j["job_id"] = job_id;
  j["phase"] = "error";
  emit_event(kProgressEvent, j);
}

void emit_done(const std::string& job_id, const std::string& path) {
  Json j = Json::object();
  j["job_id"] = job_id;
  j["path"] = path;
  j["phase"] = "done";
  emit_event(kProgressEvent, j);
}

bool is_ascii_alnum(char c) {
  // Plain range checks leave the locale out of it, and a byte above 127, negative where char is
  // signed, is simply refused.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string resolve_audio_url(const std::string& url_text) {
  if (url_text.size() >= 4 && url_text.compare(0, 4, "http") == 0) return url_text;
  // The leading "/v1" is replaced, not kept: "/v1/jobs/7" becomes the API base followed by
  // "/jobs/7".
  if (url_text.compare(0, 3, "/v1") == 0) return deployment().api_base() + url_text.substr(3);
  return url_text;
}

std::string audio_extension(std::string_view url) {
  std::string_view head = url.substr(0, url.find('?'));
  size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return "mp3";
  std::string_view ext = head.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return "mp3";
  std::string out;
  for (char c : ext) {
    // This also refuses a dot that belongs to the host: a URL ending in ".io/x" gives "io/x",
    // whose slash leads to "mp3". No path separator can therefore reach the file name.
    if (!is_ascii_alnum(c)) return "mp3";
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool audio_url_wants_bearer(std::string_view url) {
  // The slash after the origin matters: without it, a longer host name beginning with the same
  // text would match and be sent the token.
  const std::string prefix = deployment().site_origin + "/api/";
  return url.substr(0, prefix.size()) == prefix;
}

ApiResult<Done> download_to_file(const std::string& url, const fs::path& dest, bool bearer) {
  return run_request_task<Done>([url, dest, bearer]() -> ApiResult<Done> {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);  // a failure shows at the open
    AtomicWriteOptions options;
    options.mode = 0644;
    options.exact_mode = true;
    AtomicFileWriter part(dest, options);
    if (!part.ok()) return ApiError::io(part.error());
    // Keeps the disk's own error text. It is looked at before the request's failure, so a failed
    // write is reported as an I/O error and not as a broken transfer.
    std::string write_error;
    http::Request req;
    req.url = url;
    req.sink = [&part, &write_error](std::string_view piece) -> Status {
      auto w = part.write(piece);
      if (!w) write_error = w.error();
      return w;
    };
    http::Response resp;
    if (bearer) {
      // A 401 answer's body never reaches the sink, so the file holds only the final
      // answer; start from empty all the same.
      auto r = send_with_bearer(req);
      if (!r) {
        if (!write_error.empty()) return ApiError::io(write_error);
        return std::move(r).error();
      }
      resp = std::move(*r);
    } else {
      http::Outcome out = api_client().send(req);
      if (!out) {
        if (!write_error.empty()) return ApiError::io(write_error);
        return ApiError::from_failure(out.failure());
      }
      resp = std::move(out.response());
    }
    if (!resp.success()) return ApiError::server(static_cast<uint16_t>(resp.status), resp.text());
    // The last point where a cancel counts: once `commit` has run, the file is in place.
    if (rt::cancelled()) return ApiError::cancelled();
    if (auto c = part.commit(); !c) return ApiError::io(c.error());
    return Done{};
  });
}

Result<std::string> fetch_cloud_audio(const std::string& job_id) {
  emit_phase(job_id, "init");
  auto answer = authed_request(paths::job_audio_url(job_id));
  if (!answer) {
    std::string text = api_error_message(answer.error());
    std::fprintf(stderr, "[cloud-audio] get_audio_url failed: %s\n", text.c_str());
    std::fflush(stderr);
    emit_error(job_id, text);
    return err(text);
  }
  const Json& body = *answer;
  auto it = body.is_object() ? body.find("url") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_string()) {
    emit_error(job_id, "no audio url returned");
    return err("no audio url returned");
  }
  const std::string url = resolve_audio_url(it->get<std::string>());
  const std::string ext = audio_extension(url);

  auto folder = audio_dir();
  if (!folder) return err(folder.error());
  const std::string safe = audio_safe_id(job_id);
  if (safe.empty()) return err("invalid job_id");
  // Neither part holds a dot, so the file's stem is exactly the safe id, which
  // `remove_audio_files` looks for.
  const fs::path dest = *folder / (safe + "." + ext);
  const std::string dest_text = lossy_utf8(dest.string());

  std::error_code ec;
  // Looks at the entry itself without following a link; when the look fails, the audio is
  // downloaded.
  const bool present = fs::exists(fs::symlink_status(dest, ec)) && !ec;
  if (!present) {
    emit_phase(job_id, "downloading");
    // Must be read before the download starts. `remove_transcript_audio` counts first and deletes
    // second, so a removal either shows in the comparison below or comes late enough for its own
    // sweep to find the finished file.
    const uint64_t removals = audio_removals(safe);
    auto got = download_to_file(url, dest, audio_url_wants_bearer(url));
    if (!got) {
      std::string text = api_error_message(got.error());
      std::fprintf(stderr, "[cloud-audio] download_to_file failed for %s: %s\n",
                   http::redact_url(url).c_str(), text.c_str());
      std::fflush(stderr);
      emit_error(job_id, text);
      return err(text);
    }
    // The transcript was deleted while its audio arrived: the file goes too.
    if (audio_removals(safe) != removals) {
      fs::remove(dest, ec);
      emit_error(job_id, kDeletedMeanwhile);
      return err(kDeletedMeanwhile);
    }
  }

  (void)modify_local_transcript(job_id, [&](LocalTranscript& t) { t.source_path = dest_text; });
  // Sent for a file already on disk too, and even when the path could not be recorded.
  emit_done(job_id, dest_text);
  return dest_text;
}

}  // namespace tallow
