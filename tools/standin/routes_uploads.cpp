// Uploads: POST /api/v1/uploads/init answers a ticket with a presigned-style URL on the
// stand-in's own storage target (PUT /storage/media/{job}?expires=..&sig=..), which checks
// the signature and keeps the bytes in a temporary folder; POST /api/v1/uploads/{job}/commit
// starts the job.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "standin/media_state.h"

namespace standin {

namespace {

// Sixteen zero-padded digits plus the terminator fill the 17 bytes exactly, so 255 becomes
// 00000000000000ff.
std::string hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Hashes secret and key in both orders and joins the results to 32 hex digits. std::hash promises
// equal results only within one run of the program, which is enough here because the MediaState
// constructor draws a new secret each time.
std::string sign(const std::string& secret, const std::string& object_key) {
  std::hash<std::string> h;
  return hex(h(secret + "|" + object_key)) + hex(h(object_key + "|" + secret));
}

void detail(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, {{"detail", text}});
}

void storage_error(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                      "</Code><Message>stand-in storage refused the upload</Message></Error>",
                  "application/xml");
}

// Reads and drops the rest of a request body, so the connection stays usable.
void drain(const httplib::ContentReader& reader) {
  // Returning true asks the reader for the next piece; false would stop it with part of the body
  // unread.
  reader([](const char*, size_t) { return true; });
}

// Creates the folder on first need. The caller must hold st.m, as put_plan does, or two requests
// could each make one. When creation fails, dir stays empty and the next call tries again.
std::filesystem::path ensure_dir(MediaState& st) {
  if (st.dir.empty()) {
    // mkdtemp overwrites the six X characters in place, so it needs this writable copy of the
    // path.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tallowmere-standin-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data())) st.dir = made;
  }
  return st.dir;
}

// Prefers the length given by the WAV header and otherwise goes by the byte count. An empty path,
// as left by a discarded upload, skips the header: 320000 bytes then count as 20 seconds, while
// 16000 bytes would be 1 and are raised to 2.
double estimated_duration(const std::filesystem::path& file, uint64_t size) {
  if (!file.empty()) {
    if (auto d = wav_duration_seconds(file)) return *d;
  }
  // Unknown formats: as if 128 kbit/s, at least two seconds.
  double secs = static_cast<double>(size) / 16000.0;
  return secs < 2.0 ? 2.0 : secs;
}

// The first fault of an upload ticket request's body (a JSON object), or nullopt.
std::optional<std::string> ticket_request_fault(const nlohmann::json& b) {
  // b is const, and operator[] on a const JSON object must not be given a missing key, so each
  // lookup comes after a contains check.
  if (!b.contains("filename") || !b["filename"].is_string()) return "filename: a text is required";
  if (!b.contains("content_type") || !b["content_type"].is_string())
    return "content_type: a text is required";
  // The parser stores non-negative integers as unsigned, so -5 and 5.0 are both refused here, and
  // new_upload can read a uint64_t.
  if (!b.contains("size_bytes") || !b["size_bytes"].is_number_unsigned())
    return "size_bytes: a non-negative integer is required";
  if (b.contains("language") && !b["language"].is_string()) return "language: a text is expected";
  for (const char* k : {"diarize", "word_timestamps"})
    if (!b.contains(k) || !b[k].is_boolean()) return std::string(k) + ": a boolean is required";
  return std::nullopt;
}

// A new upload of `owner` under the next job id, signed for the storage target.
StoredUpload new_upload(MediaState& st, const std::string& owner, const nlohmann::json& b) {
  // Advances next_id, so the caller must hold st.m. Number 7 gives job_000007; numbers above
  // 999999 simply get longer, and the 40 bytes hold even the largest 64-bit value.
  char idbuf[40];
  std::snprintf(idbuf, sizeof idbuf, "job_%06llu", static_cast<unsigned long long>(st.next_id++));
  std::string job_id = idbuf;
  StoredUpload up;
  up.job_id = job_id;
  up.owner = owner;
  // With "/storage/" in front, this key must match the PUT route set up in install, or the
  // ticket's URL would lead nowhere.
  up.object_key = "media/" + job_id;
  up.filename = b["filename"].get<std::string>();
  up.content_type = b["content_type"].get<std::string>();
  up.size_bytes = b["size_bytes"].get<uint64_t>();
  up.signature = sign(st.secret, up.object_key);
  return up;
}

