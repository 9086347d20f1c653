#include <gtest/gtest.h>

#include "golden_files.h"
#include "integrations/dispatch.h"
#include "integrations/notion.h"
#include "integrations_fixture.h"

using namespace tallow;
using namespace tallow::integrations;
using integrationstest::IntegrationsTest;

namespace {

// Joins n copies with single spaces. For "abc" the length is 4n - 1 bytes, which the expected
// chunk sizes rely on.
std::string words(int n, const std::string& word) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

std::vector<size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

// Leaves the token unset: building a body needs only the database id, and the token matters when
// sending.
NotionSettings with_database(const char* id = "db-1") {
  NotionSettings n;
  n.database_id = id;
  n.enabled = true;
  return n;
}

}  // namespace

TEST(NotionChunks, BreaksAtWhiteSpaceInto1900BytePieces) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<size_t> sizes;
  };
  const std::string long_word(2500, 'w');
  // With "abc", 475 words take 1899 bytes and one more would make 1903, so 1000 words split into
  // 475, 475 and 50. Likewise 474 words take 1895 bytes: a space and "defg" reach 1900 and fit,
  // "defgh" would reach 1901 and starts a new chunk. A word is not split, even beyond the limit,
  // and empty text still gives one empty chunk.
  std::vector<Case> cases = {
      {"empty", "", {0}},
      {"white space only", " \t\n\xE3\x80\x80 ", {0}},
      {"1000 three-byte words", words(1000, "abc"), {1899, 1899, 199}},
      {"a chunk may reach exactly 1900", words(474, "abc") + " defg", {1900}},
      {"1901 closes the chunk first", words(474, "abc") + " defgh", {1895, 5}},
      {"a long first word stands alone", long_word + " tail", {2500, 4}},
      {"a long word in the middle", "head " + long_word + " tail", {4, 2500, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(sizes(notion_chunks(c.text)), c.sizes) << c.what;

  // Runs of white space, Unicode white space included, become single spaces.
  EXPECT_EQ(notion_chunks("  one\n\ntwo\xC2\xA0three\xE2\x80\xA8"
                          "four\tfive  "),
            std::vector<std::string>{"one two three four five"});
  // Characters that are not white space stay inside words.
  EXPECT_EQ(notion_chunks("caf\xC3\xA9 \xE2\x80\x8Bx"),
            (std::vector<std::string>{"caf\xC3\xA9 \xE2\x80\x8Bx"}));
  EXPECT_EQ(notion_chunks(long_word + " tail").front(), long_word);
}

TEST(NotionPageBody, TheTestPageExactly) {
  auto body = notion_page_body(with_database(), notion_test_payload());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(to_compact(*body), golden::read("notion_test_page.json"));
}

TEST(NotionPageBody, LengthOnlyWithADurationAndOneParagraphPerChunk) {
  IntegrationPayload p = notion_test_payload();
  p.duration_seconds.reset();
  p.transcript_text = words(1000, "abc");
  auto body = notion_page_body(with_database(""), p);
  ASSERT_TRUE(body);
  const Json& props = (*body)["properties"];
  EXPECT_FALSE(props.contains("Length"));
  // An empty database id is passed on as it is. Only an unset one is an error, as the end of this
  // test shows.
  EXPECT_EQ((*body)["parent"]["database_id"], "");
  ASSERT_EQ((*body)["children"].size(), 3u);
  // The property holds just the first chunk, 475 words, while the page's paragraphs carry the full
  // text, ending with the last 50 words.
  EXPECT_EQ(props["Transcript"]["rich_text"][0]["text"]["content"], words(475, "abc"));
  EXPECT_EQ((*body)["children"][2]["paragraph"]["rich_text"][0]["text"]["content"],
            words(50, "abc"));

  p.duration_seconds = NAN;
  // JSON has no NaN, so the number becomes null, but the property stays because a duration was
  // given.
  EXPECT_TRUE((*notion_page_body(with_database(), p))["properties"]["Length"]["number"].is_null());

  p.transcript_text = "";
  auto empty = notion_page_body(with_database(), p);
  // The single empty chunk becomes one empty paragraph, so the page is never without children
  // here.
  EXPECT_EQ((*empty)["children"].size(), 1u);
  EXPECT_EQ((*empty)["properties"]["Transcript"]["rich_text"][0]["text"]["content"], "");

  NotionSettings none = with_database();
  none.database_id.reset();
  EXPECT_EQ(notion_page_body(none, p).error(), "Notion database_id missing");
}

TEST_F(IntegrationsTest, NotionPageIsCreatedWithItsHeaders) {
  configure([](Settings& s) {
    s.notion.enabled = true;
    s.notion.api_token = "secret_abc";
    s.notion.database_id = "db-1";
  });
  standin::integrations_state(standin).notion_token = "secret_abc";
  EXPECT_EQ(create_notion_page(notion_test_payload()), std::nullopt);

  auto sent = standin.requests_to("/notion/v1/pages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer secret_abc");
  EXPECT_EQ(sent[0].header("Notion-Version"), "2022-06-28");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("User-Agent"), "Tallowmere-Desktop/0.1");
  EXPECT_EQ(sent[0].body, golden::read("notion_test_page.json"));
  EXPECT_EQ(notion_pages().size(), 1u);
}

TEST_F(IntegrationsTest, NotionFailuresAreTextsAndNeverRetried) {
  // Disabled: nothing, no failure.
  EXPECT_EQ(create_notion_page(notion_test_payload()), std::nullopt);

  configure([](Settings& s) {
    s.notion.enabled = true;
    s.notion.database_id = "db-1";
  });
  // Enabled but incomplete settings give an error text, whereas a disabled integration gives none.
  // Callers can therefore read an empty optional as "no failure", not as "page created".
  EXPECT_EQ(create_notion_page(notion_test_payload()), "Notion api_token missing");

  configure([](Settings& s) {
    s.notion.api_token = "secret";
    s.notion.database_id.reset();
  });
  EXPECT_EQ(create_notion_page(notion_test_payload()), "Notion database_id missing");

  // A token that would add header lines of its own is not sent, and not shown.
  configure([](Settings& s) {
    s.notion.api_token = "tok\r\nX-Injected: 1";
    s.notion.database_id = "db-1";
  });
  auto refused = create_notion_page(notion_test_payload());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("tok"), std::string::npos);
  EXPECT_TRUE(standin.requests_to("/notion/").empty());

  // Refused: the status and the answer's first 300 characters (not bytes).
  configure([](Settings& s) { s.notion.api_token = "secret"; });
  std::string answer = "{\"message\":\"" + std::string(100, 'a');
  for (int i = 0; i < 150; ++i) answer += "\xC3\xA9";  // two bytes each
  answer += "\"}";
  standin.script("POST", "/notion/v1/pages", cloudtest::answer(400, answer));
  std::string first300 = answer.substr(0, 12 + 100 + 2 * 188);
  EXPECT_EQ(create_notion_page(notion_test_payload()), "Notion 400: " + first300);
  // A single request shows that the refusal was not followed by another attempt.
  EXPECT_EQ(standin.requests_to("/notion/").size(), 1u);

  // No answer at all: the client's text, which names no token.
  standin.clear_scripts();
  Deployment d = deployment();
  d.notion_api_base = "http://127.0.0.1:1/notion";
  set_deployment(d);
  auto unreachable = create_notion_page(notion_test_payload());
  ASSERT_TRUE(unreachable);
  // Compares only the beginning, which has to name the URL; what the client adds after it is left
  // open.
  EXPECT_EQ(
      unreachable->rfind("error sending request for url (http://127.0.0.1:1/notion/v1/pages)", 0),
      0u)
      << *unreachable;
}
