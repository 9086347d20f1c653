// The list a release package carries of every file and folder it holds, and the two
// checks made with it: an install folder is the program's own (everything in it is on its
// list), and an unpacked package is what its list says.
//
// A release package (tallowmere-{version}.tar.gz) has one top folder,
// tallowmere-{version}/, holding bin/, lib/, share/ and the list at `kPackageListFile`
// (generated/config/release_package.h). The list is UTF-8 text, one line each, every line
// ended by "\n":
//   # tallowmere {version}
//   bin/
//   bin/tallowmere
//   ...
// The first line names the version the package holds. Every other line is one entry, its
// path relative to the top folder with "/" between the parts; a folder ends in "/", a
// file or a symbolic link does not (a link is an entry of its own and is not followed).
// The entries are in byte order, each once, and the list names itself. A path holding a
// newline cannot be listed: no package holds one.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/release_package.h"
#include "core/result.h"

namespace tallow::update {

// The top folder of the package of `version`.
inline std::string package_top_folder(std::string_view version) {
  return "tallowmere-" + std::string(version);
}

// The list's text: its first line, then `entries` in byte order.
inline std::string package_list_text(std::string_view version, std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out = "# tallowmere " + std::string(version) + "\n";
  for (const auto& e : entries) out += e + "\n";
  return out;
}

struct PackageList {
  std::string version;
  std::set<std::string> entries;
};

// The largest list read.
inline constexpr size_t kMaxPackageListBytes = 16u * 1024 * 1024;

// Reads the list of the form above; names the line that breaks it.
Result<PackageList> parse_package_list(std::string_view text);

// Reads the list at `kPackageListFile` in `root`: a regular file, not a link to one.
Result<PackageList> read_package_list(const std::filesystem::path& root);

// Everything under `root` in the list's form (folders end in "/"), in byte order. Links
// are entries and are not followed.
Result<std::vector<std::string>> tree_entries(const std::filesystem::path& root);

// The file at the top of every CMake build folder, beside its bin/; no package carries it.
inline constexpr const char* kBuildTreeFile = "CMakeCache.txt";

// The prefix of a refusal to update the install folder: the page reads it as its kind.
inline constexpr const char* kNotUpdatable = "not updatable: ";

// Whether the install folder `dir` may be replaced by an update: it holds the list of the
// `running` version and nothing that list does not name. Otherwise the refusal, which
// starts with `kNotUpdatable` and names the folder and the way to update it: a build tree
// (CMakeCache.txt beside bin/) with git and scripts/run.sh; a folder with the running
// version's list that holds more, the first entry the list does not name, to be moved
// out; for any other folder, the new version unpacked into a folder of its own
// (~/.local/opt/tallowmere, as the README's "Installing a release" says).
Status check_own_install_folder(const std::filesystem::path& dir, const std::string& running);

// Checks a package unpacked into `staging`: it holds only the top folder of `version`,
// and that holds its list of `version` and exactly what the list names. Answers the top
// folder.
Result<std::filesystem::path> check_unpacked_package(const std::filesystem::path& staging,
                                                     const std::string& version);

}  // namespace tallow::update
