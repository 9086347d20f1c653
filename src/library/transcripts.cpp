/*
 * Turns stored transcript bytes into records, and records into the JSON used by the page and the
 * disk. The same field tables serve the full read and the listing read: a PreviewBuilder pointer,
 * null for the full read, passes from read_record through RecordRead to each segment and decides
 * whether values are kept or merely checked. Read failures travel as exceptions up to the two
 * public readers, which turn them into an error Result. A listing row can be written as a JSON
 * value or appended straight to a buffer, and both routes must give the same bytes.
 */
#include "library/transcripts.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/record_reader.h"
#include "core/strict_json.h"
#include "core/text_util.h"

namespace tallow {

using sjson::Field;
using sjson::Kind;
using sjson::OtherKeys;
using sjson::Reader;

namespace {

class PreviewBuilder {
 public:
  PreviewBuilder() { text_.reserve(240); }
  // The separator goes in before the trimmed text is known, so a blank segment still adds a space
  // once the preview has begun: "a", " ", "b" come out with two spaces between a and b.
  void add(std::string_view segment_text) {
    if (done_) return;
    if (!text_.empty()) text_ += ' ';
    text_ += trim_unicode_whitespace(segment_text);
    // A text of 219 bytes still takes another segment, one of 220 closes the builder. The last
    // segment is appended whole, so text_ may be far longer than the limit until finish() cuts it.
    if (text_.size() > kPreviewBytes - 1) done_ = true;
  }
  bool done() const { return done_; }
  std::string finish() {
    // A character that straddles the limit is dropped whole: with a two-byte character at bytes
    // 220 and 221, the preview ends at 219 bytes. The text is moved out, so a builder serves for
    // one preview.
    truncate_at_char_boundary(text_, kPreviewBytes);
    return std::move(text_);
  }

 private:
  std::string text_;
  bool done_ = false;
};

// A segment being read: for the listing (`preview` set) only the text is kept, and only
// while the preview still takes text; the rest is checked, not converted.
struct SegmentRead {
  LocalSegment& seg;
  PreviewBuilder* preview;
  bool want_text;
};

void read_time(Reader& r, const SegmentRead& s, double& out) {
  if (s.preview) {
    if (r.peek() != Kind::Number) r.invalid_type("f64");
    r.check_number();
  } else {
    out = sjson::read_f64(r);
  }
}

// The handlers capture nothing, so the table is built once and the state of a single read reaches
// them through SegmentRead. The trailing true marks a required key.
void read_segment(Reader& r, LocalSegment& seg, PreviewBuilder* preview) {
  static const Field<SegmentRead> fields[] = {
      {"start", [](Reader& r, SegmentRead& s) { read_time(r, s, s.seg.start); }, true},
      {"end", [](Reader& r, SegmentRead& s) { read_time(r, s, s.seg.end); }, true},
      {"speaker",
       [](Reader& r, SegmentRead& s) {
         if (s.preview) {
           r.check_string();
         } else {
           if (r.peek() != Kind::String) r.invalid_type("a string");
           r.read_string_into(s.seg.speaker);
         }
       },
       true},
      {"text",
       [](Reader& r, SegmentRead& s) {
         if (!s.want_text) {
           r.check_string();
         } else {
           if (r.peek() != Kind::String) r.invalid_type("a string");
           r.read_string_into(s.seg.text);
         }
       },
       true},
  };
  if (r.peek() != Kind::Object) r.invalid_type("struct LocalSegment");
  r.begin_object();
  // The text is wanted in a full read, or while the preview is still open. Once the preview has
  // reached 220 bytes, later texts are checked but not copied.
  SegmentRead s{seg, preview, !preview || !preview->done()};
  sjson::read_fields(r, s, fields, OtherKeys::SkipOnce);
  // Added after the whole object is read, so the text counts only if its segment passed the
  // checks, whatever the order of its keys.
  if (preview && s.want_text) preview->add(seg.text);
}

// A record being read; with `preview` set, segments feed the preview instead of the record.
struct RecordRead {
  LocalTranscript& t;
  PreviewBuilder* preview;
};

void read_segments(Reader& r, RecordRead& rec) {
  if (r.peek() != Kind::Array) r.invalid_type("a sequence");
  r.begin_array();
  if (rec.preview) {
    // One scratch segment is reused for the whole array, so the listing read does not pile up
    // segments in memory.
    LocalSegment scratch;
    while (r.next_element()) read_segment(r, scratch, rec.preview);
  } else {
    rec.t.segments.clear();
    while (r.next_element()) {
      // Appended first and filled in place. The reference from back() holds until the next
      // emplace_back, which may move the storage.
      rec.t.segments.emplace_back();
      read_segment(r, rec.t.segments.back(), nullptr);
    }
  }
}

void read_summary(Reader& r, RecordRead& rec) {
  if (r.peek() == Kind::Null) {
    r.read_null();
    rec.t.summary.reset();
  } else if (rec.preview) {
    // A listing record has no summary even when the file has one, so writing such a record back
    // would lose it. The same goes for chat and segments.
    r.skip_value();
  } else {
    rec.t.summary = SortedJson(r.read_value());
  }
}

void read_chat(Reader& r, RecordRead& rec) {
  Kind k = r.peek();
  if (k == Kind::Null) {
    r.read_null();
    rec.t.chat.reset();
  } else if (k != Kind::Array) {
    // The kind is tested before the listing branch, so a chat of the wrong type fails in both
    // reads.
    r.invalid_type("a sequence");
  } else if (rec.preview) {
    r.skip_value();
  } else {
    // Filled aside and moved in when complete. An empty array gives a chat that is present but
    // empty, which is written back as [] and not as null.
    std::vector<SortedJson> chat;
    r.begin_array();
    while (r.next_element()) chat.emplace_back(r.read_value());
    rec.t.chat = std::move(chat);
  }
}

LocalTranscript read_record(Reader& r, PreviewBuilder* preview) {
  static const Field<RecordRead> fields[] = {
      {"id", [](Reader& r, RecordRead& x) { x.t.id = sjson::read_text(r); }, true},
      {"title", [](Reader& r, RecordRead& x) { x.t.title = sjson::read_text(r); }, true},
      {"created_at", [](Reader& r, RecordRead& x) { x.t.created_at = sjson::read_i64(r); }, true},
      {"source_path", [](Reader& r, RecordRead& x) { x.t.source_path = sjson::read_opt_text(r); }},
      {"source", [](Reader& r, RecordRead& x) { x.t.source = sjson::read_text(r); }, true},
      {"model_id", [](Reader& r, RecordRead& x) { x.t.model_id = sjson::read_opt_text(r); }},
      {"duration_seconds",
       [](Reader& r, RecordRead& x) { x.t.duration_seconds = sjson::read_f64(r); }, true},
      {"segments", read_segments, true},
      {"notes", [](Reader& r, RecordRead& x) { x.t.notes = sjson::read_opt_text(r); }},
      {"summary", read_summary},
      {"chat", read_chat},
  };
  if (r.peek() != Kind::Object) r.invalid_type("struct LocalTranscript");
  r.begin_object();
  LocalTranscript t;
  RecordRead rec{t, preview};
  sjson::read_fields(r, rec, fields, OtherKeys::SkipOnce);
  r.finish();
  return t;
}

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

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
    // Reached only when the whole record was read, so on an error the caller's string keeps its
    // old content.
    preview = builder.finish();
    return t;
  } catch (const sjson::ReadFailure& f) {
    return err(f.error().text());
  }
}

