/*
 * Reads whole files through one descriptor, and replaces files by writing a temporary file in the
 * same folder and renaming it over the target. write_file_atomic() goes through write_atomic(),
 * which resolves links, picks out targets that need writing in place, and otherwise drives an
 * AtomicFileWriter: construct, write, commit. The writer owns its temporary file until commit()
 * has moved it; a failure or the destructor removes it. Temporary names follow one pattern, by
 * which the sweep functions find leftovers of earlier runs.
 */
#include "core/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "core/json.h"
#include "core/text_util.h"

namespace tallow {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU form of strerror_r returns the text, which may be a static string rather than buf, so
  // the returned pointer is what gets used.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// System calls take C strings that end at the first NUL, so "a\0b" would silently name "a";
// callers refuse such a path before opening anything.
bool has_nul(const fs::path& p) {
  return p.native().find('\0') != std::string::npos;
}

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::function<Status(const fs::path&)>& fault_hook() {
  static std::function<Status(const fs::path&)> f;
  return f;
}

// When this process started (taken as the program is loaded, before main).
const struct timespec kProcessStart = [] {
  // Wall-clock time, because the sweep compares it with file modification times.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}();

// Longest target name kept in a temporary name, so it stays within NAME_MAX.
constexpr size_t kTempNameKeep = 64;
constexpr std::string_view kTempMark = ".tmp-";
// Has to match the length random_suffix() makes: is_atomic_temp_name() counts back from the end of
// a name with it.
constexpr size_t kTempSuffixLen = 6;

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s(6, 'x');
  // sizeof counts the terminating NUL, so one is subtracted and the index runs from 0 to 61.
  for (auto& c : s) c = alphabet[gen() % (sizeof alphabet - 1)];
  return s;
}

// write() may take part of the data: if the first call takes 60 of 100 bytes, the loop goes on
// with the remaining 40. `error` is set on failure only.
bool write_all(int fd, std::string_view bytes, int& error) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string stat_failure_text(const std::string& shown, int errnum) {
  if (errnum == ENOENT) return kFileGone + shown;
  return "stat " + shown + ": " + os_error_text(errnum);
}

Result<uint64_t> file_size_of(const std::string& path) {
  std::string shown = quote_input(path);
  if (path.find('\0') != std::string::npos)
    return err("stat " + shown + ": file name contained an unexpected NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(stat_failure_text(shown, errno));
  return static_cast<uint64_t>(st.st_size);
}

bool read_whole_file(const fs::path& path, std::string& out, FileError& error) {
  out.clear();
  if (has_nul(path)) {
    error.code = EINVAL;
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error.code = errno;
    return false;
  }
  struct stat st {};
  // The size is a hint for reserve; the loop below reads to end of file, so a file that reports 0
  // still arrives whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error.code = errno;
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  error.code = 0;
  return true;
}

FileRead read_regular_file(int dirfd, const std::string& name, uint64_t max_bytes, std::string& out,
                           bool follow_link) {
  FileRead r;
  out.clear();
  if (name.find('\0') != std::string::npos) {
    r.code = EINVAL;
    return r;
  }
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::openat(dirfd, name.c_str(), flags);
  if (fd < 0) {
    r.code = errno;
    r.kind = r.code == ENOENT  ? FileReadKind::Missing
             : r.code == ELOOP ? FileReadKind::Link
                               : FileReadKind::Failed;
    return r;
  }
  UniqueFd closer(fd);
  if (::fstat(fd, &r.st) != 0) {
    r.code = errno;
    return r;
  }
  if (!S_ISREG(r.st.st_mode)) {
    r.kind = FileReadKind::NotRegular;
    return r;
  }
  if (static_cast<uint64_t>(r.st.st_size) > max_bytes) {
    r.kind = FileReadKind::TooLarge;
    return r;
  }
  out.reserve(static_cast<size_t>(r.st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.code = errno;
      out.clear();
      return r;
    }
    if (n == 0) break;
    // Repeats the limit check on the bytes really read: with a limit of 100, a file that measured
    // 90 and then grew to 120 passes the first check and is refused here.
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) {  // grew while read
      out.clear();
      r.kind = FileReadKind::TooLarge;
      return r;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  r.kind = FileReadKind::Read;
  return r;
}

namespace {

// Moves the finished temporary file to `target`; answers 0 or the errno.
int move_into_place(const fs::path& tmp, const fs::path& target, bool no_replace) {
  if (!no_replace) return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Other errors, such as EEXIST for a name already taken, go straight back; these two lead to the
  // hard-link fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Truncates and writes the file in place: for devices, which must not be replaced, and
// for writable files in folders we may not create files in. Opened without blocking, and
// only a regular file or a device is written: a pipe or socket would hold the thread
// until a reader came (ENXIO).
template <class Failed>
Status write_in_place(const fs::path& target, std::string_view bytes, Failed& failed,
                      bool& writing) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    // st starts zeroed, so a mode of 0 means fstat failed and errno holds the cause; otherwise the
    // opened file is of a kind that is not written.
    int code = st.st_mode == 0 ? errno : ENXIO;
    return failed(code);
  }
  // Failures from here on count as coming during the write: `failed` holds this flag by reference
  // and copies it into options.cause.
  writing = true;
  int code = 0;
  if (!write_all(fd.get(), bytes, code)) return failed(code);
  if (int e = fd.close(); e != 0) return failed(e);
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes,
                    const AtomicWriteOptions& options) {
  bool writing = false;  // whether a failure comes after the file was made
  auto failed = [&](int code) -> Status {
    if (options.cause) {
      options.cause->code = code;
      options.cause->while_writing = writing;
    }
    return err(os_error_text(code));
  };
  if (path.empty()) return failed(ENOENT);
  if (has_nul(path)) return failed(EINVAL);

  fs::path target = path;
  if (options.follow_link) {
    // A symbolic link is written through, as opening it would.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // realpath() allocates the result with malloc, hence the free deleter. With the target
      // resolved, the temporary file is made in the real file's folder and the rename leaves the
      // link alone.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                       &std::free);
      if (real) target = real.get();
    }
  }
  struct stat st {};
  bool exists = false;
  if (options.keep_mode || options.in_place_fallback) {
    exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && options.in_place_fallback)
      return failed(ENXIO);
    if (exists && !S_ISREG(st.st_mode) && options.in_place_fallback)
      return write_in_place(target, bytes, failed, writing);
  }

  AtomicFileWriter file(target, options);
  if (!file.ok()) {
    // created() tells a temporary file that could not be opened from one whose permissions could
    // not be set; the second case does not lead to an in-place write.
    int code = file.last_error().code;
    // A writable file in a folder that does not let us add files: write it in place.
    if (!file.created() && options.in_place_fallback && exists &&
        (code == EACCES || code == EPERM) && ::access(target.c_str(), W_OK) == 0)
      return write_in_place(target, bytes, failed, writing);
    return failed(code);
  }
  Status s = file.write(bytes);
  if (s) s = file.commit();
  if (!s && options.cause) *options.cause = file.last_error();
  return s;
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  Status s = write_atomic(target, bytes, options);
  // Failure paths fill in the cause themselves; success clears the code, so a reused FileError
  // does not show an earlier failure.
  if (options.cause && s) options.cause->code = 0;
  return s;
}

AtomicFileWriter::AtomicFileWriter(const fs::path& target, const AtomicWriteOptions& options)
    : target_(target), no_replace_(options.no_replace) {
  if (target.empty()) {
    last_error_.code = ENOENT;
    return;
  }
  if (has_nul(target)) {
    last_error_.code = EINVAL;
    return;
  }
  fs::path dir = target.parent_path();
  // A bare name such as "a.json" has no parent part. The temporary file has to sit beside the
  // target because rename() cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string name = target.filename().string();
  // Caps the temporary name at 1 + 64 + 5 + 6 = 76 bytes.
  if (name.size() > kTempNameKeep) name.resize(kTempNameKeep);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = dir / ("." + name + ".tmp-" + random_suffix());
    // O_EXCL refuses a name that exists, so another writer's file is not reused. A clash draws a
    // new suffix, up to 100 tries; a different error ends the loop at once.
    fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (fd_ || errno != EEXIST) break;
  }
  if (!fd_) {
    last_error_.code = errno;
    tmp_.clear();
    return;
  }
  created_ = true;
  if (options.exact_mode && ::fchmod(fd_.get(), options.mode) != 0) {
    (void)fail(errno, false);
    return;
  }
  if (options.keep_mode) {
    // A file that is replaced keeps its permission bits.
    struct stat st {};
    // Runs after the exact_mode step, so an existing target's bits win when both options are set.
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd_.get(), st.st_mode & 07777) != 0)
      (void)fail(errno, false);
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