// The job an upload becomes; it takes the failure scripted for the next job.
StoredJob job_of_upload(MediaState& st, const StoredUpload& up) {
  // The job is created at init but not yet started; start_job fills in its duration and times at
  // commit.
  StoredJob job;
  job.id = up.job_id;
  job.owner = up.owner;
  job.filename = up.filename;
  job.source = "upload";
  job.created_at = unix_now();
  // The scripted failure is moved into this job and cleared, so just one job gets it. It goes to
  // the next upload initialised, not the next one committed.
  if (st.fail_next_job) {
    job.failure = *st.fail_next_job;
    st.fail_next_job.reset();
  }
  return job;
}

// Relies on ticket_request_fault having passed b, since the option fields are read without another
// check.
nlohmann::json upload_ticket(StandIn& s, const MediaState& st, const StoredUpload& up,
                             const nlohmann::json& b) {
  nlohmann::json headers = nlohmann::json::object();
  headers["content-type"] = up.content_type;
  // Extras come after content-type, so an entry of that name replaces it in the ticket, while the
  // PUT is still compared with up.content_type.
  for (auto& [k, v] : st.extra_ticket_headers.items()) headers[k] = v;
  nlohmann::json options = {{"diarize", b["diarize"]}, {"word_timestamps", b["word_timestamps"]}};
  if (b.contains("language")) options["language"] = b["language"];
  std::string url = s.origin() + "/storage/" + up.object_key + "?expires=3600&sig=" + up.signature;
  return {{"job_id", up.job_id},
          {"upload_url", url},
          {"object_key", up.object_key},
          {"headers", headers},
          {"options", options}};
}

// POST /api/v1/uploads/init
void upload_init(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  // All checks run before the lock and before an id is taken, so a refused request uses up neither
  // a job number nor the scripted failure.
  auto owner = bearer_account(s, req);
  if (!owner) return detail(res, 401, "invalid or missing bearer token");
  auto body = parse_body(req);
  if (!body || !body->is_object()) return detail(res, 422, "body must be a JSON object");
  if (auto fault = ticket_request_fault(*body)) return detail(res, 422, *fault);
  MediaState& st = media_state(s);
  // Held to the end because the id counter, the scripted failure and both maps change together; a
  // commit must find the upload and its job under the same id.
  std::lock_guard<std::mutex> lk(st.m);
  StoredUpload up = new_upload(st, *owner, *body);
  StoredJob job = job_of_upload(st, up);
  nlohmann::json ticket = upload_ticket(s, st, up, *body);
  st.uploads[up.job_id] = up;
  st.jobs[up.job_id] = job;
  reply_json(res, 200, ticket);
}

// What a storage PUT needs of its upload and of the knobs, read under the lock.
struct PutPlan {
  // Stays false for an id that is not in st.uploads, which refuse_put turns into a 404.
  bool known = false;
  std::string expected_sig, expected_type;
  std::filesystem::path file;  // empty: no folder to keep it in
  // Zero means that no failure is scripted.
  int fail_status = 0;
  std::string fail_body;
  int delay_ms = 0;
  bool discard = false;
};

// Copies what is needed and lets go of the lock, so a slow or delayed body does not block other
// requests. Knobs changed during a transfer affect later PUTs only.
PutPlan put_plan(MediaState& st, const std::string& job_id) {
  PutPlan plan;
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.uploads.find(job_id);
  if (it != st.uploads.end()) {
    plan.known = true;
    plan.expected_sig = it->second.signature;
    plan.expected_type = it->second.content_type;
    std::filesystem::path dir = ensure_dir(st);
    // The route admits only letters, digits and underscores in job_id, so it is a plain file name
    // such as job_000007.bin. A repeated PUT gets the same path.
    if (!dir.empty()) plan.file = dir / (job_id + ".bin");
  }
  plan.fail_status = st.put_fail_status;
  plan.fail_body = st.put_fail_body;
  plan.delay_ms = st.put_piece_delay_ms;
  plan.discard = st.discard_uploads;
  return plan;
}

