// What the shell makes of files dropped on the window and of the save panel's default
// path. Pure, so the rules are tested without a display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/path_handle.h"

namespace tallow {

// The payload of the shell's "file-drop" event: {"paths": [...]} from the entries of a
// text/uri-list (file URIs only, in order), each path as its handle (core/path_handle.h);
// nullopt when no entry is a local file.
std::optional<Json> file_drop_payload(const std::vector<std::string>& uris);

// Where the save panel starts for the page's default path. Only an absolute path names
// a folder; any other text is the file name, with each "/" (a title such as
// "Q1/Q2 review") replaced by "_" so it never becomes a folder path.
struct SavePanelStart {
  std::string folder;  // empty: the panel's own default
  std::string name;
};
SavePanelStart save_panel_start(const std::string& default_path);

// The folders the save panel may open in, first choice first: the default path's own
// folder (the page names the folder of the last export), then the user's documents folder,
// then the home folder; never the program's working folder. Empty ones are left out; the
// panel takes the first that is a folder.
std::vector<std::string> save_panel_folders(const SavePanelStart& start,
                                            const std::string& documents, const std::string& home);

}  // namespace tallow
