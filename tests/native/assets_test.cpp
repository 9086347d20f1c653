/*
 * Compares the embedded UI files with the source tree they come from, then checks path lookup,
 * Brotli decoding, content types and the window icon. The first two tests read the program's real
 * asset table, while the decoding tests build tables of their own by packing strings with brotli()
 * and wrapping them with entry(). Failures to decode are expected as results that carry an error
 * text, so the tests read ok() before they touch the bytes.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;
using tallow::AssetTable;
using tallow::EmbeddedAsset;

namespace {

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch against
// any asset that has content.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string brotli(const std::string& in, int quality = 5) {
  // The size bound holds for quality 2 and up, which the default of 5 meets. `len` goes in as the
  // room available and comes back as the bytes written, hence the resize at the end.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t len = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &len,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(len);
  return out;
}

// The entry keeps a pointer into `packed`, so the caller's string must outlive the entry and must
// not change; a temporary would leave it dangling. `served` is taken on trust as the unpacked
// length.
EmbeddedAsset entry(const char* path, const std::string& packed, size_t served) {
  return EmbeddedAsset{path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                       served};
}

}  // namespace

TEST(EmbeddedAssets, EveryEntryDecodesToItsSourceFileAndEveryFileIsEmbedded) {
  AssetTable table = tallow::ui_asset_table();
  fs::path root = tallow::ui_asset_source_root();
  std::map<std::string, fs::path> sources;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    // Editor leftovers and hidden files do not count as sources. Since each table entry must be
    // found in `sources`, embedding one of them fails the test as well.
    if (name.front() == '.' || name.back() == '~' || e.path().extension() == ".swp") continue;
    sources["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }
  ASSERT_GT(table.count, 0u);
  EXPECT_TRUE(sources.count("/index.html"));
  std::set<std::string> embedded;
  for (size_t i = 0; i < table.count; ++i) {
    const EmbeddedAsset& a = table.entries[i];
    embedded.insert(a.path);
    ASSERT_TRUE(sources.count(a.path)) << a.path << " has no source file";
    auto bytes = tallow::decompress_asset(a);
    ASSERT_TRUE(bytes.ok()) << a.path << ": " << bytes.error();
    EXPECT_EQ(*bytes, read_bytes(sources[a.path])) << a.path;
    // The stored length is a field of its own, so equal bytes alone would not prove it right.
    EXPECT_EQ(bytes->size(), a.served_len) << a.path;
  }
  for (const auto& [path, file] : sources) EXPECT_TRUE(embedded.count(path)) << path << " missing";
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  AssetTable table = tallow::ui_asset_table();
  auto page = tallow::load_asset(table, "/index.html");
  // There are two layers to check: an empty optional means no such path, while the result inside
  // says whether the entry that was found could be decoded.
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->ok());
  auto again = tallow::load_asset(table, "/index.html");
  EXPECT_EQ(page->value(), again->value());  // no cache, same bytes each time

  // Nothing is normalised on lookup: a query string, a doubled slash or a bare "/" simply misses,
  // so a caller that wants a page for those must rewrite the path first.
  for (const char* miss : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "/index.htm",
                           "//index.html", "/index.html?x=1", "", "/"}) {
    EXPECT_EQ(tallow::find_asset(table, miss), nullptr) << miss;
    EXPECT_FALSE(tallow::load_asset(table, miss).has_value()) << miss;
  }
}

TEST(EmbeddedAssets, DecompressesInStepsAcrossLargeAndEmptyEntries) {
  // Incompressible input larger than several 4,096-byte steps on both sides, a highly
  // compressible one whose output is far larger than its input, and an empty file.
  std::mt19937 rng(7);
  std::string noise(50'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string runs(300'000, 'a');
  std::string empty;
  std::string p1 = brotli(noise), p2 = brotli(runs), p3 = brotli(empty);
  // The packed strings are named variables because the entries point into them. The empty file
  // still has a stream of at least one byte, so only its served length is 0.
  EmbeddedAsset entries[] = {entry("/noise.bin", p1, noise.size()),
                             entry("/runs.txt", p2, runs.size()), entry("/empty.css", p3, 0)};
  AssetTable table{entries, 3};
  EXPECT_EQ(tallow::load_asset(table, "/noise.bin")->value(), noise);
  EXPECT_EQ(tallow::load_asset(table, "/runs.txt")->value(), runs);
  EXPECT_EQ(tallow::load_asset(table, "/empty.css")->value(), "");
}

TEST(EmbeddedAssets, CorruptOrTruncatedEntriesAreErrorsNotCrashes) {
  std::string text(20'000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed = brotli(text);
  // Half of a good stream is a valid beginning that runs out of input, which must be told apart
  // from the garbage below.
  std::string truncated = packed.substr(0, packed.size() / 2);
  std::string garbage = "\xff\xff\xff\xff not brotli at all";
  EmbeddedAsset cut = entry("/cut.js", truncated, text.size());
  EmbeddedAsset bad = entry("/bad.js", garbage, 10);
  auto r1 = tallow::decompress_asset(cut);
  auto r2 = tallow::decompress_asset(bad);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "brotli: truncated stream");
  ASSERT_FALSE(r2.ok());
  // Only the prefix is fixed, since the rest depends on which decoding error the garbage happens
  // to hit.
  EXPECT_EQ(r2.error().rfind("brotli: ", 0), 0u);
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/screens/usage.js", "text/javascript; charset=utf-8"},
      {"/lib/mod.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/tallowmere-logo.png", "image/png"},
      {"/data.json", "application/json"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/fonts/inter.woff", "font/woff"},
      {"/photo.JPG", "image/jpeg"},
      {"/favicon.ico", "image/x-icon"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.xyz", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  // The extension is taken from the last path part and matched without regard to case:
  // "/photo.JPG" is a JPEG, while "/dir.js/file" has no extension and falls back to the
  // octet-stream type.
  for (const auto& c : cases) EXPECT_EQ(tallow::content_type_for(c.path), c.type) << c.path;
}

TEST(EmbeddedAssets, DefaultWindowIconIsA32By32RgbaPng) {
  std::string_view png = tallow::app_icon_png();
  // The signature (8 bytes) and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum) take
  // 33 bytes, so each offset read below is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // PNG stores numbers with the high byte first, so 00 00 00 20 gives 32. The step through
  // unsigned char keeps bytes of 0x80 and up from being sign-extended.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(static_cast<int>(png[24]), 8);  // bit depth
  EXPECT_EQ(static_cast<int>(png[25]), 6);  // colour type: RGBA
}
