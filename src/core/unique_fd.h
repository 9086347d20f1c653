// An open file descriptor owned by one object and closed when it goes: every folder holds
// the descriptors it opens in one, and closes none by hand (but the fatal-signal handler,
// which calls nothing but the system's own functions). Moves hand the descriptor over;
// copies do not exist. `release` hands it to what closes it itself (a directory stream, a
// descriptor list sent to another process); `close` lets a caller that must know whether
// the close succeeded (a written file's last chance to report an error) close it itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tallow {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor now: 0, or the errno of the close (EINTR counts as closed, as
  // Linux closes the descriptor all the same). Holds none afterwards.
  int close() {
    if (fd_ < 0) return 0;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace tallow
