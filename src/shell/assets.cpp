/*
 * Serves files from a table of Brotli-compressed entries. A request's path is matched by a linear
 * scan, and the entry found is decoded from scratch into a new string, so no state is shared
 * between calls. A path with no entry yields nullopt, while an entry that fails to decode yields
 * an error. The content type is worked out separately, from the path text alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace tallow {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  for (size_t i = 0; i < table.count; ++i) {
    if (path == table.entries[i].path) return &table.entries[i];
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  constexpr size_t kStep = 4096;
  // The deleter frees the decoder on every return below, errors included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return err("brotli: cannot create decoder");
  std::string out;
  out.reserve(asset.stored_len);
  std::array<uint8_t, kStep> buf;
  size_t pos = 0;
  for (;;) {
    // The last step may be short: 10,000 stored bytes go in as 4,096, 4,096 and 1,808.
    size_t chunk = std::min(kStep, asset.stored_len - pos);
    const uint8_t* next_in = asset.data + pos;
    size_t avail_in = chunk;
    BrotliDecoderResult r;
    // One input step can expand to many buffers of output, so the decoder is drained before more
    // input is given; it advances next_in and avail_in itself, which is why they are set outside
    // this loop.
    do {
      uint8_t* next_out = buf.data();
      size_t avail_out = buf.size();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out,
                                        nullptr);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Moves on only by what the decoder consumed. With no stored bytes left and the stream
    // unfinished, as for an empty entry, the loop ends in the truncated error instead of spinning.
    pos += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      return err(std::string("brotli: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
    }
    // Needs more input.
    if (pos >= asset.stored_len) return err("brotli: truncated stream");
  }
}

std::optional<Result<std::string>> load_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* a = find_asset(table, path);
  if (!a) return std::nullopt;
  return decompress_asset(*a);
}

std::string content_type_for(std::string_view path) {
  struct Row {
    const char* ext;
    const char* type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  // The folders are cut off first so that a dot in one is not taken for an extension:
  // "/v1.2/readme" has none and gets the fallback type.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the text after the last dot counts, in lower case: "/js/app.min.JS" gives "js".
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& row : kTypes)
    if (ext == row.ext) return row.type;
  return "application/octet-stream";
}

}  // namespace tallow