// Answers a PUT that storage refuses before taking its body, and drops that body. True when
// it answered.
bool refuse_put(const PutPlan& plan, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  // Returns true so that each check below can refuse and leave the function in one statement.
  auto refuse = [&](int status, const std::string& code) {
    drain(reader);
    storage_error(res, status, code);
    return true;
  };
  if (!plan.known) return refuse(404, "NoSuchUpload");
  // The signature in the URL takes the place of the bearer token, so a client that also sends its
  // Authorization header to storage is refused.
  if (req.get_param_value("sig") != plan.expected_sig || !req.has_param("expires") ||
      req.has_header("Authorization"))
    return refuse(403, "SignatureDoesNotMatch");
  // The whole value is compared: audio/wav with a parameter appended does not match a ticket made
  // for audio/wav.
  if (req.get_header_value("Content-Type") != plan.expected_type)
    return refuse(403, "SignatureDoesNotMatch");
  // A chunked body carries no length and ends here.
  if (!req.has_header("Content-Length")) return refuse(411, "MissingContentLength");
  // The scripted failure comes last, so it only reaches a PUT that would otherwise have been
  // accepted.
  if (plan.fail_status != 0) {
    drain(reader);
    res.status = plan.fail_status;
    res.set_content(plan.fail_body, "text/plain");
    return true;
  }
  return false;
}

// Reads the body into the plan's file (or drops it, when uploads are discarded), a piece at
// a time. The bytes received, or nullopt with the error answered.
std::optional<uint64_t> receive_body(StandIn& s, const PutPlan& plan,
                                     const httplib::ContentReader& reader, httplib::Response& res) {
  std::ofstream out;
  if (!plan.discard) {
    if (plan.file.empty()) {
      storage_error(res, 500, "InternalError");
      return std::nullopt;
    }
    // Truncating makes a repeated PUT replace the earlier bytes instead of leaving a longer old
    // tail behind.
    out.open(plan.file, std::ios::binary | std::ios::trunc);
    if (!out) {
      storage_error(res, 500, "InternalError");
      return std::nullopt;
    }
  }
  uint64_t received = 0;
  // Returning false ends the transfer, either because the pause was cut short or because a write
  // failed. The delay applies to each piece, so the total grows with the number of pieces.
  bool ok = reader([&](const char* data, size_t n) {
    received += n;
    if (!plan.discard) out.write(data, static_cast<std::streamsize>(n));
    if (plan.delay_ms > 0 && !s.sleep_ms(plan.delay_ms)) return false;
    return plan.discard || static_cast<bool>(out);
  });
  // Closing flushes the last buffered bytes, so a failed final write shows in the stream's state
  // only after this; the check must follow it.
  if (!plan.discard) out.close();
  if (!ok || (!plan.discard && !out)) {
    storage_error(res, 400, "IncompleteBody");
    return std::nullopt;
  }
  return received;
}

// Looks the upload up again because the lock was released during the transfer. The latest PUT sets
// the byte count, and a discarded one leaves stored as it was.
void note_received(MediaState& st, const std::string& job_id, const PutPlan& plan,
                   uint64_t received) {
  std::lock_guard<std::mutex> lk(st.m);
  auto it = st.uploads.find(job_id);
  if (it != st.uploads.end()) {
    it->second.received = received;
    it->second.puts += 1;
    if (!plan.discard) it->second.stored = plan.file;
  }
}

// PUT /storage/media/{job}?expires=..&sig=..
void storage_put(StandIn& s, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
  std::string job_id = req.matches[1];
  MediaState& st = media_state(s);
  // The lock is held only inside put_plan and note_received. The two steps between answer their
  // own errors, so a plain return is enough, and a failed transfer is not counted as a PUT.
  PutPlan plan = put_plan(st, job_id);
  if (refuse_put(plan, req, res, reader)) return;
  auto received = receive_body(s, plan, reader, res);
  if (!received) return;
  note_received(st, job_id, plan, *received);
  res.status = 200;
  // The tag is derived from the byte count alone: 16 bytes give 0000000000000010 in quotes.
  res.set_header("ETag", "\"" + hex(*received) + "\"");
}

// Starts a committed upload's job once: it is ready `done_after_ms` from now, or never.
void start_job(const MediaState& st, const StoredUpload& up, StoredJob& j) {
  // A repeated commit leaves the first one's times alone. The caller holds st.m.
  if (j.started) return;
  j.started = true;
  j.duration_seconds = estimated_duration(up.stored, up.received);
  j.never_finishes = st.done_after_ms < 0;
  // A negative done_after_ms marks the job as never finishing and counts as zero in the times.
  // With 2500, ready_at lies 2.5 seconds ahead, but completed_at only 2, as it holds whole
  // seconds.
  j.ready_at = st.now() + std::chrono::milliseconds(st.done_after_ms < 0 ? 0 : st.done_after_ms);
  j.completed_at = unix_now() + (st.done_after_ms < 0 ? 0 : st.done_after_ms / 1000);
}

