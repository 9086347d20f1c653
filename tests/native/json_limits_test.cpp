// The one nesting limit of JSON from outside, and how much of their input error texts
// quote.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/strict_json.h"
#include "core/text_util.h"
#include "shell/bridge.h"

namespace tallow {
namespace {

// `inside` sits in the innermost array: arrays(2, "1") is "[[1]]". Empty brackets count as levels
// too.
std::string arrays(size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

// A plain value has depth 0 and each array or object adds one. So 127 arrays around {"k":1} make
// 128 and pass, while the empty array in {"k":[]} makes 129 and is refused.
TEST(JsonLimits, EveryReaderDrawsTheLineAtTheSameDepth) {
  struct Case {
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"1", true},
      {arrays(128), true},
      {arrays(129), false},
      {arrays(127, "{\"k\":1}"), true},
      {arrays(127, "{\"k\":[]}"), false},
      // Brackets inside strings, escaped quotes included, are text.
      {arrays(128, "\"[[[\\\"[[{{\""), true},
      {"[\"\\\\\"," + arrays(128) + "]", false},  // an escaped backslash ends before the quote
      {std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print 200000 brackets.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(json_text_within_depth(c.text), c.within);
    auto loose = parse_outside_json(c.text);
    auto sorted = parse_outside_sorted_json(c.text);
    auto strict = sjson::parse_strict(c.text);
    if (c.within) {
      ASSERT_TRUE(loose.ok()) << loose.error();
      EXPECT_TRUE(sorted.ok());
      EXPECT_TRUE(strict.ok()) << strict.error();
      EXPECT_EQ(json_depth(*loose), json_depth(*strict));
    } else {
      // The 200000 brackets are never closed, yet the error names the depth and not the broken
      // syntax.
      EXPECT_EQ(loose.ok() ? "" : loose.error(), "nested deeper than 128 levels");
      EXPECT_FALSE(sorted.ok());
      EXPECT_FALSE(strict.ok());
    }
  }
  EXPECT_EQ(json_depth(Json(5)), 0u);
  // The deepest path is object, array, object, empty array: 4 levels.
  EXPECT_EQ(json_depth(Json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
  EXPECT_EQ(parse_outside_json("[1,").ok(), false);
}

TEST(JsonLimits, TheBridgeRefusesDeepArgumentsAfterItsTokenCheck) {
  const std::string token(64, 'a');
  // `args` is pasted in as raw text, so a test can send nesting that no reader here would accept.
  auto message = [&](const std::string& tok, const std::string& args) {
    return R"({"token":")" + tok +
           R"(","calls":[{"id":"d:1","op":"invoke","cmd":"local_set_summary","args":)" + args +
           "}]}";
  };
  // A call is one level, as any reader's outermost object: its arguments may hold 126 more.
  auto ok = decode_bridge_message(message(token, "{\"summary\":" + arrays(126) + "}"), token);
  ASSERT_TRUE(std::holds_alternative<BridgeCalls>(ok));
  const auto& calls = std::get<BridgeCalls>(ok).calls;
  ASSERT_EQ(calls.size(), 1u);
  // 126 arrays and the arguments object make 127, and the call itself is level 128.
  EXPECT_EQ(json_depth(std::get<BridgeCall>(calls[0]).args), 127u);

  // 127 is the first depth over the line: 127 arrays, the arguments object and the call make 129.
  for (size_t depth : {127u, 100000u, 200000u}) {
    SCOPED_TRACE(depth);
    std::string args = "{\"summary\":" + arrays(depth) + "}";
    auto deep = decode_bridge_message(message(token, args), token);
    ASSERT_TRUE(std::holds_alternative<BridgeMalformed>(deep));
    EXPECT_EQ(std::get<BridgeMalformed>(deep).reason, "arguments nested deeper than 128 levels");
    // With a wrong token the same arguments bring a refusal, not the depth error, so the token is
    // judged first.
    auto stranger = decode_bridge_message(message(std::string(64, 'b'), args), token);
    EXPECT_TRUE(std::holds_alternative<BridgeRefusal>(stranger));
  }
}

// Up to 256 bytes are quoted whole. Beyond that, the number in brackets is the length of the
// entire input: 255 + 2 + 4 = 261 for the case with "é" and "tail". A byte that is not UTF-8
// becomes U+FFFD.
TEST(JsonLimits, QuotedInputIsCutAtACharacterBoundary) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  const std::string a256(256, 'a');
  const Case cases[] = {
      {"", ""},
      {"short \xff", "short \xEF\xBF\xBD"},
      {a256, a256},
      {a256 + "b", a256 + "\u2026 (257 bytes)"},
      // A two-byte character across the cut goes whole.
      {std::string(255, 'a') + "\u00e9tail", std::string(255, 'a') + "\u2026 (261 bytes)"},
      {std::string(10 * 1024 * 1024, 'x'), std::string(256, 'x') + "\u2026 (10485760 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_input(c.input), c.quoted) << c.input.size();
  EXPECT_EQ(
      unknown_command_error(std::string(100000, 'c')).size(),
      std::string("command ").size() + 256 + std::string("\u2026 (100000 bytes) not found").size());
}

}  // namespace
}  // namespace tallow
