/*
 * Turns dropped URIs into an event payload, and a default path into a start folder, a file name
 * and an ordered list of candidate folders.
 */
#include "shell/file_drop.h"

namespace tallow {

std::optional<Json> file_drop_payload(const std::vector<std::string>& uris) {
  Json paths = Json::array();
  for (const auto& uri : uris) {
    if (auto p = path_from_file_uri(uri)) paths.push_back(path_handle(*p));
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
    // "/home/u/a.txt" gives "/home/u" and "a.txt". For "/a.txt" the slash is at 0 and the
    // substring would be empty, which means no folder, so the root is named outright.
    out.folder = slash == 0 ? "/" : default_path.substr(0, slash);
    out.name = default_path.substr(slash + 1);
    return out;
  }
  out.name = default_path;
  for (char& c : out.name)
    if (c == '/') c = '_';
  return out;
}

std::vector<std::string> save_panel_folders(const SavePanelStart& start,
                                            const std::string& documents, const std::string& home) {
  std::vector<std::string> out;
  for (const std::string* f : {&start.folder, &documents, &home})
    if (!f->empty() && f->front() == '/') out.push_back(*f);
  return out;
}

}  // namespace tallow
