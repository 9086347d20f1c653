// The library of the account's jobs: their media, renames and deletes, and the library
// folders.
//
//   GET    /api/v1/jobs/{id}/audio/url   (bearer) {"url": ...} in the form chosen by the
//                                        knob `audio_form`: "presigned" (an object-storage
//                                        URL on this origin with a signature query, no
//                                        bearer), "v1" ("/v1/jobs/{id}/audio.wav") or "api"
//                                        (the full API URL); 410 "... after 30 days" while
//                                        `audio_expired`; 404 for an unknown job
//   GET    /storage/audio/{id}.wav       the presigned download (no bearer)
//   GET    /api/v1/jobs/{id}/audio.wav   the same bytes (bearer)
//                                        Both answer a short WAV tone; with `audio_cut`
//                                        the connection closes half-way through the body,
//                                        with `audio_status` set they answer that status.
//   PATCH  /api/v1/jobs/{id}             (bearer) {"filename"}: renames the job
//   DELETE /api/v1/jobs/{id}             (bearer) removes the job; 404 when unknown
//   GET    /api/v1/library/folders       (bearer) {"folders": [{id, name, item_count}]}
//   GET    /api/v1/library/folders/{id}  (bearer) {"folder": {id, name, items}}; 404 unknown
//
//   POST /_control/library  knobs: audio_form, audio_expired, audio_cut, audio_status
//   GET  /_control/library  {"deleted": [ids], "renamed": {id: name}, "audio_downloads": n}
#include <cmath>
#include <cstdint>

#include "standin/identity.h"
#include "standin/integrations_state.h"
#include "standin/jobs_store.h"
#include "standin/media_state.h"

namespace standin {

namespace {

struct LibraryState {
  std::mutex m;
  std::string audio_form = "presigned";
  bool audio_expired = false;
  bool audio_cut = false;
  int audio_status = 0;
  int audio_downloads = 0;
  std::vector<std::string> deleted;
  std::map<std::string, std::string> renamed;
};

LibraryState& library_state(StandIn& s) {
  return s.state<LibraryState>("library");
}

void detail(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, {{"detail", text}});
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
const std::string& tone_wav() {
  static const std::string bytes = [] {
    const uint32_t rate = 8000, samples = 8000;
    std::string b;
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
      b += static_cast<char>(v & 0xff);
      b += static_cast<char>(v >> 8);
    };
    b += "RIFF";
    u32(36 + samples * 2);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    b += "data";
    u32(samples * 2);
    for (uint32_t i = 0; i < samples; ++i)
      u16(static_cast<uint16_t>(
          static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * i / rate))));
    return b;
  }();
  return bytes;
}

bool job_known(StandIn& s, const std::string& id) {
  if (jobs(s).with(id, [](StandinJob&) {})) return true;
  MediaState& m = media_state(s);
  std::lock_guard<std::mutex> lk(m.m);
  return m.jobs.count(id) > 0;
}

void serve_audio(StandIn& s, httplib::Response& res) {
  LibraryState& st = library_state(s);
  bool cut;
  {
    std::lock_guard<std::mutex> lk(st.m);
    if (st.audio_status) return detail(res, st.audio_status, "storage refused the download");
    cut = st.audio_cut;
    st.audio_downloads += 1;
  }
  const std::string& wav = tone_wav();
  res.status = 200;
  res.set_content_provider(wav.size(), "audio/wav",
                           [&wav, cut](size_t offset, size_t, httplib::DataSink& sink) {
                             size_t end = cut ? wav.size() / 2 : wav.size();
                             if (offset >= end) return !cut;  // a cut: drop the connection
                             size_t n = std::min<size_t>(end - offset, 16 * 1024);
                             return sink.write(wav.data() + offset, n);
                           });
}

// GET /api/v1/jobs/{id}/audio/url
void audio_url(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  std::string id = q.matches[1];
  if (!job_known(s, id)) return detail(r, 404, "job not found");
  LibraryState& st = library_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  if (st.audio_expired)
    return detail(r, 410, "AUDIO_EXPIRED: audio is deleted after 30 days on this plan");
  std::string url;
  if (st.audio_form == "v1")
    url = "/v1/jobs/" + id + "/audio.wav";
  else if (st.audio_form == "api")
    url = s.origin() + "/api/v1/jobs/" + id + "/audio.wav";
  else
    url = s.origin() + "/storage/audio/" + id + ".wav?X-Signature=standin&expires=600";
  reply_json(r, 200, {{"url", url}, {"expires_in", 600}});
}

// GET /storage/audio/{id}.wav (presigned, no bearer)
void storage_audio(StandIn& s, const httplib::Request&, httplib::Response& r) {
  serve_audio(s, r);
}

