/*
 * Checks how a local transcript is read, written and summarised, with golden files and tables of
 * small JSON texts. A text goes through read_local_transcript into a LocalTranscript, which is
 * then written back or turned into an answer or a listing row. Where two routes must agree, both
 * get the same input: the reader beside the listing reader, and the row writer beside the general
 * JSON writer. The last two tables cover the preview text and the byte cut that must not split a
 * character.
 */
#include "library/transcripts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/text_util.h"
#include "golden_files.h"

using namespace tallow;

namespace {

// Builds a one-line object whose fixed part takes 99 bytes, so `segments` begins at column 100
// and, with the default `[]`, `extra_members` at column 102. The columns in the error table below
// follow from this, so a change to the literal shifts them. `extra_members` has to bring its own
// leading comma.
std::string minimal(const std::string& extra_members = "", const std::string& segments = "[]") {
  return R"({"id": "a", "title": "t", "created_at": 5, "source": "cloud", "duration_seconds": 1.5, "segments": )" +
         segments + extra_members + "}";
}

}  // namespace

// The golden input and the golden output are two different documents: the reader takes the stored
// one and the writer gives its own fixed form. Reading that form again must yield an equal
// transcript and the same bytes, so a further save changes nothing.
TEST(TranscriptFile, RoundTripMatchesGolden) {
  auto t = read_local_transcript(golden::read("transcript_stored.json"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->title, "Caf\xC3\xA9 meeting");
  EXPECT_EQ(t->duration_seconds, 12.0);
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[1], (LocalSegment{1.5, 3.25, "B", "tab\there \xC3\xA9"}));
  EXPECT_FALSE(t->chat);
  std::string written = write_local_transcript(*t);
  EXPECT_EQ(written, golden::read("transcript_written.json"));  // 11 keys, nulls, no "language"
  auto again = read_local_transcript(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *t);
  EXPECT_EQ(write_local_transcript(*again), written);
}

