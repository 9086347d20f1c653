// Unpacking a release package (.tar.gz) into a staging folder with libarchive.
//
// Only regular files, folders, symbolic links and hard links are taken. An entry is
// refused, and the whole unpacking fails, when its name is absolute or has a ".."
// part, when a link would point outside the staging folder (an absolute target, or a
// relative one that climbs above it, also by way of the package's other links), when it
// is a device, FIFO or socket, or when the package holds more entries or more bytes than
// the limits allow.
//
// Everything is written relative to the destination folder's descriptor, opened once
// without following a link: each folder on an entry's way is opened with O_NOFOLLOW (an
// entry whose way passes through a link is refused), so a link above the destination or
// inside it is never followed, replaced or removed. Files are made new (O_EXCL); an entry
// takes the place of a file or link an earlier entry of the package put there.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace tallow::update {

// What a package may unpack to.
struct UnpackLimits {
  uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;  // the sum of the files' sizes
  uint64_t max_entries = 100'000;                  // files, folders and links
};

// Unpacks the archive open at `fd` (read from its start) into `dest`, an existing empty
// folder (not a link to one). On failure `dest` may hold part of the archive; the caller
// removes it.
Status unpack_package_fd(int fd, const std::filesystem::path& dest,
                         const UnpackLimits& limits = {});

}  // namespace tallow::update
