#include "shell/file_drop.h"

#include <cctype>

namespace tallow {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> path_from_file_uri(const std::string& uri) {
  if (!starts_with_nocase(uri, "file://")) return std::nullopt;
  std::string rest = uri.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string encoded = rest.substr(slash);
  if (auto cut = encoded.find_first_of("?#"); cut != std::string::npos) encoded.resize(cut);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      path += c;
      i += 2;
    } else if (encoded[i] == '%') {
      return std::nullopt;
    } else {
      path += encoded[i];
    }
  }
  return path;
}

std::optional<Json> file_drop_payload(const std::vector<std::string>& uris) {
  Json paths = Json::array();
  for (const auto& uri : uris) {
    if (auto p = path_from_file_uri(uri)) paths.push_back(lossy_utf8(*p));
  }
  if (paths.empty()) return std::nullopt;
  Json payload = Json::object();
  payload["paths"] = paths;
  return payload;
}

SavePanelStart save_panel_start(const std::string& default_path) {
  SavePanelStart out;
  if (default_path.empty()) return out;
  if (default_path.front() == '/') {
    size_t slash = default_path.rfind('/');
    out.folder = slash == 0 ? "/" : default_path.substr(0, slash);
    out.name = default_path.substr(slash + 1);
    return out;
  }
  out.name = default_path;
  for (char& c : out.name)
    if (c == '/') c = '_';
  return out;
}

std::vector<std::string> save_panel_folders(const SavePanelStart& start, const std::string& documents,
                                            const std::string& home) {
  std::vector<std::string> out;
  for (const std::string* f : {&start.folder, &documents, &home})
    if (!f->empty() && f->front() == '/') out.push_back(*f);
  return out;
}

}  // namespace tallow
