// What changed in the transcripts folder between two listings, as the machine's file-system
// watcher (core/file_watcher.h) reports it: the names of the entries that changed, so that
// a listing asks the file system only about those (and about links, whose targets may be
// anywhere, and files with a second hard link, which may be written through it). A look is
// "not known" whenever the watcher cannot vouch for every change: none is installed or it
// could not start, its queue overflowed, the folder went away or was replaced, another
// listing is under way, or the folder is on a file system whose changes the kernel may not
// all hear (a network share, FUSE). The listing then asks about every file, as it would
// without a watcher.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tallow {

struct FolderLook {
  bool known = false;                       // `changed` holds every change since the last look
  std::unordered_set<std::string> changed;  // entry names
};

class FolderChanges {
 public:
  FolderChanges();
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Begins a look at `folder` (open as `dirfd`, with the identity `dev`/`ino`): answers the
  // names changed since the last look began, every change reported before this call
  // included. The first look at a folder starts watching it and is not known.
  FolderLook begin(const std::string& folder, int dirfd, dev_t dev, ino_t ino);

  // Ends a look; `again`: names whose new state the listing could not keep (a read that
  // failed, a row read before a save), asked about again by the next look.
  void end(const std::vector<std::string>& again);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tallow
