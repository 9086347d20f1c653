#include "platform/inotify_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/atomic_file.h"
#include "core/unique_fd.h"

namespace tallow::platform {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In the folder's parent: the folder's own name made, replaced or taken away. Added to what
// the parent's watch asks already, in case the parent is the folder itself.
constexpr uint32_t kNameMask =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_MASK_ADD;

// The folder above `folder` and the folder's name in it, as the path is written ("." above
// a bare name); nothing for the root, or a name that is "." or "..".
struct NameInParent {
  std::string parent;
  std::string name;
};
std::optional<NameInParent> name_in_parent(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  size_t slash = folder.rfind('/');
  std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view parent = slash == std::string_view::npos ? std::string_view(".")
                            : slash == 0                    ? std::string_view("/")
                                                            : folder.substr(0, slash);
  return NameInParent{std::string(parent), std::string(name)};
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(UniqueFd fd, UniqueFd stop_fd, int folder_wd, int parent_wd, std::string name,
                 std::string folder, WatchCallback callback)
      : fd_(std::move(fd)),
        stop_fd_(std::move(stop_fd)),
        folder_wd_(folder_wd),
        parent_wd_(parent_wd),
        name_(std::move(name)),
        folder_(std::move(folder)),
        callback_(std::move(callback)) {
    thread_ = std::thread([this] { read_loop(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    fd_.reset();
    stop_fd_.reset();
    callback_ = nullptr;  // releases whatever the callback holds (the channel)
  }

  void flush() override { drain(); }

 private:
  std::string path_of(const inotify_event& e) const {
    if (e.len == 0 || e.name[0] == '\0') return folder_;
    std::string p = folder_;
    if (p.empty() || p.back() != '/') p += '/';
    p += e.name;
    return p;
  }

  void deliver(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      callback_(err("watch " + folder_ + ": the kernel's event queue overflowed"));
      return;
    }
    if (e.wd == parent_wd_ && e.len > 0 && name_ == e.name &&
        (e.mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))) {
      // The folder's name now leads elsewhere, or nowhere: said as a change of the folder.
      WatchEvent ev;
      ev.kind = EventKind::Modify;
      ev.paths.push_back(folder_);
      callback_(std::move(ev));
    }
    if (e.wd != folder_wd_) return;
    WatchEvent ev;
    if (e.mask & IN_CREATE) {
      ev.kind = EventKind::Create;
      ev.item = (e.mask & IN_ISDIR) ? ItemKind::Folder : ItemKind::Unknown;
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO)) {
      ev.kind = EventKind::Modify;
    } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
      ev.kind = EventKind::Remove;
    } else {
      // The folder itself went away, or the watch ended: said once, as nothing follows
      // (a removal reports itself and then the end of the watch).
      if (gone_) return;
      gone_ = true;
      ev.kind = EventKind::Other;
    }
    ev.paths.push_back(path_of(e));
    callback_(std::move(ev));
  }

  void read_loop() {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      drain();
    }
  }

  // Delivers what the kernel has queued; the lock keeps the reader thread and a flush from
  // splitting or reordering the records.
  void drain() {
    std::lock_guard<std::mutex> lk(drain_mutex_);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: drained
      }
      if (n == 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf_ + off);
        deliver(*e);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::mutex drain_mutex_;  // and the buffer it reads into, and `gone_`
  bool gone_ = false;
  alignas(inotify_event) char buf_[64 * 1024];
  UniqueFd fd_;
  UniqueFd stop_fd_;
  int folder_wd_;
  int parent_wd_;     // -1 when the parent is not watched
  std::string name_;  // the folder's name in its parent
  std::string folder_;
  WatchCallback callback_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> start_inotify_watcher(const std::string& folder,
                                                           WatchCallback callback) {
  auto failed = [&](int code) { return err("watch " + folder + ": " + os_error_text(code)); };
  if (folder.find('\0') != std::string::npos) return failed(EINVAL);
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return failed(errno);
  int folder_wd = ::inotify_add_watch(fd.get(), folder.c_str(), kMask);
  if (folder_wd < 0) return failed(errno);
  // The folder's name in its parent too: the folder is the path, and a link there may be
  // pointed elsewhere without the folder itself hearing of it. A parent that cannot be
  // watched leaves the watcher's user to look now and then.
  std::optional<NameInParent> named = name_in_parent(folder);
  int parent_wd = named ? ::inotify_add_watch(fd.get(), named->parent.c_str(), kNameMask) : -1;
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) return failed(errno);
  return std::unique_ptr<FileWatcher>(new InotifyWatcher(
      std::move(fd), std::move(stop_fd), folder_wd, parent_wd < 0 ? -1 : parent_wd,
      named ? named->name : std::string(), folder, std::move(callback)));
}

}  // namespace tallow::platform