// POST /api/v1/uploads/{job}/commit
void upload_commit(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto owner = bearer_account(s, req);
  if (!owner) return detail(res, 401, "invalid or missing bearer token");
  std::string job_id = req.matches[1];
  auto body = parse_body(req);
  if (!body || !body->is_object() || !(*body).contains("object_key") ||
      !(*body)["object_key"].is_string())
    return detail(res, 422, "object_key: a text is required");
  MediaState& st = media_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto up = st.uploads.find(job_id);
  auto job = st.jobs.find(job_id);
  // Another account's upload gets the same 404 as an unknown id.
  if (up == st.uploads.end() || job == st.jobs.end() || up->second.owner != *owner)
    return detail(res, 404, "upload not found");
  if ((*body)["object_key"] != up->second.object_key)
    return detail(res, 400, "object_key does not belong to this upload");
  // Checked before the size, so an upload that never arrived is told apart from a short one. An
  // announced size of zero still needs its PUT.
  if (up->second.puts == 0) return detail(res, 409, "upload not received");
  if (up->second.received != up->second.size_bytes)
    return detail(res, 400,
                  "size mismatch: announced " + std::to_string(up->second.size_bytes) +
                      ", received " + std::to_string(up->second.received));
  // Committing again replaces the stored body and gives the same answer, while start_job does
  // nothing the second time.
  up->second.committed = true;
  up->second.commit_body = *body;
  start_job(st, up->second, job->second);
  reply_json(res, 200, {{"job_id", job_id}, {"status", "queued"}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post("/api/v1/uploads/init", serve(s, upload_init));
  // storage_put takes a ContentReader, so the body reaches it in pieces and not through req.body.
  // The group in each pattern is what the handlers read as matches[1].
  srv.Put(R"(/storage/media/([A-Za-z0-9_]+))", serve(s, storage_put));
  srv.Post(R"(/api/v1/uploads/([^/]+)/commit)", serve(s, upload_commit));
}

Registrar reg("uploads", &install);

}  // namespace

MediaState::MediaState() {
  // random_device yields 32 bits a call, so two draws fill the upper and lower halves of the
  // 64-bit value.
  std::random_device rd;
  secret = hex((static_cast<uint64_t>(rd()) << 32) ^ rd());
}

MediaState::~MediaState() {
  // An empty dir means no folder was made. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// Walks the RIFF chunks to the samples and divides their size by the byte rate: 64000 bytes at
// 32000 a second last 2.0 seconds. Whatever cannot be read as WAV gives nullopt, and
// estimated_duration falls back to the file size.
std::optional<double> wav_duration_seconds(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Builds the little-endian value byte by byte, so the host's byte order does not matter;
  // widening to uint32_t first keeps the shift by 24 out of the sign bit.
  auto u32 = [](const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  unsigned char hdr[12];
  if (!in.read(reinterpret_cast<char*>(hdr), 12)) return std::nullopt;
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) return std::nullopt;
  std::error_code ec;
  uint64_t file_size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  uint32_t byte_rate = 0;
  // Looks at 64 chunks at most, which bounds the work on a file made of many tiny ones.
  for (int guard = 0; guard < 64; ++guard) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return std::nullopt;
    uint32_t size = u32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16)) return std::nullopt;
      byte_rate = u32(fmt + 8);
      // Skips the rest of the chunk and the pad byte that follows an odd size: 18 leaves 2 bytes
      // to skip, 17 leaves 1 plus the pad.
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // The rate must be known by now, so a data chunk ahead of the format chunk gives no
      // duration.
      if (byte_rate == 0) return std::nullopt;
      uint64_t here = static_cast<uint64_t>(in.tellg());
      // avail caps the announced size, so a truncated file is measured by the bytes it really has.
      uint64_t avail = file_size > here ? file_size - here : 0;
      // Recorders that stream leave the size open (0 or all ones): use what is there.
      uint64_t data = (size == 0 || size == 0xFFFFFFFFu || size > avail) ? avail : size;
      return static_cast<double>(data) / static_cast<double>(byte_rate);
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace standin
