// The file-system watcher the folder watcher (watch/) and the library's listing need from
// the machine: one folder without recursion, each change of an item directly in it reported
// with the item's full path, as it happens, from the start of the watch on. The platform
// implements it (inotify); tests install their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace tallow {

// An event with the folder's own path is about the folder itself: Other, it went away
// (removed, moved or unmounted) and its watch reports nothing after it; any other kind, it
// changed, which includes its path now leading elsewhere (a link at its name pointed at
// another folder, another folder put at its name).
enum class EventKind { Create, Modify, Remove, Access, Other };
// What a create event made.
enum class ItemKind { File, Folder, Other, Unknown };

struct WatchEvent {
  EventKind kind = EventKind::Other;
  ItemKind item = ItemKind::Unknown;  // create events only
  std::vector<std::string> paths;     // full paths, as the watcher reports them
};

// Called on the watcher's own thread with each event, or with the watcher's error text.
using WatchCallback = std::function<void(Result<WatchEvent>)>;

// A running watch. Destroying it stops the deliveries, waits for the watcher's thread
// and releases the callback.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Delivers, before returning and on the calling thread, every change the machine has
  // recorded so far (the library's listing relies on it to see a save that just ended).
  virtual void flush() {}
};

// Starts watching `folder` (not recursively); the watcher's error text on failure.
using FileWatcherFactory =
    std::function<Result<std::unique_ptr<FileWatcher>>(const std::string& folder, WatchCallback)>;

// Installs the machine's watcher (the entry point, or a test). Without one, starting a
// watch fails with "no file watcher available".
void set_file_watcher_factory(FileWatcherFactory factory);
FileWatcherFactory file_watcher_factory();

}  // namespace tallow