TEST(TranscriptFile, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Where the column points depends on the error. A wrong type or value is reported at the first
  // byte of the value, a duplicate at the opening quote of the second key, and a missing field at
  // the closing brace of its object. In `{"title": "t"}` that brace is byte 14; after the 102
  // bytes of minimal() and a space, the stray x is byte 104.
  const Case cases[] = {
      {"integer duration", minimal(), ""},
      {"null summary and no chat",
       minimal(R"(, "summary": null, "notes": null, "source_path": null)"), ""},
      {"chat list of anything", minimal(R"(, "chat": [1, "x", {"b": 1, "a": 2}, null])"), ""},
      {"unknown keys skipped", minimal(R"(, "language": {"deep": [1]})"), ""},
      {"extreme created_at",
       R"({"id": "a", "title": "", "created_at": -9223372036854775808, "source": "", "duration_seconds": 0, "segments": []})",
       ""},
      {"null duration",
       R"({"id": "a", "title": "t", "created_at": 5, "source": "cloud", "duration_seconds": null, "segments": []})",
       "invalid type: null, expected f64 at line 1 column 83"},
      {"fractional created_at",
       R"({"id": "a", "title": "t", "created_at": 1.5, "source": "cloud", "duration_seconds": 1, "segments": []})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 41"},
      {"created_at above i64",
       R"({"id": "a", "title": "t", "created_at": 9223372036854775808, "source": "c", "duration_seconds": 1, "segments": []})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {"segment without text", minimal("", R"([{"start": 0, "end": 1, "speaker": "A"}])"),
       "missing field `text` at line 1 column 138"},
      {"segment without speaker", minimal("", R"([{"start": 0, "end": 1, "text": "x"}])"),
       "missing field `speaker` at line 1 column 135"},
      {"segment as a string", minimal("", R"(["x"])"),
       "invalid type: string \"x\", expected struct LocalSegment at line 1 column 101"},
      {"duplicate title", "{\"id\": \"a\",\n \"title\": \"t\",\n \"title\": \"u\"}",
       "duplicate field `title` at line 3 column 2"},
      {"duplicate unknown key", minimal(R"(, "x": 1, "x": 2)"),
       "duplicate field `x` at line 1 column 112"},
      {"duplicate key in a segment", minimal("", R"([{"start": 0, "start": 1}])"),
       "duplicate field `start` at line 1 column 114"},
      {"missing id", R"({"title": "t"})", "missing field `id` at line 1 column 14"},
      {"string for a number",
       minimal("", R"([{"start": "0", "end": 1, "speaker": "A", "text": ""}])"),
       "invalid type: string \"0\", expected f64 at line 1 column 111"},
      {"chat not a list", minimal(R"(, "chat": {})"),
       "invalid type: map, expected a sequence at line 1 column 112"},
      {"trailing garbage", minimal() + " x", "trailing characters at line 1 column 104"},
      {"invalid UTF-8 in a text", minimal(", \"notes\": \"\xC3\""),
       "invalid unicode code point at line 1 column 114"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_local_transcript(c.text);
    std::string preview;
    auto l = read_local_transcript_for_listing(c.text, preview);
    if (c.error.empty()) {
      // The streamed error() is evaluated just when the assertion fails, so a successful result is
      // not asked for its error.
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(l) << l.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      ASSERT_FALSE(l);  // the listing refuses exactly what the reader refuses
      EXPECT_EQ(l.error(), c.error);
    }
  }
}

TEST(TranscriptFile, SummaryAndChatComeBackWithSortedMembers) {
  auto t = read_local_transcript(
      minimal(R"(, "summary": {"b": {"d": 1, "c": 2}, "a": 0}, "chat": [{"z": 1, "y": 2}])"));
  ASSERT_TRUE(t) << t.error();
  Json j = local_transcript_to_json(*t);
  EXPECT_EQ(j["summary"].dump(), R"({"a":0,"b":{"c":2,"d":1}})");
  EXPECT_EQ(j["chat"].dump(), R"([{"y":2,"z":1}])");
}

// The answer renames the id to `job_id` and the title to `filename` and leaves the notes out,
// while the summary keeps the names in a key order that is not alphabetical. An absent source path
// is written as null, not dropped.
TEST(TranscriptFile, AnswerAndSummaryForms) {
  LocalTranscript t;
  t.id = "job";
  t.title = "My title";
  t.segments = {{0.0, 2.5, "A", "hi"}};
  t.notes = "n";
  EXPECT_EQ(
      Json(local_transcript_answer(t)).dump(),
      R"({"filename":"My title","job_id":"job","result":{"transcript":{"segments":[{"end":2.5,"speaker":"A","start":0.0,"text":"hi"}]}},"source_path":null})");
  t.source_path = "/m.mp3";
  EXPECT_EQ(local_transcript_answer(t)["source_path"], "/m.mp3");

  t.created_at = 7;
  t.duration_seconds = 3;
  EXPECT_EQ(
      summary_to_json(make_summary(t, 99, "hi")).dump(),
      R"({"id":"job","title":"My title","created_at":7,"source_path":"/m.mp3","source":"","model_id":null,"duration_seconds":3.0,"size_bytes":99,"preview":"hi"})");
}

// The listing's own writer against the general one, on the texts and numbers where
// writers differ: escapes, control characters, text that is not UTF-8, number forms.
TEST(TranscriptFile, ListingRowTextIsWhatTheJsonWriterGives) {
  // The length 55 is given for the text with the control characters because a string built from
  // the bare literal would end at its NUL byte.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 bell \x07 bs \b tab \t nl \n ff \f cr \r esc \x1b us \x1f del \x7f", 55),
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\x99 </script>",
      "bad \xFF\xFE end",  // not UTF-8
      "cut \xC3",          // a character cut short
      "overlong \xC0\xAF surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80",
  };
  const std::vector<double> numbers = {0.0,
                                       -0.0,
                                       3.0,
                                       42.5,
                                       0.1,
                                       1e-7,
                                       123456789.125,
                                       1e21,
                                       -2.5e-300,
                                       1.7976931348623157e308,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity()};
  // With 8 texts and 12 numbers, 12 rows run and the texts wrap round: row 9 pairs texts[1] with
  // numbers[9]. The tests on k % 2 and k % 3 switch the optional fields at different rates, so a
  // present or absent source_path meets both a present and an absent model_id.
  for (size_t k = 0; k < std::max(texts.size(), numbers.size()); ++k) {
    LocalTranscriptSummary s;
    const std::string& text = texts[k % texts.size()];
    s.id = "id" + std::to_string(k);
    s.title = text;
    s.created_at = k % 2 ? std::numeric_limits<int64_t>::min() : int64_t{1'700'000'000};
    if (k % 3) s.source_path = "/media/" + text;
    s.source = k % 2 ? "cloud" : text;
    if (k % 2) s.model_id = text;
    s.duration_seconds = numbers[k % numbers.size()];
    s.size_bytes = k % 2 ? std::numeric_limits<uint64_t>::max() : k;
    s.preview = text + " " + text;
    SCOPED_TRACE(k);
    std::string out = "[";
    append_summary_json(out, s);
    EXPECT_EQ(out, "[" + to_compact(summary_to_json(s)));
  }
}

TEST(TranscriptFile, PreviewRules) {
  auto segs = [](std::vector<std::string> texts) {
    std::vector<LocalSegment> out;
    for (auto& t : texts) out.push_back({0, 0, "S", t});
    return out;
  };
  // Kept apart from the text that follows it, since a `b` written right after \xA9 in one literal
  // would be read as a further digit of the escape.
  const std::string two_byte = "\xC3\xA9";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string preview;
  };
  // The text is cut at 220 bytes, and a segment is preceded by a space once the preview holds
  // something, even if the segment is empty. So 218 letters, a space and `bcd` make 222 bytes, of
  // which the `b` is the last to stay, and 219 letters followed by an empty segment end in a
  // space.
  const Case cases[] = {
      {"trimmed and joined", {" Hello ", "world"}, "Hello world"},
      {"empty between gives two spaces", {"a", "", "b"}, "a  b"},
      {"leading empties add nothing", {"", " \t", "a"}, "a"},
      {"unicode white space trimmed", {"\xE3\x80\x80x\xC2\xA0", "y"}, "x y"},
      {"one long segment cut at 220", {std::string(300, 'a'), "never"}, std::string(220, 'a')},
      {"cut before a two-byte character",
       {std::string(219, 'a') + two_byte + "b"},
       std::string(219, 'a')},
      {"stops once past 219", {std::string(219, 'a') + "b", "c"}, std::string(219, 'a') + "b"},
      {"exactly 219 takes the next", {std::string(218, 'a'), "bcd"}, std::string(218, 'a') + " b"},
      {"may end with a space", {std::string(219, 'a'), ""}, std::string(219, 'a') + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_preview(segs(c.texts)), c.preview);
  }
}

TEST(TextUtil, TruncateAtCharBoundary) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  // A limit inside a character moves back to that character's first byte. Two bytes of a, C3, A9
  // would end after C3, so `a` is left, and a four-byte character under a limit of 3 leaves
  // nothing. A limit at or past the length changes nothing.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    truncate_at_char_boundary(s, c.n);
    EXPECT_EQ(s, c.out) << c.in << " " << c.n;
  }
}
