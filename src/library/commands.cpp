// The page commands over the local library, the transcript actions that reach the
// service too (open, rename, cascading delete), the storage figures and the folder picker.
//
// The listing is a task, not a call on the window's thread: it reads every transcript that
// changed since the last one (all of them the first time, 10,000 files in most of a
// second), and its answer reaches the page through the page queue like any other. Listings
// asked while one runs share it (transcript_store.h); each answers the rows of that look at
// the folder. The page takes a long listing in slices: the first call with `count` lists
// and answers the first rows with the listing's number, the next ones ask that listing's
// further rows, which are kept for a few listings and dropped at every delete.
#include "library/commands.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/command_table.h"
#include "core/runtime.h"
#include "core/services.h"
#include "library/audio_download.h"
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

// The listing's answer as the page last got it, with the rows it was written from. The
// store hands out the same row object for a file for as long as the file stays as it was,
// so the same rows in the same order give the same text, and that text is answered again
// as it is: a repeated visit of the Library screen neither writes nor copies it. The lock
// is taken once the rows are read (never around the reading) and kept while the text is
// written, so the text and its rows always go together; the text's buffer is written again
// only when no answer on its way holds it.
struct KeptListing {
  std::mutex mutex;
  std::vector<std::shared_ptr<const LocalTranscriptSummary>> rows;
  std::shared_ptr<std::string> text;
};

KeptListing& kept_listing() {
  static KeptListing* k = new KeptListing();
  return *k;
}

using RowList = std::vector<std::shared_ptr<const LocalTranscriptSummary>>;

// The deletes so far: a listing that a delete overtook answers its rows but keeps none of
// them (`forget_kept_listings`).
std::atomic<uint64_t> g_deletes{0};

// The listings whose rows the page may still ask for in slices, newest last; a listing
// with the same rows as the newest keeps its number.
struct SlicedListings {
  static constexpr size_t kKept = 4;
  std::mutex mutex;
  uint32_t last_number = 0;
  std::vector<std::pair<uint32_t, std::shared_ptr<const RowList>>> kept;
};

SlicedListings& sliced_listings() {
  static SlicedListings* s = new SlicedListings();
  return *s;
}

// {"from": n, "listing": n, "rows": [...], "total": n}, the rows written as the whole
// listing writes them.
EncodedJson slice_answer(uint32_t number, const RowList& rows, size_t from, size_t count) {
  from = std::min(from, rows.size());
  size_t to = from + std::min(count, rows.size() - from);
  size_t size = 80 + EncodedJson::kEnvelopeRoom;
  for (size_t k = from; k < to; ++k) size += summary_json_size_hint(*rows[k]) + 1;
  EncodedJson out;
  out.text.reserve(size);
  out.text += R"({"from":)";
  out.text += std::to_string(from);
  out.text += R"(,"listing":)";
  out.text += std::to_string(number);
  out.text += R"(,"rows":[)";
  for (size_t k = from; k < to; ++k) {
    if (k > from) out.text += ',';
    append_summary_json(out.text, *rows[k]);
  }
  out.text += R"(],"total":)";
  out.text += std::to_string(rows.size());
  out.text += '}';
  return out;
}

// A slice: `count` rows from `from` of the listing `listing` kept, or of a new listing when
// no number is given.
Reply list_local_transcripts_slice(uint32_t count, std::optional<uint32_t> listing, uint32_t from) {
  SlicedListings& s = sliced_listings();
  give_back_listing_memory_soon();
  if (listing) {
    std::shared_ptr<const RowList> rows;
    {
      std::lock_guard<std::mutex> lk(s.mutex);
      for (const auto& [n, r] : s.kept)
        if (n == *listing) rows = r;
    }
    if (!rows) return err("list: listing " + std::to_string(*listing) + " is no longer kept");
    return slice_answer(*listing, *rows, from, count);
  }
  const uint64_t deletes = g_deletes.load();
  auto listed = list_local_transcript_rows();
  if (!listed) return err(listed.error());
  auto rows = std::make_shared<const RowList>(std::move(*listed));
  uint32_t number;
  {
    std::lock_guard<std::mutex> lk(s.mutex);
    if (g_deletes.load() != deletes) {
      number = ++s.last_number;
    } else if (!s.kept.empty() && *s.kept.back().second == *rows) {
      number = s.kept.back().first;
      rows = s.kept.back().second;
    } else {
      number = ++s.last_number;
      s.kept.emplace_back(number, rows);
      if (s.kept.size() > SlicedListings::kKept) s.kept.erase(s.kept.begin());
    }
  }
  return slice_answer(number, *rows, from, count);
}

