#include "library/transcripts.h"

#include <algorithm>

#include "core/strict_json.h"
#include "core/text_util.h"

namespace tallow {

using sjson::Kind;
using sjson::Reader;

namespace {

class PreviewBuilder {
 public:
  PreviewBuilder() { text_.reserve(240); }
  void add(std::string_view segment_text) {
    if (done_) return;
    if (!text_.empty()) text_ += ' ';
    text_ += trim_unicode_whitespace(segment_text);
    if (text_.size() > kPreviewBytes - 1) done_ = true;
  }
  bool done() const { return done_; }
  std::string finish() {
    truncate_at_char_boundary(text_, kPreviewBytes);
    return std::move(text_);
  }

 private:
  std::string text_;
  bool done_ = false;
};

// Tracks the keys of one object: known keys by flag, others by name, so any key given
// twice is refused.
class KeyTracker {
 public:
  explicit KeyTracker(Reader& r) : r_(r) {}
  void known(bool& seen, std::string_view key) {
    if (seen) r_.duplicate_field(std::string(key));
    seen = true;
  }
  void unknown(std::string_view key) {
    if (std::find(others_.begin(), others_.end(), key) != others_.end())
      r_.duplicate_field(std::string(key));
    others_.emplace_back(key);
  }

 private:
  Reader& r_;
  std::vector<std::string> others_;
};

// Reads one segment into `seg`. For the listing (`preview` set) only the text is kept,
// and only while the preview still takes text; the rest is checked, not converted.
void read_segment(Reader& r, LocalSegment& seg, PreviewBuilder* preview) {
  if (r.peek() != Kind::Object) r.invalid_type("struct LocalSegment");
  r.begin_object();
  KeyTracker keys(r);
  bool seen[4] = {};
  bool want_text = !preview || !preview->done();
  std::string_view k;
  while (r.next_key(k)) {
    if (k == "start" || k == "end") {
      keys.known(seen[k == "start" ? 0 : 1], k);
      if (preview) {
        if (r.peek() != Kind::Number) r.invalid_type("f64");
        r.check_number();
      } else {
        (k == "start" ? seg.start : seg.end) = sjson::read_f64(r);
      }
    } else if (k == "speaker") {
      keys.known(seen[2], k);
      if (preview) {
        r.check_string();
      } else {
        if (r.peek() != Kind::String) r.invalid_type("a string");
        r.read_string_into(seg.speaker);
      }
    } else if (k == "text") {
      keys.known(seen[3], k);
      if (!want_text) {
        r.check_string();
      } else {
        if (r.peek() != Kind::String) r.invalid_type("a string");
        r.read_string_into(seg.text);
      }
    } else {
      keys.unknown(k);
      r.skip_value();
    }
  }
  static const char* names[4] = {"start", "end", "speaker", "text"};
  for (int n = 0; n < 4; ++n)
    if (!seen[n]) r.missing_field(names[n]);
  if (preview && want_text) preview->add(seg.text);
}

// Reads the record; with `preview` set, segments feed the preview instead of the record.
LocalTranscript read_record(Reader& r, PreviewBuilder* preview) {
  if (r.peek() != Kind::Object) r.invalid_type("struct LocalTranscript");
  r.begin_object();
  LocalTranscript t;
  KeyTracker keys(r);
  bool seen[11] = {};
  std::string key;
  while (r.next_key(key)) {
    if (key == "id") {
      keys.known(seen[0], key);
      t.id = sjson::read_text(r);
    } else if (key == "title") {
      keys.known(seen[1], key);
      t.title = sjson::read_text(r);
    } else if (key == "created_at") {
      keys.known(seen[2], key);
      t.created_at = sjson::read_i64(r);
    } else if (key == "source_path") {
      keys.known(seen[3], key);
      t.source_path = sjson::read_opt_text(r);
    } else if (key == "source") {
      keys.known(seen[4], key);
      t.source = sjson::read_text(r);
    } else if (key == "model_id") {
      keys.known(seen[5], key);
      t.model_id = sjson::read_opt_text(r);
    } else if (key == "duration_seconds") {
      keys.known(seen[6], key);
      t.duration_seconds = sjson::read_f64(r);
    } else if (key == "segments") {
      keys.known(seen[7], key);
      if (r.peek() != Kind::Array) r.invalid_type("a sequence");
      r.begin_array();
      if (preview) {
        LocalSegment scratch;
        while (r.next_element()) read_segment(r, scratch, preview);
      } else {
        t.segments.clear();
        while (r.next_element()) {
          t.segments.emplace_back();
          read_segment(r, t.segments.back(), nullptr);
        }
      }
    } else if (key == "notes") {
      keys.known(seen[8], key);
      t.notes = sjson::read_opt_text(r);
    } else if (key == "summary") {
      keys.known(seen[9], key);
      if (r.peek() == Kind::Null) {
        r.read_null();
        t.summary.reset();
      } else if (preview) {
        r.skip_value();
      } else {
        t.summary = SortedJson(r.read_value());
      }
    } else if (key == "chat") {
      keys.known(seen[10], key);
      Kind k = r.peek();
      if (k == Kind::Null) {
        r.read_null();
        t.chat.reset();
      } else if (k != Kind::Array) {
        r.invalid_type("a sequence");
      } else if (preview) {
        r.skip_value();
      } else {
        std::vector<SortedJson> chat;
        r.begin_array();
        while (r.next_element()) chat.emplace_back(r.read_value());
        t.chat = std::move(chat);
      }
    } else {
      keys.unknown(key);
      r.skip_value();
    }
  }
  // Required keys: id, title, created_at, source, duration_seconds, segments.
  static const std::pair<int, const char*> required[] = {
      {0, "id"}, {1, "title"}, {2, "created_at"}, {4, "source"}, {6, "duration_seconds"}, {7, "segments"}};
  for (auto [k, name] : required)
    if (!seen[k]) r.missing_field(name);
  r.finish();
  return t;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<LocalTranscript> read_local_transcript(std::string_view bytes) {
  try {
    Reader r(bytes);
    return read_record(r, nullptr);
  } catch (const sjson::ReadFailure& f) {
    return err(f.error().text());
  }
}

Result<LocalTranscript> read_local_transcript_for_listing(std::string_view bytes,
                                                          std::string& preview) {
  try {
    Reader r(bytes);
    PreviewBuilder builder;
    LocalTranscript t = read_record(r, &builder);
    preview = builder.finish();
    return t;
  } catch (const sjson::ReadFailure& f) {
    return err(f.error().text());
  }
}

Json local_transcript_to_json(const LocalTranscript& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["created_at"] = t.created_at;
  j["source_path"] = opt(t.source_path);
  j["source"] = t.source;
  j["model_id"] = opt(t.model_id);
  j["duration_seconds"] = t.duration_seconds;
  Json segs = Json::array();
  for (const auto& s : t.segments) {
    Json o = Json::object();
    o["start"] = s.start;
    o["end"] = s.end;
    o["speaker"] = s.speaker;
    o["text"] = s.text;
    segs.push_back(std::move(o));
  }
  j["segments"] = std::move(segs);
  j["notes"] = opt(t.notes);
  j["summary"] = t.summary ? Json(*t.summary) : Json(nullptr);
  if (t.chat) {
    Json chat = Json::array();
    for (const auto& c : *t.chat) chat.push_back(Json(c));
    j["chat"] = std::move(chat);
  } else {
    j["chat"] = nullptr;
  }
  return j;
}

std::string write_local_transcript(const LocalTranscript& t) {
  return to_pretty(local_transcript_to_json(t));
}

SortedJson segments_to_value(const std::vector<LocalSegment>& segments) {
  SortedJson arr = SortedJson::array();
  for (const auto& s : segments)
    arr.push_back({{"start", s.start}, {"end", s.end}, {"speaker", s.speaker}, {"text", s.text}});
  return arr;
}

SortedJson local_transcript_answer(const LocalTranscript& t) {
  SortedJson a = SortedJson::object();
  a["job_id"] = t.id;
  a["filename"] = t.title;
  a["source_path"] = t.source_path ? SortedJson(*t.source_path) : SortedJson(nullptr);
  SortedJson transcript = SortedJson::object();
  transcript["segments"] = segments_to_value(t.segments);
  a["result"] = SortedJson::object();
  a["result"]["transcript"] = std::move(transcript);
  return a;
}

LocalTranscriptSummary make_summary(const LocalTranscript& t, uint64_t size_bytes,
                                    std::string preview) {
  LocalTranscriptSummary s;
  s.id = t.id;
  s.title = t.title;
  s.created_at = t.created_at;
  s.source_path = t.source_path;
  s.source = t.source;
  s.model_id = t.model_id;
  s.duration_seconds = t.duration_seconds;
  s.size_bytes = size_bytes;
  s.preview = std::move(preview);
  return s;
}

Json summary_to_json(const LocalTranscriptSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["created_at"] = s.created_at;
  j["source_path"] = opt(s.source_path);
  j["source"] = s.source;
  j["model_id"] = opt(s.model_id);
  j["duration_seconds"] = s.duration_seconds;
  j["size_bytes"] = s.size_bytes;
  j["preview"] = s.preview;
  return j;
}

std::string build_preview(const std::vector<LocalSegment>& segments) {
  PreviewBuilder b;
  for (const auto& s : segments) b.add(s.text);
  return b.finish();
}

}  // namespace tallow
