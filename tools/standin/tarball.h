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

// A tiny install tree of `version`: bin/tallowmere (a shell script that prints the
// version), share/tallowmere/VERSION and a relative link lib/current -> ../share: what a
// release package holds, and nothing else.
std::string release_package(const std::string& version);

}  // namespace standin
