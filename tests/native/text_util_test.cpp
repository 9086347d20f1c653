#include "core/text_util.h"

#include <gtest/gtest.h>

using tallow::PercentRules;

TEST(TextUtil, HexValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = b - '0';
    if (c >= 'a' && c <= 'f') want = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(tallow::hex_value(c), want) << b;
  }
}

// The one percent decoder under each rule its callers take: the link (no rule), the form
// field ("+" a space) and the file URI (a stray "%" refused). The bytes come out as they
// are, NUL and invalid UTF-8 included: those are the callers' to refuse.
TEST(TextUtil, PercentDecodeTable) {
  const PercentRules none{}, form{.plus_is_space = true}, uri{.refuse_stray_percent = true};
  struct Case {
    std::string text;
    PercentRules rules;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", none, ""},
      {"plain", none, "plain"},
      {"a%20b%2fc%2F", none, "a b/c/"},
      {"%41%42", none, "AB"},
      {"%C3%a9", none, "\xC3\xA9"},
      {"%FF%00x", none, std::string("\xFF\0x", 3)},
      {"50%25", none, "50%"},
      {"%2525", none, "%25"},  // decoded once
      {"a+b%2B", none, "a+b+"},
      {"a+b%2B", form, "a b+"},
      {"cut%2", none, "cut%2"},
      {"cut%", none, "cut%"},
      {"bad%zz%4", none, "bad%zz%4"},
      {"%g1%1g", form, "%g1%1g"},
      {"/tmp/a%20b", uri, "/tmp/a b"},
      {"/tmp/a+b", uri, "/tmp/a+b"},
      {"/tmp/cut%2", uri, std::nullopt},
      {"/tmp/cut%", uri, std::nullopt},
      {"/tmp/bad%zz", uri, std::nullopt},
      {"/tmp/%00", uri, std::string("/tmp/\0", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tallow::percent_decode(c.text, c.rules), c.out);
  }
}
