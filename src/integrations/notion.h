// The Notion page: one page per finished transcript in the configured database, through
// Notion's REST API (POST {base}/v1/pages). The token comes from the keychain through
// the settings store and is never logged or put into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http.h"
#include "core/json.h"
#include "core/result.h"
#include "integrations/payload.h"
#include "settings/settings.h"

namespace tallow::integrations {

inline constexpr const char* kNotionVersion = "2022-06-28";
// Longest paragraph, in bytes, that the transcript is broken into (a longer single word
// stays whole).
inline constexpr size_t kNotionChunkBytes = 1900;
// A refused page's answer is cut to this many characters.
inline constexpr size_t kNotionErrorChars = 300;

// The page-creation address under the deployment's Notion API base.
std::string notion_pages_url();

// The transcript broken at Unicode white space into words joined by single spaces, in
// pieces of at most 1900 bytes; always at least one piece (empty for an empty text).
std::vector<std::string> notion_chunks(std::string_view text);

// The page document (keys of every object in ascending byte order); "Notion database_id
// missing" without a database.
Result<Json> notion_page_body(const NotionSettings& settings, const IntegrationPayload& payload);

// The Notion step of a dispatch: reads the settings, does nothing when Notion is now
// disabled, else creates the page. Answers the failure text, if any: the settings error,
// "Notion api_token missing", "Notion database_id missing", the client's transport text,
// or "Notion {status}: {first 300 characters of the answer}". Never retried.
std::optional<std::string> create_notion_page(const IntegrationPayload& payload);

}  // namespace tallow::integrations