// Clearing tmp_ lets this run again without effect; commit() clears it too after the move, so the
// destructor has nothing to unlink.
void AtomicFileWriter::discard() {
  fd_.reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status AtomicFileWriter::fail(int code, bool while_writing) {
  // The errno was passed in by value, so the close and unlink done here cannot overwrite the code
  // being reported.
  discard();
  last_error_.code = code;
  last_error_.while_writing = while_writing;
  return err(os_error_text(code));
}

Status AtomicFileWriter::write(std::string_view piece) {
  // After a failure the descriptor is gone and later calls repeat that error. After a successful
  // commit the stored code is 0, so EBADF is answered.
  if (!fd_) return err(os_error_text(last_error_.code ? last_error_.code : EBADF));
  int code = 0;
  if (!write_all(fd_.get(), piece, code)) return fail(code, true);
  return {};
}

Status AtomicFileWriter::reset() {
  if (!fd_) return err(os_error_text(last_error_.code ? last_error_.code : EBADF));
  // Both calls are needed: after 100 bytes, truncating without seeking back would put the next
  // piece at offset 100, behind 100 zero bytes.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
    return fail(errno, true);
  return {};
}

Status AtomicFileWriter::commit() {
  if (!fd_) return err(os_error_text(last_error_.code ? last_error_.code : EBADF));
  // The content is flushed before the rename; otherwise a crash could leave the target's name on a
  // file whose data was not yet stored.
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return fail(errno, true);
  }
  {
    std::function<Status(const fs::path&)> hook;
    {
      std::lock_guard<std::mutex> lk(fault_mutex());
      // Copied out so that the hook runs without the mutex and may itself call
      // set_atomic_write_fault_for_tests().
      hook = fault_hook();
    }
    if (hook) {
      Status s = hook(tmp_);
      if (!s) {
        (void)fail(EIO, true);
        return s;
      }
    }
  }
  // Closing can report a delayed write error, so it is checked while the target is still
  // untouched.
  if (int e = fd_.close(); e != 0) return fail(e, true);
  if (int e = move_into_place(tmp_, target_, no_replace_); e != 0) return fail(e, false);
  tmp_.clear();  // in place: nothing to remove any more
  // Flush the folder so the rename itself survives a crash. The new content is complete
  // either way, so a folder that cannot be flushed does not fail the write.
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    while (::fsync(dfd.get()) != 0 && errno == EINTR) {
    }
  }
  last_error_ = {};
  return {};
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view for_name) {
  const size_t tail = kTempMark.size() + kTempSuffixLen;
  // The tail is 5 + 6 = 11 characters, so the shortest name accepted has 13, such as
  // ".a.tmp-Ab3xYz": a dot, one character of the name, the mark and the suffix.
  if (file_name.size() < 1 + 1 + tail || file_name[0] != '.') return false;
  std::string_view suffix = file_name.substr(file_name.size() - kTempSuffixLen);
  for (char c : suffix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  if (file_name.substr(file_name.size() - tail, kTempMark.size()) != kTempMark) return false;
  if (for_name.empty()) return true;
  // The writer cuts long names to the same length, so the wanted name is cut before the
  // comparison.
  std::string_view kept = for_name.substr(0, kTempNameKeep);
  return file_name.substr(1, file_name.size() - 1 - tail) == kept;
}

size_t sweep_atomic_temp_files(const fs::path& dir, std::string_view for_name) {
  if (has_nul(dir)) return 0;
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return 0;
  DIR* d = ::fdopendir(opened.get());
  if (!d) return 0;
  // fdopendir() takes over the descriptor on success, so `opened` must give it up or it would be
  // closed twice. dfd stays usable until closedir().
  const int dfd = opened.release();  // closed with the stream
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_atomic_temp_name(e->d_name, for_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Strictly older, by seconds and then nanoseconds: with a start at 100 s + 500 ns, a file from
    // 100 s + 499 ns goes and one from 100 s + 500 ns stays.
    bool older =
        st.st_mtim.tv_sec < kProcessStart.tv_sec ||
        (st.st_mtim.tv_sec == kProcessStart.tv_sec && st.st_mtim.tv_nsec < kProcessStart.tv_nsec);
    if (older && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void sweep_atomic_temp_files_once(const fs::path& dir, std::string_view for_name) {
  static std::mutex* m = new std::mutex();
  static auto* swept = new std::set<std::string>();
  // The NUL keeps pairs apart: folder "/a" with name "bc" and folder "/ab" with name "c" give
  // different keys.
  std::string key = dir.native() + '\0' + std::string(for_name);
  {
    std::lock_guard<std::mutex> lk(*m);
    // The key is recorded before the sweep, so a second caller returns at once, even while the
    // first is still sweeping.
    if (!swept->insert(key).second) return;
  }
  sweep_atomic_temp_files(dir, for_name);
}

void set_atomic_write_fault_for_tests(std::function<Status(const fs::path& tmp)> fault) {
  std::lock_guard<std::mutex> lk(fault_mutex());
  fault_hook() = std::move(fault);
}

}  // namespace tallow
