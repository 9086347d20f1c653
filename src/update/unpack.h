// Unpacking a release package (.tar.gz) into a staging folder with libarchive.
//
// Only regular files, folders, symbolic links and hard links are taken. An entry is
// refused, and the whole unpacking fails, when its name is absolute or has a ".."
// part, when a link would point outside the staging folder (an absolute target, or a
// relative one that climbs above it), or when it is a device, FIFO or socket.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tallow::update {

// Unpacks the archive open at `fd` (read from its start) into `dest`, an existing empty
// folder. On failure `dest` may hold part of the archive; the caller removes it.
Status unpack_package_fd(int fd, const std::filesystem::path& dest);

}  // namespace tallow::update