// GET /api/v1/jobs/{id}/audio.wav
void job_audio(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  serve_audio(s, r);
}

// PATCH /api/v1/jobs/{id}
void rename_job(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  std::string id = q.matches[1];
  auto body = parse_body(q);
  if (!body || !body->is_object() || !body->contains("filename") ||
      !(*body)["filename"].is_string())
    return detail(r, 422, "filename: a text is required");
  std::string name = (*body)["filename"].get<std::string>();
  bool found = jobs(s).with(id, [&](StandinJob& j) {
    j.doc["filename"] = name;
    j.doc["title"] = name;
  });
  if (!found) found = rename_media_job(s, user.uid, id, name);
  if (!found) return detail(r, 404, "job not found");
  LibraryState& st = library_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  st.renamed[id] = name;
  reply_json(r, 200, {{"job_id", id}, {"filename", name}});
}

// DELETE /api/v1/jobs/{id}
void delete_job(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  IdpUser user;
  if (!require_bearer(s, q, r, &user)) return;
  std::string id = q.matches[1];
  if (!jobs(s).remove(id) && !remove_media_job(s, user.uid, id))
    return detail(r, 404, "job not found");
  LibraryState& st = library_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  st.deleted.push_back(id);
  reply_json(r, 200, {{"deleted", true}, {"job_id", id}});
}

// Two folders of the account; items filed through POST .../items join them.
const std::pair<const char*, const char*> kFolders[] = {{"fld-meetings", "Meetings"},
                                                        {"fld-interviews", "Interviews"}};

nlohmann::json folder_doc(StandIn& s, const std::string& id, const std::string& name) {
  nlohmann::json items = nlohmann::json::array();
  if (id == "fld-meetings")
    items.push_back(
        {{"type", "transcript"}, {"job_id", "job-demo-1"}, {"title", "Team meeting.m4a"}});
  IntegrationsState& is = integrations_state(s);
  std::lock_guard<std::mutex> lk(is.m);
  if (auto it = is.folder_items.find(id); it != is.folder_items.end())
    for (const auto& item : it->second) items.push_back(item);
  return nlohmann::json{{"id", id}, {"name", name}, {"item_count", items.size()}, {"items", items}};
}

// GET /api/v1/library/folders
void list_folders(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, name] : kFolders) {
    auto d = folder_doc(s, id, name);
    d.erase("items");
    list.push_back(d);
  }
  reply_json(r, 200, {{"folders", list}});
}

// GET /api/v1/library/folders/{id}
void get_folder(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  if (!require_bearer(s, q, r)) return;
  std::string id = q.matches[1];
  for (const auto& [fid, name] : kFolders)
    if (id == fid) return reply_json(r, 200, {{"folder", folder_doc(s, fid, name)}});
  detail(r, 404, "folder not found");
}

// POST /_control/library
void set_knobs(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto body = parse_body(q);
  if (!body || !body->is_object()) return detail(r, 422, "a JSON object of knobs is expected");
  const auto& b = *body;
  LibraryState& st = library_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  if (b.contains("audio_form") && b["audio_form"].is_string()) st.audio_form = b["audio_form"];
  if (b.contains("audio_expired") && b["audio_expired"].is_boolean())
    st.audio_expired = b["audio_expired"];
  if (b.contains("audio_cut") && b["audio_cut"].is_boolean()) st.audio_cut = b["audio_cut"];
  if (b.contains("audio_status") && b["audio_status"].is_number_integer())
    st.audio_status = b["audio_status"];
  reply_json(r, 200, {{"ok", true}});
}

// GET /_control/library
void get_knobs(StandIn& s, const httplib::Request&, httplib::Response& r) {
  LibraryState& st = library_state(s);
  std::lock_guard<std::mutex> lk(st.m);
  reply_json(
      r, 200,
      {{"deleted", st.deleted}, {"renamed", st.renamed}, {"audio_downloads", st.audio_downloads}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  const std::string api = "/api/v1";
  srv.Get(api + R"(/jobs/([^/]+)/audio/url)", serve(s, audio_url));
  srv.Get(R"(/storage/audio/([^/]+)\.wav)", serve(s, storage_audio));
  srv.Get(api + R"(/jobs/([^/]+)/audio\.wav)", serve(s, job_audio));
  srv.Patch(api + R"(/jobs/([^/]+))", serve(s, rename_job));
  srv.Delete(api + R"(/jobs/([^/]+))", serve(s, delete_job));
  srv.Get(api + "/library/folders", serve(s, list_folders));
  srv.Get(api + R"(/library/folders/([^/]+))", serve(s, get_folder));
  srv.Post("/_control/library", serve(s, set_knobs));
  srv.Get("/_control/library", serve(s, get_knobs));
}

Registrar registrar("library", &install);

}  // namespace

}  // namespace standin
