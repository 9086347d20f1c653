/*
 * Carries out the user's actions on a transcript across the local store, its audio files and the
 * cloud service. The prefix of an id decides whether the service is involved when renaming or
 * deleting. Opening prefers the local copy and otherwise converts the service's document into one
 * and stores it. The order of steps matters: a rename asks the service first, so a refusal leaves
 * the local title as it was, while a delete clears the local side first and then the cloud jobs,
 * stopping at the first failure.
 */
#include "library/transcript_actions.h"

#include <cmath>
#include <cstdio>

#include "cloud/api.h"
#include "cloud/service_paths.h"
#include "cloud/transcription.h"
#include "core/services.h"
#include "core/text_util.h"
#include "library/audio_files.h"
#include "library/transcript_store.h"

namespace tallow {

namespace {

// Searching backwards from position 0 can match at the start alone, so the rest of a long string
// is not scanned.
bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A missing key, a null or a number written as text ("1.5") gives 0.0 instead of an exception from
// `get`.
double number_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// An element that is not an object, or lacks fields, still becomes a segment with defaults, so the
// copy has as many segments as the document's list.
LocalSegment segment_from_result(const Json& v) {
  LocalSegment s;
  s.speaker = "Speaker";
  if (!v.is_object()) return s;
  s.start = number_or_zero(v, "start");
  s.end = number_or_zero(v, "end");
  if (auto it = v.find("speaker"); it != v.end() && it->is_string())
    s.speaker = it->get<std::string>();
  if (auto it = v.find("text"); it != v.end() && it->is_string()) s.text = it->get<std::string>();
  return s;
}

// The segment list of a result document, or null when there is none.
const Json* result_segments(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  // `transcript.segments` wins whenever the key exists, even when its value is not an array; the
  // top-level list is not tried then, and the caller checks the type. The pointer leads into
  // `doc`, which must outlive it.
  if (auto t = doc.find("transcript"); t != doc.end() && t->is_object()) {
    if (auto s = t->find("segments"); s != t->end()) return &*s;
  }
  if (auto s = doc.find("segments"); s != doc.end()) return &*s;
  return nullptr;
}

Json answer_object(const std::string& filename, const std::string& job_id, Json result,
                   const std::optional<std::string>& source_path) {
  Json j = Json::object();
  j["filename"] = filename;
  j["job_id"] = job_id;
  j["result"] = std::move(result);
  j["source_path"] = source_path ? Json(*source_path) : Json(nullptr);
  return j;
}

// The date of a job's local copy: the job's own (the hint, in whole seconds) when it is a
// time after 1970 that a stored record holds, else now.
int64_t copy_date(std::optional<double> created_hint) {
  // The range is checked before the cast, since converting NaN or a double too large for `int64_t`
  // is undefined. 1700000000.9 becomes 1700000000; 0.5 and -3 give the present time.
  if (created_hint && std::isfinite(*created_hint) && *created_hint >= 1 && *created_hint < 1e15)
    return static_cast<int64_t>(std::floor(*created_hint));
  return now_secs();
}

}  // namespace

bool is_local_only_id(const std::string& id) {
  return starts_with(id, "local_") || starts_with(id, "live_");
}

LocalTranscript transcript_from_result(const std::string& id, const Json& doc,
                                       const std::optional<std::string>& title_hint,
                                       std::optional<double> duration_hint, int64_t created_at) {
  LocalTranscript t;
  t.id = id;
  t.title = title_hint ? *title_hint : "Cloud transcript";
  t.created_at = created_at < 0 ? 0 : created_at;
  t.source = "cloud";
  if (const Json* segs = result_segments(doc); segs && segs->is_array()) {
    t.segments.reserve(segs->size());
    for (const auto& s : *segs) t.segments.push_back(segment_from_result(s));
  }
  // A hint wins even when it is 0. Without one, the last segment in list order counts, not the
  // latest end: ends of 12.0 and then 9.5 give 9.5. With neither, the duration keeps the record's
  // default.
  if (duration_hint)
    t.duration_seconds = *duration_hint;
  else if (!t.segments.empty())
    t.duration_seconds = t.segments.back().end;
  return t;
}

Result<Json> open_transcript(const std::string& id, const std::optional<std::string>& title_hint,
                             std::optional<double> duration_hint,
                             std::optional<double> created_hint) {
  if (auto local = load_local_transcript(id); local) {
    // An empty local copy of a cloud transcript falls through, and its segments are asked of the
    // service. A local-only id has no job there, so its copy is the answer even without segments.
    if (!local->segments.empty() || is_local_only_id(id)) {
      Json answer = local_transcript_answer(*local);
      return answer;
    }
  }
  auto doc = cloud::fetch_job_result(id, "json");
  if (!doc) return err(cloud::api_error_message(doc.error()));
  LocalTranscript copy =
      transcript_from_result(id, *doc, title_hint, duration_hint, copy_date(created_hint));
  (void)save_local_transcript(copy);  // an unstorable id or a full disk: fetched again next time
  // The caller gets the service's own document, not the converted copy. The copy had to be built
  // earlier, because the document is moved away here.
  return answer_object(copy.title, id, std::move(*doc), std::nullopt);
}

Result<Json> rename_transcript(const std::string& id, const std::string& filename) {
  // The service and the local title both get this trimmed name, so they agree: "  Talk " becomes
  // "Talk" on both sides.
  const std::string name(trim_unicode_whitespace(filename));
  if (name.empty()) return err("filename required");
  if (!is_local_only_id(id)) {
    Json body = Json::object();
    body["filename"] = name;
    auto patched = cloud::authed_patch_json(cloud::paths::job(id), body);
    if (!patched) return err(cloud::api_error_message(patched.error()));
  }
  (void)modify_local_transcript(id, [&](LocalTranscript& t) { t.title = name; });
  // The local change's result is dropped because a cloud transcript may have no file here; its
  // rename on the service has already succeeded.
  Json answer = Json::object();
  answer["filename"] = name;
  answer["id"] = id;
  return answer;
}

// For "abc" with the twin " abc " this gives ["abc"]; for "local_1" with the twin "job9",
// ["job9"]; for "local_1" without a twin, an empty list, and the cascade then asks nothing of the
// service.
std::vector<std::string> cascade_cloud_ids(const std::string& id,
                                           const std::optional<std::string>& twin_id) {
  std::vector<std::string> ids;
  if (!is_local_only_id(id)) ids.push_back(id);
  if (twin_id) {
    std::string twin(trim_unicode_whitespace(*twin_id));
    if (!twin.empty() && !is_local_only_id(twin) && (ids.empty() || ids.front() != twin))
      ids.push_back(twin);
  }
  return ids;
}

Result<Json> delete_transcript_cascade(const std::string& id,
                                       const std::optional<std::string>& twin_id) {
  // Audio goes first: if that fails, the transcript's file and its cloud jobs are untouched and
  // the delete can be asked again.
  if (auto audio = remove_transcript_audio(id); !audio) return err(audio.error());

  // A transcript that has no file here is no failure: the store decides that from the
  // error's number where the delete happens; every failure it reports stops the cascade.
  if (auto gone = delete_local_transcript_file(id); !gone)
    return err("local delete failed: " + gone.error());

  // From here on the local file is gone, so an error returned below means that the cloud side
  // alone is unfinished.
  const std::vector<std::string> ids = cascade_cloud_ids(id, twin_id);
  Json results = Json::array();
  for (const auto& cloud_id : ids) {
    auto done = cloud::authed_delete(cloud::paths::job(cloud_id));
    Json row = Json::object();
    row["id"] = cloud_id;
    if (done) {
      row["status"] = "ok";
      results.push_back(std::move(row));
      continue;
    }
    const std::string text = cloud::api_error_message(done.error());
    std::fprintf(stderr, "[delete-cascade] cloud delete failed for %s: %s\n", cloud_id.c_str(),
                 text.c_str());
    std::fflush(stderr);
    // Only the service's own "no such job" counts as already deleted; a failure whose
    // text merely mentions 404 (a proxy page, a body quoting it) is a failure.
    const bool gone =
        done.error().kind == cloud::ApiError::Kind::Server && done.error().status == 404;
    // The ids after this one are not tried, and the rows gathered so far are lost with the error.
    // On a repeat, a job deleted earlier that the service answers with 404 becomes a "not_found"
    // row and the loop goes on.
    if (!gone) return err("cloud delete failed for " + cloud_id + ": " + text);
    row["status"] = "not_found";
    results.push_back(std::move(row));
  }

  Json answer = Json::object();
  answer["cloud"] = std::move(results);
  // Each id has a row by now, so `cloud_ids` and `cloud` match in length and order.
  Json id_list = Json::array();
  for (const auto& c : ids) id_list.push_back(c);
  answer["cloud_ids"] = std::move(id_list);
  answer["id"] = id;
  return answer;
}

// Unlike the cascade, this passes on the store's error without the "local delete failed: " prefix.
Status delete_local_copy(const std::string& id) {
  if (auto audio = remove_transcript_audio(id); !audio) return err(audio.error());
  return delete_local_transcript_file(id);
}

Result<uint64_t> delete_all_local_transcripts() {
  auto deleted = delete_all_local_transcript_files();
  if (!deleted) return err(deleted.error());
  // Audio is removed just for the files that went; a transcript whose file stayed keeps its audio.
  // A failure here changes neither the count nor the answer.
  for (const auto& id : deleted->removed) (void)remove_transcript_audio(id);
  // One failure replaces the count: with five files removed and one refused, the caller gets the
  // text of that one.
  if (!deleted->failures.empty()) {
    std::string text;
    for (const auto& f : deleted->failures) text += (text.empty() ? "" : "; ") + f;
    return err(text);
  }
  return static_cast<uint64_t>(deleted->removed.size());
}

}  // namespace tallow
