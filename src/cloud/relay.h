// The relay of the account screens' REST calls and the two public JSON documents of the
// web site.
//
// The relay carries the user's token, so the bridge lets only our own top-level page
// reach it. Paths from the page never change the request line: CR, LF and TAB are
// refused, and spaces, other control bytes and non-ASCII bytes are percent-encoded.
#pragma once

#include <optional>
#include <string>

#include "cloud/api.h"
#include "core/json.h"

namespace tallow::cloud {

// A service answer as the pages get it: the same value, every object's keys in
// ascending byte order.
inline Json with_sorted_keys(const Json& value) {
  return Json(SortedJson(value));
}

// The site's public documents that `fetch_site_public_json` may fetch.
inline constexpr const char* kSitePublicPathList[] = {"/pay/tallowmere/skus", "/api/region-status"};

// Upper-cases ASCII letters; nullopt unless the result is an HTTP method token.
std::optional<std::string> normalize_method(const std::string& method);

// Drops a leading "/v1" when it is the whole path or followed by "/" or "?".
std::string strip_version_prefix(const std::string& path);

// Percent-encodes spaces, control bytes and non-ASCII bytes; everything else stays.
std::string encode_request_path(const std::string& path);

// The relay: {data, ok, status, text} for every HTTP status, or an error text.
Result<Json> relay_api_request(const std::string& method, const std::string& path,
                               const std::optional<Json>& body, bool auth);

// {data, ok, status} of an allowed public document, or an error text.
Result<Json> fetch_site_public_json(const std::string& path);

}  // namespace tallow::cloud
