/*
 * Turns a payload into a Notion page and posts it in one request. The transcript is cut into
 * chunks at word boundaries; each chunk becomes a paragraph block, and the first one also fills
 * the Transcript property. create_notion_page loads and checks the settings, builds the body and
 * only then sends, so a missing token or database is reported without any network traffic. An
 * empty optional means success or nothing to do.
 */
#include "integrations/notion.h"

#include <cmath>

#include "config/deployment.h"
#include "core/http_headers.h"
#include "core/text_util.h"
#include "integrations/webhook.h"
#include "settings/settings_store.h"

namespace tallow::integrations {

std::string notion_pages_url() {
  return deployment().notion_api_base + "/v1/pages";
}

// Walks the text once. word_start holds the first byte of the open word, or npos between words,
// and each completed word goes to add_word.
std::vector<std::string> notion_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::string current;
  auto add_word = [&](std::string_view word) {
    // The 1 counts the joining space: with 1890 bytes held, a 9-byte word makes exactly 1900 and
    // still fits, while a 10-byte word opens a new chunk. The emptiness test keeps an oversized
    // first word from pushing an empty chunk ahead of it.
    if (!current.empty() && current.size() + 1 + word.size() > kNotionChunkBytes) {
      chunks.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      current.clear();
    }
    if (!current.empty()) current += ' ';
    current += word;
  };
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp);
    bool white = len > 0 && is_unicode_whitespace(cp);
    if (len == 0) len = 1;  // not valid UTF-8: part of a word
    if (white) {
      if (word_start != std::string_view::npos) add_word(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A text that does not end in white space leaves its last word open.
  if (word_start != std::string_view::npos) add_word(text.substr(word_start));
  if (!current.empty()) chunks.push_back(std::move(current));
  // notion_page_body takes chunks.front(), which needs at least one element.
  if (chunks.empty()) chunks.emplace_back();
  return chunks;
}

namespace {

SortedJson text_object(const std::string& content) {
  return SortedJson{{"text", {{"content", content}}}, {"type", "text"}};
}

// The first `n` characters of a text.
std::string first_chars(const std::string& text, size_t n) {
  // Advances by whole characters, so the cut never splits a valid UTF-8 sequence; an invalid byte
  // counts as one character.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp;
    size_t len = decode_utf8_at(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

}  // namespace

Result<Json> notion_page_body(const NotionSettings& settings, const IntegrationPayload& payload) {
  // Checked up front because the id is dereferenced below without another test.
  if (!settings.database_id) return err("Notion database_id missing");
  std::vector<std::string> chunks = notion_chunks(payload.transcript_text);

  SortedJson properties = SortedJson::object();
  properties["Title"] = {{"title", SortedJson::array({text_object(payload.filename)})}};
  properties["Transcript"] = {{"rich_text", SortedJson::array({text_object(chunks.front())})}};
  properties["Source"] = {{"select", {{"name", "desktop"}}}};
  if (payload.duration_seconds) {
    double d = *payload.duration_seconds;
    // JSON has no NaN or infinity, so such a length is sent as null, while an absent one leaves
    // the property out.
    properties["Length"] = {{"number", std::isfinite(d) ? SortedJson(d) : SortedJson()}};
  }
  SortedJson children = SortedJson::array();
  for (const std::string& chunk : chunks) {
    children.push_back({{"object", "block"},
                        {"paragraph", {{"rich_text", SortedJson::array({text_object(chunk)})}}},
                        {"type", "paragraph"}});
  }
  SortedJson page = SortedJson::object();
  page["parent"] = {{"database_id", *settings.database_id}};
  page["properties"] = std::move(properties);
  page["children"] = std::move(children);
  return Json(page);
}

std::optional<std::string> create_notion_page(const IntegrationPayload& payload) {
  Result<Settings> settings = load_settings();
  if (!settings) return settings.error();
  const NotionSettings& notion = settings->notion;
  if (!notion.enabled) return std::nullopt;
  if (!notion.api_token) return std::string("Notion api_token missing");
  Result<Json> page = notion_page_body(notion, payload);
  if (!page) return page.error();
  // The token goes into a header line: one with a line break would write headers of its
  // own. It is never named in the text.
  if (!valid_header_value(*notion.api_token))
    return std::string("builder error: invalid HTTP header value for authorization");

  http::Request req;
  req.method = "POST";
  req.url = notion_pages_url();
  req.bearer(*notion.api_token);
  req.header("Notion-Version", kNotionVersion);
  req.json(*page);
  http::Outcome out = integrations_client().send(req);
  if (!out) return out.failure().text;
  const http::Response& r = out.response();
  if (r.success()) return std::nullopt;
  return "Notion " + std::to_string(r.status) + ": " + first_chars(r.text(), kNotionErrorChars);
}

}  // namespace tallow::integrations
