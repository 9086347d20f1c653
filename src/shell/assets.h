// The embedded front end: a table of Brotli-compressed files compiled into the binary,
// looked up by exact path and decompressed on each request (no cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tallow {

struct EmbeddedAsset {
  const char* path;           // as the page requests it, beginning "/"
  const unsigned char* data;  // Brotli-compressed bytes (RFC 7932)
  size_t stored_len;          // length of `data`
  size_t served_len;          // length once decompressed
};

struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  size_t count = 0;
};

// The table generated from ui/ at build time (in the library tallowmere_ui_assets).
AssetTable ui_asset_table();
// The folder the table was generated from (for the tests that compare bytes).
const char* ui_asset_source_root();
// The default window icon: a 32x32 RGBA PNG, embedded raw.
std::string_view app_icon_png();

// The entry whose path equals `path` byte for byte (case-sensitive, leading "/"
// included), or null.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// Decompresses one entry through 4,096-byte input and output steps.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Lookup and decompression in one: nullopt when no entry has that path.
std::optional<Result<std::string>> load_asset(const AssetTable& table, std::string_view path);

// The content type the shell answers for a path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace tallow
