// .tar.gz archives made in memory with libarchive: release packages, and for the tests
// packages with entries that must never be unpacked.
#pragma once

#include <string>
#include <vector>

#include "update/install.h"  // kPackageMarker

namespace standin {

// What the marker of a release package says to whoever opens it.
inline constexpr const char* kPackageMarkerText =
    "Installed from a Tallowmere release package: an update replaces this folder as a whole.\n";

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // File: the bytes; Symlink, Hardlink: the target
  unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// A tiny install tree of `version`: bin/tallowmere (a shell script that prints the
// version), share/tallowmere/VERSION, the marker every release package carries and a
// relative link lib/current -> ../share.
std::string release_package(const std::string& version);

}  // namespace standin
