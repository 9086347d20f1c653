/*
 * Checks the strict JSON parser at two levels: whole texts through parse_strict, and single
 * integers through a Reader with the typed read helpers. Refused texts must give an exact message
 * and position, while accepted ones must keep number kinds, key order and the chosen handling of
 * duplicates. parse_strict returns its error, but the typed helpers throw ReadFailure, so small
 * wrappers turn both into plain strings that can be compared.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>

using tallow::Json;
using tallow::sjson::parse_strict;
using tallow::sjson::ParseOptions;
using tallow::sjson::Reader;

namespace {

// An accepted text comes back as "<ok>", so a case that should have failed shows up as an ordinary
// mismatch.
std::string parse_error(const std::string& text, bool reject_dups = true) {
  auto r = parse_strict(text, ParseOptions{reject_dups});
  return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(StrictJson, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1, and a duplicate is reported at the opening quote of the repeated
  // key. Column 0 means that nothing on that line was read yet. In the last case 128 nested arrays
  // are accepted and the 129th bracket is refused.
  const Case cases[] = {
      {"{\"a\": 1,\n \"a\": 2}", "duplicate field `a` at line 2 column 2"},
      {"{\"a\": {\"b\": 1, \"b\": 1}}", "duplicate field `b` at line 1 column 16"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": \"x\xC3\"}", "invalid unicode code point at line 1 column 9"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": tru}", "expected value at line 1 column 7"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(StrictJson, ValuesReadBackAsWritten) {
  auto r = parse_strict(
      R"( {"s": "\u00e9\ud83d\ude00\n\/", "n": [0, -1, 2.0, 18446744073709551615, 18446744073709551616, 1e-400], "o": {"z": null, "a": true}} )");
  ASSERT_TRUE(r) << r.error();
  const Json& v = *r;
  EXPECT_EQ(v["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_TRUE(v["n"][0].is_number_unsigned());
  EXPECT_TRUE(v["n"][1].is_number_integer() && !v["n"][1].is_number_unsigned());
  EXPECT_TRUE(v["n"][2].is_number_float());
  EXPECT_EQ(v["n"][3].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v["n"][4].is_number_float());  // beyond 64 bits: a float, as a fraction would be
  // Too small a number quietly becomes 0, whereas 1e400, too large a number, is an error.
  EXPECT_EQ(v["n"][5].get<double>(), 0.0);
  // Objects keep the order of the text.
  EXPECT_EQ(v["o"].dump(), R"({"z":null,"a":true})");
}

TEST(StrictJson, DuplicatesKeepTheLastValueUnlessRefused) {
  auto r = parse_strict(R"({"a": 1, "b": 2, "a": 3})", ParseOptions{false});
  ASSERT_TRUE(r);
  // The repeated key keeps its first place and takes the last value, so a still comes before b.
  EXPECT_EQ(r->dump(), R"({"a":3,"b":2})");
  // Large objects too (the reader switches to a hash set there).
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  big += "\"k3\": 99}";
  auto lenient = parse_strict(big, ParseOptions{false});
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["k3"], 99);
  // 41 members were written, but k3 occurs twice, so 40 remain.
  EXPECT_EQ(lenient->size(), 40u);
  EXPECT_EQ(parse_error(big),
            "duplicate field `k3` at line 1 column " +
                std::to_string(big.size() - std::string("\"k3\": 99}").size() + 1));
}

TEST(StrictJson, TypedHelpersRefuseFractionsAndOutOfRange) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Returns an empty string when the number is read, and the failure's text otherwise.
  auto u32 = [](const std::string& t) -> std::string {
    try {
      Reader r(t);
      tallow::sjson::read_unsigned(r, UINT32_MAX, "u32");
      return "";
    } catch (const tallow::sjson::ReadFailure& f) {
      return f.error().text();
    }
  };
  EXPECT_EQ(u32("4294967295"), "");
  EXPECT_EQ(u32("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
  EXPECT_EQ(u32(" -1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(u32("2.0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 1");
  // A number written with a fraction or an exponent is refused even when its value is whole. The
  // message prints the value, not the spelling, so 2e0 is also shown as 2.0.
  EXPECT_EQ(u32("2e0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 1");
  EXPECT_EQ(u32("\"3\""), "invalid type: string \"3\", expected u32 at line 1 column 1");
  EXPECT_EQ(u32("null"), "invalid type: null, expected u32 at line 1 column 1");

  auto i64 = [](const std::string& t) -> std::string {
    try {
      // Without positions the same messages end before "at line", as the expected texts below
      // show.
      Reader r(t, /*with_positions=*/false);
      tallow::sjson::read_i64(r);
      return "";
    } catch (const tallow::sjson::ReadFailure& f) {
      return f.error().text();
    }
  };
  EXPECT_EQ(i64("-9223372036854775808"), "");
  // One above the largest signed 64-bit value. The smallest one, just before, must still be read.
  EXPECT_EQ(i64("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(i64("1.5"), "invalid type: floating point `1.5`, expected i64");
}
