// The folder watcher's file-system watcher over inotify: one non-recursive watch of one
// folder and a reader thread that only turns the kernel's records into events for the
// callback.
#pragma once

#include <memory>
#include <string>

#include "core/file_watcher.h"
#include "core/result.h"

namespace tallow::platform {

// Watches `folder` (links to it followed; it must be a folder). Creations report kind
// Create (item Folder for a folder, Unknown otherwise); writes, attribute changes, a
// finished write and a move into the folder report Modify; a deletion and a move out of
// the folder report Remove; the folder itself going away (removed, moved or unmounted)
// reports Other once, with the folder's path. The folder's name is watched in its parent
// too: that name made, replaced or taken away (a link there retargeted) reports Modify
// with the folder's path. A kernel queue overflow is reported as an error. Failure:
// "watch {folder}: {cause}".
Result<std::unique_ptr<FileWatcher>> start_inotify_watcher(const std::string& folder,
                                                           WatchCallback callback);

}  // namespace tallow::platform