Json local_transcript_to_json(const LocalTranscript& t) {
  // The key order in the file is the order of these assignments, so moving a line changes the
  // stored form.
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

// The size and the preview come from the caller, because a record read for the listing has no
// segments left to build a preview from.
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

// append_summary_json writes the same row by hand: a key added or moved here must change there
// too, and a new key also affects the size hint.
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

namespace {

// A text as the compact writer quotes it: the quote, the backslash and the control
// characters escaped (the short forms where JSON has them), all else as it is. Text that
// is not valid UTF-8 goes through the writer itself, which replaces what is invalid.
void append_json_text(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    out += to_compact(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above can pass as plain because the text is already known to be valid
    // UTF-8. 0x7f is not escaped either.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs: in ab"c the quote at index 2 flushes two bytes, and the next
    // run starts at index 3.
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // The control characters left here are below 0x20, so two hex digits are enough: 0x1f
        // gives 1 and f after the two zeros.
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void append_json_optional_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_text(out, *s);
  } else {
    out += "null";
  }
}

template <class Int>
void append_json_integer(std::string& out, Int v) {
  // Twenty characters hold the longest 64-bit value, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The writer's own number form (shortest text that reads back, "3.0" for whole values,
// null for what JSON cannot hold).
void append_json_double(std::string& out, double v) {
  // Must come first, since the library's to_chars takes finite values only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  append_json_text(out, s);
}

void append_json_number(std::string& out, double v) {
  append_json_double(out, v);
}

void append_summary_json(std::string& out, const LocalTranscriptSummary& s) {
  out += R"({"id":)";
  append_json_text(out, s.id);
  out += R"(,"title":)";
  append_json_text(out, s.title);
  out += R"(,"created_at":)";
  append_json_integer(out, s.created_at);
  out += R"(,"source_path":)";
  append_json_optional_text(out, s.source_path);
  out += R"(,"source":)";
  append_json_text(out, s.source);
  out += R"(,"model_id":)";
  append_json_optional_text(out, s.model_id);
  out += R"(,"duration_seconds":)";
  append_json_double(out, s.duration_seconds);
  out += R"(,"size_bytes":)";
  append_json_integer(out, s.size_bytes);
  out += R"(,"preview":)";
  append_json_text(out, s.preview);
  out += '}';
}

// The fixed parts come to 193, rounded up to 200. Escapes can outgrow the hint, as a line break
// takes two bytes and some control characters six; the buffer then has to grow.
size_t summary_json_size_hint(const LocalTranscriptSummary& s) {
  // The keys, quotes and punctuation take 124 bytes, the three numbers at most 65 and the
  // two nulls 4 more.
  return 200 + s.id.size() + s.title.size() + (s.source_path ? s.source_path->size() : 0) +
         s.source.size() + (s.model_id ? s.model_id->size() : 0) + s.preview.size();
}

std::string build_preview(const std::vector<LocalSegment>& segments) {
  PreviewBuilder b;
  for (const auto& s : segments) b.add(s.text);
  return b.finish();
}

}  // namespace tallow
