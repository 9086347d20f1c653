// Build-time generator of the embedded front end.
//
//   gen_assets --out FILE.cpp --root UI_DIR --icon ICON.png FILE...
//
// Compresses every listed file (paths under UI_DIR) with Brotli, checks that each one
// decompresses back to its exact bytes, and writes a C++ source holding the table of
// (path, compressed bytes, lengths) that the shell serves from, plus the raw icon PNG.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  out.resize(cap);
  size_t len = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &len,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(len);
  return true;
}

bool round_trip(const std::string& packed, const std::string& original) {
  std::string back(original.size(), '\0');
  size_t len = back.size();
  auto r = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                   &len, reinterpret_cast<uint8_t*>(back.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && len == original.size() && back == original;
}

void write_bytes(std::ostream& o, const std::string& name, const std::string& bytes) {
  o << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) o << "\n  ";
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) o << "0";
  o << "\n};\n";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Args {
  std::string out_path, root, icon;
  std::vector<std::string> files;
};

// The command line, or nullopt (with the usage told) when an option is missing.
std::optional<Args> read_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc)
      a.out_path = argv[++i];
    else if (arg == "--root" && i + 1 < argc)
      a.root = argv[++i];
    else if (arg == "--icon" && i + 1 < argc)
      a.icon = argv[++i];
    else
      a.files.push_back(arg);
  }
  if (a.out_path.empty() || a.root.empty() || a.icon.empty()) {
    std::fprintf(stderr, "usage: gen_assets --out FILE.cpp --root UI_DIR --icon PNG FILE...\n");
    return std::nullopt;
  }
  return a;
}

struct Entry {
  std::string path;
  std::string packed;
  size_t served;
};

// One listed file, read and compressed, or nullopt (with the cause told).
std::optional<Entry> pack_file(const std::string& f, const fs::path& root_path,
                               const std::string& root) {
  fs::path p = fs::weakly_canonical(f);
  std::string rel = fs::relative(p, root_path).generic_string();
  if (rel.empty() || rel.rfind("..", 0) == 0) {
    std::fprintf(stderr, "gen_assets: %s is outside %s\n", f.c_str(), root.c_str());
    return std::nullopt;
  }
  std::string bytes, packed;
  if (!read_file(p, bytes)) {
    std::fprintf(stderr, "gen_assets: cannot read %s\n", f.c_str());
    return std::nullopt;
  }
  if (!compress(bytes, packed)) {
    std::fprintf(stderr, "gen_assets: cannot compress %s\n", f.c_str());
    return std::nullopt;
  }
  if (!round_trip(packed, bytes)) {
    std::fprintf(stderr, "gen_assets: round trip failed for %s\n", f.c_str());
    return std::nullopt;
  }
  return Entry{"/" + rel, std::move(packed), bytes.size()};
}

// Every listed file packed, sorted by path, or nullopt when one fails or is listed twice.
std::optional<std::vector<Entry>> collect_entries(const Args& a, const fs::path& root_path) {
  std::vector<Entry> entries;
  for (const auto& f : a.files) {
    auto e = pack_file(f, root_path, a.root);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& x, const Entry& y) { return x.path < y.path; });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].path == entries[i - 1].path) {
      std::fprintf(stderr, "gen_assets: %s listed twice\n", entries[i].path.c_str());
      return std::nullopt;
    }
  }
  return entries;
}

// The generated C++ source: the compressed files, their table and the icon.
std::string render_source(const fs::path& root_path, const std::vector<Entry>& entries,
                          const std::string& icon_bytes) {
  std::ostringstream o;
  o << "// Generated by gen_assets from " << root_path.generic_string()
    << ". Do not edit.\n#include \"shell/assets.h\"\n\nnamespace tallow {\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i)
    write_bytes(o, "a" + std::to_string(i), entries[i].packed);
  write_bytes(o, "icon", icon_bytes);
  o << "const EmbeddedAsset kEntries[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    o << "  {" << cpp_string(entries[i].path) << ", a" << i << ", " << entries[i].packed.size()
      << ", " << entries[i].served << "},\n";
  }
  if (entries.empty()) o << "  {\"\", nullptr, 0, 0},\n";
  o << "};\n}  // namespace\n\n";
  o << "AssetTable ui_asset_table() { return AssetTable{kEntries, " << entries.size() << "}; }\n";
  o << "const char* ui_asset_source_root() { return " << cpp_string(root_path.generic_string())
    << "; }\n";
  o << "std::string_view app_icon_png() {\n  return std::string_view(reinterpret_cast<const "
       "char*>(icon), "
    << icon_bytes.size() << ");\n}\n\n}  // namespace tallow\n";
  return o.str();
}

// Writes `text` to `out_path` only when it changed, so a rebuild of unchanged assets
// recompiles nothing.
bool write_if_changed(const std::string& out_path, const std::string& text) {
  std::string old;
  if (read_file(out_path, old) && old == text) return true;
  fs::path tmp = out_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) {
      std::fprintf(stderr, "gen_assets: cannot write %s\n", tmp.c_str());
      return false;
    }
  }
  fs::rename(tmp, out_path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = read_args(argc, argv);
  if (!args) return 2;
  fs::path root_path = fs::weakly_canonical(args->root);
  auto entries = collect_entries(*args, root_path);
  if (!entries) return 1;
  std::string icon_bytes;
  if (!read_file(args->icon, icon_bytes)) {
    std::fprintf(stderr, "gen_assets: cannot read %s\n", args->icon.c_str());
    return 1;
  }
  return write_if_changed(args->out_path, render_source(root_path, *entries, icon_bytes)) ? 0 : 1;
}
