#include "cloud/uploads.h"

#include <functional>

#include "cloud/service_paths.h"
#include "core/http_headers.h"

namespace tallow::cloud {

Json upload_init_body(const UploadInitRequest& req) {
  Json j = Json::object();
  j["filename"] = req.filename;
  j["content_type"] = req.content_type;
  j["size_bytes"] = req.size_bytes;
  if (req.language) j["language"] = *req.language;
  j["diarize"] = req.diarize;
  j["word_timestamps"] = req.word_timestamps;
  return j;
}

Result<UploadTicket> read_upload_ticket(const Json& answer) {
  if (!answer.is_object()) return err("init: missing job_id");
  UploadTicket t;
  for (auto [key, slot] : {std::pair<const char*, std::string*>{"job_id", &t.job_id},
                           {"upload_url", &t.upload_url},
                           {"object_key", &t.object_key}}) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return err(std::string("init: missing ") + key);
    *slot = it->get<std::string>();
  }
  if (auto it = answer.find("headers"); it != answer.end()) t.headers = *it;
  if (auto it = answer.find("options"); it != answer.end()) t.options = *it;
  return t;
}

ApiResult<Json> upload_init(const UploadInitRequest& req) {
  return authed_create_job(paths::uploads_init(), upload_init_body(req));
}

namespace {

// The PUT of a body that `open_body` makes inside the request task.
ApiResult<Done> put_body(const std::string& upload_url, const Json& headers,
                         std::function<Result<http::BodyStream>()> open_body) {
  // Copies for the task: the caller's values need not outlive the start.
  return run_request_task<Done>([upload_url, headers, open_body]() -> ApiResult<Done> {
    Result<http::BodyStream> body = open_body();
    if (!body) return ApiError::io(body.error());

    http::Request req;
    req.method = "PUT";
    req.url = upload_url;
    if (headers.is_object()) {
      // In byte order of the names.
      const SortedJson sorted(headers);
      for (auto it = sorted.begin(); it != sorted.end(); ++it) {
        if (!it.value().is_string()) continue;
        const std::string& value = it.value().get_ref<const std::string&>();
        // Names and values are never put into the text: they may carry signatures.
        if (!valid_header_name(it.key()))
          return ApiError::http("invalid HTTP header name in upload ticket");
        if (!valid_header_value(value))
          return ApiError::http("invalid HTTP header value in upload ticket");
        req.header(it.key(), value);
      }
    }
    // The length goes out as "content-length" (never chunked), the body from disk piece
    // by piece; no token is read or sent.
    req.body_stream = std::move(body).value();

    http::Outcome out = api_client().send(req);
    if (!out) return ApiError::from_failure(out.failure());
    const http::Response& r = out.response();
    if (r.success()) return Done{};
    return ApiError::server(static_cast<uint16_t>(r.status), r.text());
  });
}

}  // namespace

ApiResult<Done> upload_put(const std::string& upload_url, const Json& headers,
                           const std::string& path) {
  return put_body(upload_url, headers, [path] { return http::file_body(path); });
}

ApiResult<Done> upload_put_descriptor(const std::string& upload_url, const Json& headers, int fd) {
  // The stream holds a descriptor of its own, made before the task starts: the caller's
  // may be closed as soon as this call returns, even when it returns early (cancelled).
  Result<http::BodyStream> body = http::descriptor_body(fd);
  return put_body(upload_url, headers, [body] { return body; });
}

ApiResult<Json> upload_commit(const std::string& job_id, const std::string& object_key,
                              const Json& options) {
  SortedJson body;
  body["object_key"] = object_key;
  body["options"] = SortedJson(options);
  return authed_create_job(paths::upload_commit(job_id), Json(body));
}

}  // namespace tallow::cloud
