// The page commands over the local library, the transcript actions that reach the
// service too (open, rename, cascading delete), the storage figures and the folder picker.
//
// The listing is a task, not a call on the window's thread: it reads every transcript that
// changed since the last one (all of them the first time, 10,000 files in most of a
// second), and its answer reaches the page through the page queue like any other. Listings
// asked while one runs share it (listing.h); each answers the rows of that look at the
// folder. The page takes a long listing in slices: the first call with `count` lists and
// answers the first rows with the listing's number, the next ones ask that listing's
// further rows, which are kept for a few listings and dropped at every delete.
#include "library/commands.h"

#include <algorithm>
#include <string>

#include "core/command_table.h"
#include "core/path_handle.h"
#include "core/runtime.h"
#include "core/services.h"
#include "library/audio_download.h"
#include "library/listing.h"
#include "library/storage.h"
#include "library/transcript_actions.h"
#include "library/transcript_store.h"

namespace tallow {

namespace commands {
namespace {

Answer done(const Status& s) {
  if (!s) return err(s.error());
  return Json(nullptr);
}

// A value stored directly under a key of the transcript record must read back: the
// record's own object is one level of the reader's nesting limit.
constexpr size_t kMaxStoredDepth = kMaxJsonDepth - 1;

void check_storable(const char* key, size_t depth) {
  if (depth > kMaxStoredDepth)
    throw ArgError{key, "nested deeper than " + std::to_string(kMaxStoredDepth) + " levels"};
}

// A segment from the editor: missing or mistyped members take their defaults.
LocalSegment segment_from_page(const Json& v) {
  LocalSegment s;
  s.speaker = "Speaker";
  if (!v.is_object()) return s;
  if (auto it = v.find("start"); it != v.end() && it->is_number()) s.start = it->get<double>();
  if (auto it = v.find("end"); it != v.end() && it->is_number()) s.end = it->get<double>();
  if (auto it = v.find("speaker"); it != v.end() && it->is_string())
    s.speaker = it->get<std::string>();
  if (auto it = v.find("text"); it != v.end() && it->is_string()) s.text = it->get<std::string>();
  return s;
}

// The whole listing, or with `count` a slice of it (listing.h).
Reply list_local_transcripts(const Args& a) {
  Result<EncodedJson> answer = [&] {
    if (auto count = a.opt_u32("count"))
      return listing_slice_answer(*count, a.opt_u32("listing"), a.opt_u32("from").value_or(0));
    return listing_answer();
  }();
  if (!answer) return err(answer.error());
  return std::move(*answer);
}

Answer get_local_transcript(const Args& a) {
  std::string id = a.text("id");
  auto t = load_local_transcript(id);
  if (!t) return err(t.error());
  return Json(local_transcript_answer(*t));
}

Answer local_set_notes(const Args& a) {
  std::string id = a.text("id");
  std::string text = a.text("text");
  return done(set_transcript_notes(id, text));
}

Answer local_set_summary(const Args& a) {
  std::string id = a.text("id");
  Json summary = a.value("summary");
  check_storable("summary", json_depth(summary));
  std::optional<SortedJson> value;
  if (!summary.is_null()) value = SortedJson(summary);
  return done(set_transcript_summary(id, std::move(value)));
}

Answer local_set_chat(const Args& a) {
  std::string id = a.text("id");
  std::vector<Json> chat = a.list("chat");
  size_t chat_depth = 1;  // the list itself
  for (const auto& c : chat) chat_depth = std::max(chat_depth, 1 + json_depth(c));
  check_storable("chat", chat_depth);
  std::vector<SortedJson> items;
  items.reserve(chat.size());
  for (const auto& c : chat) items.emplace_back(c);
  return done(set_transcript_chat(id, std::move(items)));
}

Answer update_local_transcript(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> title = a.opt_text("title");
  std::vector<Json> segments = a.list("segments");
  std::vector<LocalSegment> next;
  next.reserve(segments.size());
  for (const auto& s : segments) next.push_back(segment_from_page(s));
  return done(update_transcript(id, title, std::move(next)));
}

Answer delete_local_transcript(const Args& a) {
  std::string id = a.text("id");
  return done(delete_local_copy(id));
}

Answer delete_all_local_transcripts(const Args&) {
  auto removed = tallow::delete_all_local_transcripts();
  if (!removed) return err(removed.error());
  return Json(*removed);
}

Answer open_transcript(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> title = a.opt_text("titleHint");
  std::optional<double> duration = a.opt_number("durationHint");
  std::optional<double> created = a.opt_number("createdAtHint");
  return tallow::open_transcript(id, title, duration, created);
}

Answer rename_transcript(const Args& a) {
  std::string id = a.text("id");
  std::string filename = a.text("filename");
  return tallow::rename_transcript(id, filename);
}

Answer delete_transcript_cascade(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> twin = a.opt_text("cloudTwinId");
  return tallow::delete_transcript_cascade(id, twin);
}

Answer app_data_stats(const Args&) {
  return tallow::app_data_stats();
}

Answer clear_temp(const Args&) {
  auto freed = tallow::clear_temp();
  if (!freed) return err(freed.error());
  return Json(*freed);
}

Answer pick_folder(const Args&) {
  auto job = rt::spawn_blocking(
      []() -> std::optional<std::string> {
        Dialogs* d = services().dialogs;
        return d ? d->choose_folder() : std::nullopt;
      },
      "dialog");
  auto chosen = job.wait();
  if (!chosen) return err("dialog join: " + chosen.error());
  if (!*chosen) return Json(nullptr);
  return Json(path_handle(**chosen));
}

Answer download_cloud_audio(const Args& a) {
  auto path = fetch_cloud_audio(a.text("jobId"));
  if (!path) return err(path.error());
  return Json(*path);
}

}  // namespace
}  // namespace commands

void register_library_commands(CommandTable& table) {
  using namespace commands;
  table.add_async("list_local_transcripts", list_local_transcripts);
  table.add_sync("get_local_transcript", get_local_transcript);
  table.add_sync("local_set_notes", local_set_notes);
  table.add_sync("local_set_summary", local_set_summary);
  table.add_sync("local_set_chat", local_set_chat);
  table.add_sync("update_local_transcript", update_local_transcript);
  table.add_sync("delete_local_transcript", delete_local_transcript);
  table.add_sync("delete_all_local_transcripts", commands::delete_all_local_transcripts);
  table.add_async("open_transcript", commands::open_transcript);
  table.add_async("rename_transcript", commands::rename_transcript);
  table.add_async("delete_transcript_cascade", commands::delete_transcript_cascade);
  table.add_sync("app_data_stats", commands::app_data_stats);
  table.add_sync("clear_temp", commands::clear_temp);
  table.add_async("pick_folder", commands::pick_folder);
  table.add_async("download_cloud_audio", commands::download_cloud_audio);
}

}  // namespace tallow
