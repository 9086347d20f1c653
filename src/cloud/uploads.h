// Media uploads: the announcement (POST /uploads/init), the ticket it answers, the
// streamed PUT of the file to the ticket's presigned URL and the commit
// (POST /uploads/{job}/commit). Used by the file transcription and the watched folder;
// nothing here emits events or writes files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "core/json.h"
#include "core/result.h"

namespace tallow::cloud {

struct UploadInitRequest {
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;
  std::optional<std::string> language;  // left out of the body when unset
  bool diarize = true;
  bool word_timestamps = false;
};

// The announcement body: keys filename, content_type, size_bytes, [language], diarize,
// word_timestamps, in that order.
Json upload_init_body(const UploadInitRequest& req);

struct UploadTicket {
  std::string job_id;
  std::string upload_url;
  std::string object_key;
  Json headers = Json::object();  // copy of the answer's `headers`, any JSON type
  Json options = Json::object();  // copy of the answer's `options`, any JSON type
};

// Reads the ticket from the announcement's answer: `job_id`, `upload_url`, `object_key`
// must be strings, checked in that order ("init: missing job_id" / "init: missing
// upload_url" / "init: missing object_key"); a non-object answer is "init: missing job_id".
Result<UploadTicket> read_upload_ticket(const Json& answer);

// POST /uploads/init with the bearer token (it makes the job: `authed_create_job`); the
// service's JSON unchanged.
ApiResult<Json> upload_init(const UploadInitRequest& req);

// Streams the file at `path` to `upload_url` with PUT, from disk in pieces of at most
// 64 KiB, "content-length" the file's size. No bearer token: the URL's signature
// authorises it. Adds one header per string member of `headers` (when it is an object);
// a name or value that could break the header block is refused before anything is sent
// (Http). 2xx: success; any other status: Server with the body text; an unreadable file:
// Io. Runs as a registered request task, so a sign-out aborts it at once (Cancelled).
ApiResult<Done> upload_put(const std::string& upload_url, const Json& headers,
                           const std::string& path);

// The same PUT for a regular file the caller has open at `fd` (and closes itself): the
// bytes and the length come from that descriptor, never from a path, so whatever is put
// at the file's path meanwhile is not what is sent.
ApiResult<Done> upload_put_descriptor(const std::string& upload_url, const Json& headers, int fd);

// POST /uploads/{job}/commit with {object_key, options} (`authed_create_job`); the
// service's JSON.
ApiResult<Json> upload_commit(const std::string& job_id, const std::string& object_key,
                              const Json& options);

}  // namespace tallow::cloud
