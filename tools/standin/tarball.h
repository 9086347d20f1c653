// .tar.gz archives made in memory with libarchive: release packages, and for the tests
// packages with entries that must never be unpacked.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // File: the bytes; Symlink, Hardlink: the target
  unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// What a release package of `version` holds besides its folders and its list: a tiny
// install tree (bin/tallowmere, a shell script that prints the version;
// share/tallowmere/VERSION; a relative link lib/current -> ../share/tallowmere), and
// `extra` files.
struct ReleaseContents {
  std::vector<TarEntry> extra;     // names relative to the top folder
  std::vector<TarEntry> unlisted;  // in the archive, not named by its list
  bool without_list = false;       // the archive has no list at all
};

// A release package as the project's release-package target makes one: one top folder,
// tallowmere-{version}/, holding the files, every folder on their way and the list of
// all of them, itself included (src/update/package_list.h).
std::string release_package(const std::string& version, const ReleaseContents& contents = {});

}  // namespace standin
