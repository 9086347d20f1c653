// The page commands over the local library.
#include <unistd.h>

#include <string>

#include "core/text_util.h"
#include "library/transcript_store.h"

namespace tallow {

namespace {

// Turns the outcome of `modify_local_transcript` into the page's answer: the changed transcript is
// dropped, so success is a bare null and only an error carries content.
Answer done(const Result<LocalTranscript>& r) {
  if (!r) return err(r.error());
  return Json(nullptr);
}

// A segment from the editor: missing or mistyped members take their defaults.
LocalSegment segment_from_page(const Json& v) {
  LocalSegment s;
  s.speaker = "Speaker";
  // An entry that isn't an object still yields a segment, so `update_cmd` stores as many segments
  // as the page sent, in the same order.
  if (!v.is_object()) return s;
  // Integers pass `is_number` too, so 3 becomes 3.0, while the string "3" leaves the default.
  if (auto it = v.find("start"); it != v.end() && it->is_number()) s.start = it->get<double>();
  if (auto it = v.find("end"); it != v.end() && it->is_number()) s.end = it->get<double>();
  if (auto it = v.find("speaker"); it != v.end() && it->is_string()) s.speaker = it->get<std::string>();
  if (auto it = v.find("text"); it != v.end() && it->is_string()) s.text = it->get<std::string>();
  return s;
}

Answer list_cmd(const Args&) {
  auto rows = list_local_transcript_files();
  if (!rows) return err(rows.error());
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(summary_to_json(r));
  return out;
}

Answer get_cmd(const Args& a) {
  std::string id = a.text("id");
  auto t = load_local_transcript(id);
  if (!t) return err(t.error());
  return Json(local_transcript_answer(*t));
}

Answer set_notes_cmd(const Args& a) {
  std::string id = a.text("id");
  std::string text = a.text("text");
  return done(modify_local_transcript(id, [&](LocalTranscript& t) {
    // Trimming only decides whether there are notes: "  " clears them, but " a " is stored with
    // its spaces.
    if (trim_unicode_whitespace(text).empty()) {
      t.notes.reset();
    } else {
      t.notes = text;
    }
  }));
}

Answer set_summary_cmd(const Args& a) {
  std::string id = a.text("id");
  Json summary = a.value("summary");
  return done(modify_local_transcript(id, [&](LocalTranscript& t) {
    // A JSON null removes the summary; other values replace it whole, with no merging into the old
    // one.
    if (summary.is_null()) {
      t.summary.reset();
    } else {
      t.summary = SortedJson(summary);
    }
  }));
}

Answer set_chat_cmd(const Args& a) {
  std::string id = a.text("id");
  std::vector<Json> chat = a.list("chat");
  return done(modify_local_transcript(id, [&](LocalTranscript& t) {
    std::vector<SortedJson> items;
    items.reserve(chat.size());
    for (const auto& c : chat) items.emplace_back(c);
    // The stored chat is replaced, not appended to, so the page has to send the full conversation
    // each time.
    t.chat = std::move(items);
  }));
}

Answer update_cmd(const Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> title = a.opt_text("title");
  std::vector<Json> segments = a.list("segments");
  std::vector<LocalSegment> next;
  next.reserve(segments.size());
  for (const auto& s : segments) next.push_back(segment_from_page(s));
  return done(modify_local_transcript(id, [&](LocalTranscript& t) {
    // Without a title the stored one stays, whereas the segments below are always replaced.
    if (title) t.title = *title;
    // The move empties `next`, so this callback can do its work only once.
    t.segments = std::move(next);
  }));
}

Answer delete_cmd(const Args& a) {
  std::string id = a.text("id");
  if (auto s = delete_local_transcript_file(id); !s) return err(s.error());
  return Json(nullptr);
}

// Deletes the files the listing read (not the files named after their stored ids), and
// counts only the files actually removed.
Answer delete_all_cmd(const Args&) {
  // Includes a transcript's other names, which `list_local_transcript_rows` hides; files the
  // listing could not turn into a row stay on disk.
  auto entries = list_local_transcript_entries();
  if (!entries) return err(entries.error());
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    auto lk = lock_library();
    // For a link this removes the link, not its target. A failure doesn't stop the loop: three
    // entries with one already gone answer 2.
    if (::unlink(e.file.c_str()) == 0) ++removed;
  }
  return Json(removed);
}

}  // namespace

void register_library_commands(CommandTable& table) {
  table.add_sync("list_local_transcripts", list_cmd);
  table.add_sync("get_local_transcript", get_cmd);
  table.add_sync("local_set_notes", set_notes_cmd);
  table.add_sync("local_set_summary", set_summary_cmd);
  table.add_sync("local_set_chat", set_chat_cmd);
  table.add_sync("update_local_transcript", update_cmd);
  table.add_sync("delete_local_transcript", delete_cmd);
  table.add_sync("delete_all_local_transcripts", delete_all_cmd);
}

}  // namespace tallow
