/*
 * Pins the exact text and behaviour of the settings reader and writers. A Settings record goes out
 * through write_settings_json, is compared byte for byte with golden files, and comes back through
 * read_settings_json. A table then feeds small JSON texts to the reader and expects either a
 * record, checked after normalise_settings, or one exact error message. The last two tests cover
 * the in-memory forms, settings_from_json and settings_to_json, which differ from the file form in
 * error positions and in how the Notion token is treated.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "golden_files.h"

using namespace tallow;

TEST(SettingsFile, DefaultFileMatchesGolden) {
  std::string text = write_settings_json(default_settings());
  EXPECT_EQ(text, golden::read("default_settings.json"));
  // Newlines separate lines here and none ends the text, so 26 of them make 27 lines and the last
  // character is the closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 27);
  EXPECT_EQ(text.back(), '}');
}

TEST(SettingsFile, FullRecordMatchesGoldenAndReadsBack) {
  Settings s;
  // Aggregate initialisation goes by position, so reordering the fields of these structs would
  // change what the values below mean, and two swapped bools would still compile.
  s.watch = {"/home/u/In box", true, "fold-1", true};
  s.webhook.url = "https://hooks.example/x";
  // Given out of order on purpose: the map sorts by byte, so upper case comes first and the order
  // becomes Authorization, X-b, x-a. The last value is a two-byte UTF-8 character.
  s.webhook.headers = {{"X-b", "2"}, {"Authorization", "Bearer t"}, {"x-a", "\xC3\xA9"}};
  s.webhook.max_attempts = 5;
  s.webhook.enabled = true;
  s.notion = {"secret-token", "db", true};
  s.obsidian = {"/vault", "", true};
  // The fields are at, url, status, ok and message. The entries cover a negative time, an empty
  // url, a zero status, and a message whose tab, control byte and quotes must be escaped in JSON
  // and restored on reading.
  s.webhook_log = {{-5, "u", 200, true, "delivered (12 bytes)"},
                   {7, "", 0, false, "tab\there \x01\"q\""}};
  s.local_model = "m";
  s.recordings_dir = "/rec";
  std::string text = write_settings_json(s);
  EXPECT_EQ(text, golden::read("full_settings.json"));
  EXPECT_EQ(text.find("secret-token"), std::string::npos);  // the token never reaches the file

  auto back = read_settings_json(text);
  ASSERT_TRUE(back) << back.error();
  Settings expected = s;
  // The file holds no token, so the record read back equals the original only once its token is
  // cleared. Every other field must survive unchanged, including the empty subfolder, as
  // normalise_settings is not applied here.
  expected.notion.api_token.reset();
  EXPECT_EQ(*back, expected);
}

// One row of the reader table: the file text, and either the error or a check of the
// normalised record.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
  // The default does nothing, so rows that expect an error can leave the check out; the loop calls
  // it only for rows that read.
  std::function<void(const Settings&)> check = [](const Settings&) {};
};

TEST(SettingsFile, ReaderTable) {
  // Columns count from 1 and point at the start of the offending value or key: in {"watch": null}
  // the null begins at column 11. For bad UTF-8 it is the first byte of the broken sequence, and
  // at end of input the last character consumed, hence column 0 after a lone newline. Repeats
  // depend on the key: a known field given twice is an error, an unknown one is dropped both
  // times, and a header name keeps its later value.
  const ReadCase cases[] = {
      {"empty object is the defaults", "{}", "",
       [](const Settings& s) { EXPECT_EQ(s, default_settings()); }},
      {"max_attempts 0 becomes 3", R"({"webhook": {"max_attempts": 0}})", "",
       [](const Settings& s) { EXPECT_EQ(s.webhook.max_attempts, 3u); }},
      {"max_attempts 1 stays", R"({"webhook": {"max_attempts": 1}})", "",
       [](const Settings& s) { EXPECT_EQ(s.webhook.max_attempts, 1u); }},
      {"max_attempts at the top of u32", R"({"webhook": {"max_attempts": 4294967295}})", "",
       [](const Settings& s) { EXPECT_EQ(s.webhook.max_attempts, 4294967295u); }},
      {"empty subfolder stays empty", R"({"obsidian": {"subfolder": ""}})", "",
       [](const Settings& s) { EXPECT_EQ(s.obsidian.subfolder, ""); }},
      {"null subfolder becomes Transcripts", R"({"obsidian": {"subfolder": null}})", "",
       [](const Settings& s) { EXPECT_EQ(s.obsidian.subfolder, "Transcripts"); }},
      {"null local_model means absent", R"({"local_model": null})", "",
       [](const Settings& s) { EXPECT_FALSE(s.local_model); }},
      {"unknown keys with nested values are dropped",
       R"({"extra": [1, {"a": [null, "x"]}], "extra": 2, "watch": {"more": {"deep": []}, "enabled": true}})",
       "",
       [](const Settings& s) {
         // This key follows a nested unknown value in the same object, so it is read correctly
         // only if skipping consumes exactly that value.
         EXPECT_TRUE(s.watch.enabled);
         EXPECT_EQ(write_settings_json(s).find("extra"), std::string::npos);
       }},
      {"log entry with only ok", R"({"webhook_log": [{"ok": true}]})", "",
       [](const Settings& s) {
         // A failed ASSERT here leaves only this lambda, which is enough to keep the index below
         // from running on an empty log.
         ASSERT_EQ(s.webhook_log.size(), 1u);
         EXPECT_EQ(s.webhook_log[0], (WebhookLogEntry{0, "", 0, true, ""}));
       }},
      {"a header name twice keeps the later value",
       R"({"webhook": {"headers": {"b": "1", "a": "2", "b": "3"}}})", "",
       [](const Settings& s) {
         EXPECT_EQ(s.webhook.headers, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
         std::string text = write_settings_json(s);
         // The input lists b first; the output follows the map's sorted order instead.
         EXPECT_LT(text.find("\"a\": \"2\""), text.find("\"b\": \"3\""));
       }},
      {"an old file's token is read", R"({"notion": {"api_token": "tok"}})", "",
       [](const Settings& s) {
         EXPECT_EQ(s.notion.api_token, "tok");
         // A token found in a file is kept in the record, but saving that record writes null in
         // its place, so it does not survive a rewrite of the file.
         EXPECT_NE(write_settings_json(s).find("\"api_token\": null"), std::string::npos);
       }},
      {"negative and full-range at",
       R"({"webhook_log": [{"at": -9223372036854775808, "status": 65535}]})", "",
       [](const Settings& s) {
         // Both numbers sit on the edge of their range, the lowest i64 and the highest u16. The
         // rows with 65536 and 9223372036854775808 go one past the upper limits and must fail.
         EXPECT_EQ(s.webhook_log[0].at, INT64_MIN);
         EXPECT_EQ(s.webhook_log[0].status, 65535);
       }},
      {"null section", R"({"watch": null})",
       "invalid type: null, expected struct WatchSettings at line 1 column 11"},
      {"null boolean", R"({"watch": {"enabled": null}})",
       "invalid type: null, expected a boolean at line 1 column 23"},
      {"null headers", R"({"webhook": {"headers": null}})",
       "invalid type: null, expected a map at line 1 column 25"},
      {"null header value", R"({"webhook": {"headers": {"a": null}}})",
       "invalid type: null, expected a string at line 1 column 31"},
      {"null log", R"({"webhook_log": null})",
       "invalid type: null, expected a sequence at line 1 column 17"},
      {"null log url", R"({"webhook_log": [{"url": null}]})",
       "invalid type: null, expected a string at line 1 column 26"},
      {"wrong type names both sides", R"({"watch": {"folder": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {"top level not an object", "[]",
       "invalid type: sequence, expected struct Settings at line 1 column 1"},
      {"section not an object", R"({"notion": "x"})",
       "invalid type: string \"x\", expected struct NotionSettings at line 1 column 12"},
      {"max_attempts -1", R"({"webhook": {"max_attempts": -1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"max_attempts 2^32", R"({"webhook": {"max_attempts": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"max_attempts 2.0", R"({"webhook": {"max_attempts": 2.0}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 30"},
      {"max_attempts with exponent", R"({"webhook": {"max_attempts": 3e0}})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 30"},
      {"status out of range", R"({"webhook_log": [{"status": 65536}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 29"},
      {"status negative", R"({"webhook_log": [{"status": -1}]})",
       "invalid value: integer `-1`, expected u16 at line 1 column 29"},
      {"at as fraction", R"({"webhook_log": [{"at": 1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
      {"at above i64", R"({"webhook_log": [{"at": 9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"duplicate section", "{\n  \"watch\": {},\n  \"watch\": {}\n}",
       "duplicate field `watch` at line 3 column 3"},
      {"duplicate inner key", R"({"webhook": {"url": null, "url": "x"}})",
       "duplicate field `url` at line 1 column 27"},
      {"duplicate log entry key", R"({"webhook_log": [{"ok": true, "ok": false}]})",
       "duplicate field `ok` at line 1 column 31"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"invalid UTF-8 in a value", "{\"recordings_dir\": \"/a\xFF\"}",
       "invalid unicode code point at line 1 column 23"},
      {"invalid UTF-8 in a key", "{\"\xC0\xAF\": 1}",
       "invalid unicode code point at line 1 column 3"},
      {"invalid UTF-8 in an unknown value", "{\"x\": \"\xE2\x82\"}",
       "invalid unicode code point at line 1 column 8"},
      {"trailing garbage", "{}\n}", "trailing characters at line 2 column 1"},
      {"only white space", "\n", "EOF while parsing a value at line 2 column 0"},
      {"truncated", "{\"watch\": {", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, including one raised inside the row's check, where
    // the line number alone would not tell which row ran.
    SCOPED_TRACE(c.name);
    auto r = read_settings_json(c.text);
    if (c.error.empty()) {
      // ASSERT returns from the whole test, so a row that unexpectedly fails to read also stops
      // the rows after it; a failed EXPECT lets the loop go on.
      ASSERT_TRUE(r) << r.error();
      // Checks see the record after both steps, so a row such as max_attempts 0 becoming 3
      // describes reading and normalising together.
      Settings s = normalise_settings(*r);
      c.check(s);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SettingsFile, FromValueUsesTheSameRulesWithoutPlace) {
  auto bad = settings_from_json(Json::parse(R"({"watch": null})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: null, expected struct WatchSettings");
  auto frac = settings_from_json(Json::parse(R"({"webhook": {"max_attempts": 2.0}})"));
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error(), "invalid type: floating point `2.0`, expected u32");
  // A default-constructed Json is null, which is refused as a whole record, whereas the empty
  // object in the table reads as the defaults.
  auto null_value = settings_from_json(Json());
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error(), "invalid type: null, expected struct Settings");
  auto ok = settings_from_json(
      Json::parse(R"({"watch": {"folder": "/w", "enabled": true}, "other": 1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->watch.folder, "/w");
}

// Unlike the file form, this one carries the token. Absent values appear as null rather than being
// left out, and comparing the compact dump as a string makes key order part of the check: watch,
// webhook, webhook_log, with the shorter name before the one it begins.
TEST(SettingsFile, AnswerFormHasEveryKeyInByteOrder) {
  Settings s = default_settings();
  s.notion.api_token = "tok";
  s.webhook.headers = {{"b", "1"}, {"a", "2"}};
  s.webhook_log = {{1, "u", 200, true, "m"}};
  EXPECT_EQ(
      Json(settings_to_json(s)).dump(),
      R"({"local_model":null,"notion":{"api_token":"tok","database_id":null,"enabled":false},)"
      R"("obsidian":{"enabled":false,"subfolder":"Transcripts","vault_path":null},"recordings_dir":null,)"
      R"("watch":{"delete_after":false,"enabled":false,"folder":null,"library_folder_id":null},)"
      R"("webhook":{"enabled":false,"headers":{"a":"2","b":"1"},"max_attempts":3,"url":null},)"
      R"("webhook_log":[{"at":1,"message":"m","ok":true,"status":200,"url":"u"}]})");
}
