#include "library/folder_changes.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <filesystem>
#include <mutex>

#include "core/file_watcher.h"

namespace tallow {

struct FolderChanges::State {
  std::mutex mutex;  // the watch, and the looks under way
  std::string folder;
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<FileWatcher> watcher;
  int looking = 0;

  std::mutex events_mutex;  // what the watcher's callback writes
  uint64_t generation = 0;  // of the watcher now running: a stopped one's reports are dropped
  bool complete = false;    // every change since the last look is in `names`
  bool broken = false;      // the watcher failed: the next look starts a new one
  std::unordered_set<std::string> names;
};

namespace {

// File systems whose changes all pass through this kernel, so inotify hears every one.
bool changes_all_heard(int dirfd) {
  struct statfs f {};
  if (::fstatfs(dirfd, &f) != 0) return false;
  switch (static_cast<unsigned long>(f.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderChanges::FolderChanges() : state_(std::make_shared<State>()) {}

FolderChanges::~FolderChanges() {
  std::unique_ptr<FileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lk(state_->mutex);
    watcher = std::move(state_->watcher);
  }
}

FolderLook FolderChanges::begin(const std::string& folder, int dirfd, dev_t dev, ino_t ino) {
  State& s = *state_;
  std::unique_ptr<FileWatcher> stopped;  // destroyed after the locks are released
  std::lock_guard<std::mutex> lk(s.mutex);
  bool same = s.watcher && s.folder == folder && s.dev == dev && s.ino == ino;
  if (same) {
    std::lock_guard<std::mutex> ev(s.events_mutex);
    same = !s.broken;
  }
  if (!same) {
    stopped = std::move(s.watcher);
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> ev(s.events_mutex);
      generation = ++s.generation;
      s.names.clear();
      s.complete = false;
      s.broken = false;
    }
    s.folder = folder;
    s.dev = dev;
    s.ino = ino;
    FileWatcherFactory factory = file_watcher_factory();
    if (factory && changes_all_heard(dirfd)) {
      std::weak_ptr<State> weak = state_;
      auto started = factory(folder, [weak, generation](Result<WatchEvent> event) {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard<std::mutex> ev(st->events_mutex);
        if (st->generation != generation) return;
        if (!event || event->kind == EventKind::Other) {
          st->complete = false;
          st->broken = true;
          return;
        }
        if (event->kind == EventKind::Access) return;
        for (const auto& p : event->paths)
          st->names.insert(std::filesystem::path(p).filename().string());
      });
      if (started) s.watcher = std::move(*started);
    }
  } else {
    s.watcher->flush();  // what the kernel queued before this look is in `names` now
  }
  FolderLook look;
  {
    std::lock_guard<std::mutex> ev(s.events_mutex);
    look.known = same && s.complete && s.looking == 0;
    look.changed = std::move(s.names);
    s.names.clear();
    s.complete = s.watcher != nullptr && !s.broken;
  }
  ++s.looking;
  return look;
}

void FolderChanges::end(const std::vector<std::string>& again) {
  State& s = *state_;
  std::lock_guard<std::mutex> lk(s.mutex);
  if (s.looking > 0) --s.looking;
  std::lock_guard<std::mutex> ev(s.events_mutex);
  s.names.insert(again.begin(), again.end());
}

}  // namespace tallow