// After a delete: no listing kept for the page (its rows, their answer's text, the slices)
// holds the deleted transcript's title or words any longer. The page's next listing lists
// afresh; a slice asked of a listing dropped here is refused, and the page lists again.
void forget_kept_listings() {
  g_deletes.fetch_add(1);
  {
    KeptListing& kept = kept_listing();
    std::lock_guard<std::mutex> lk(kept.mutex);
    kept.rows.clear();
    kept.text.reset();
  }
  SlicedListings& s = sliced_listings();
  std::lock_guard<std::mutex> lk(s.mutex);
  s.kept.clear();
}

// The rows written straight into one buffer reserved up front: the text `to_compact` gives
// for the array of `summary_to_json` rows, without building that array. With `count`, a
// slice of them (above).
Reply list_local_transcripts(const Args& a) {
  if (auto count = a.opt_u32("count"))
    return list_local_transcripts_slice(*count, a.opt_u32("listing"), a.opt_u32("from").value_or(0));
  const uint64_t deletes = g_deletes.load();
  auto rows = list_local_transcript_rows();
  if (!rows) return err(rows.error());
  if (rows->size() >= kIndexedListingRows) give_back_listing_memory_soon();
  KeptListing& kept = kept_listing();
  std::lock_guard<std::mutex> lk(kept.mutex);
  EncodedJson out;
  if (kept.text && kept.rows == *rows) {
    out.kept = kept.text;
    return out;
  }
  size_t size = 2 + EncodedJson::kEnvelopeRoom;
  for (const auto& r : *rows) size += summary_json_size_hint(*r) + 1;
  // The last answer's buffer, once nothing else holds it: its pages are resident already.
  std::shared_ptr<std::string> text;
  if (kept.text && kept.text.use_count() == 1) {
    text = std::move(kept.text);
    text->clear();
  } else {
    text = std::make_shared<std::string>(EncodedJson::spare_buffer());
  }
  kept.text.reset();
  kept.rows.clear();
  text->reserve(size);  // pages never written to are never made resident
  *text += '[';
  for (size_t k = 0; k < rows->size(); ++k) {
    if (k) *text += ',';
    append_summary_json(*text, *(*rows)[k]);
  }
  *text += ']';
  if (g_deletes.load() == deletes) {
    kept.rows = std::move(*rows);
    kept.text = text;
  }
  out.kept = std::move(text);
  return out;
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
  Status s = delete_local_copy(id);
  forget_kept_listings();
  return done(s);
}

Answer delete_all_local_transcripts(const Args&) {
  auto removed = tallow::delete_all_local_transcripts();
  forget_kept_listings();
  if (!removed) return err(removed.error());
  return Json(*removed);
}

Answer open_transcript(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> title = a.opt_text("titleHint");
  std::optional<double> duration = a.opt_number("durationHint");
  return tallow::open_transcript(id, title, duration);
}

Answer rename_transcript(const Args& a) {
  std::string id = a.text("id");
  std::string filename = a.text("filename");
  return tallow::rename_transcript(id, filename);
}

Answer delete_transcript_cascade(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> twin = a.opt_text("cloudTwinId");
  auto answer = tallow::delete_transcript_cascade(id, twin);
  forget_kept_listings();
  return answer;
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
  return Json(lossy_utf8(**chosen));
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
