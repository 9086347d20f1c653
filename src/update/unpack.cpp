#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/unique_fd.h"

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

// The entry name split into its parts, "." parts and a leading "./" dropped; nullopt
// when it is absolute, empty, or has a ".." part.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string part(
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// The parts of a relative path, "." and empty parts dropped, ".." kept.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string part(
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The symbolic links unpacked so far: their place in the package and their targets.
using Links = std::map<std::string, std::string>;

// How many links one target may pass through before it counts as a loop.
constexpr int kMaxLinkHops = 40;

// True when the relative target `target` of a link in the folder `at` stays inside the
// package's top folder (the first part of `at`, which is what gets installed), also when
// it passes through the package's other links (a link to "..", then a link through it to
// "../.."): each part is resolved as the kernel will, with `links` standing for what is
// on disk. A ".." out of the top folder leads beside the install folder: refused.
bool link_stays_inside(std::vector<std::string> at, std::string_view target, const Links& links) {
  if (target.empty() || target.front() == '/' || at.empty()) return false;
  std::vector<std::string> todo = path_parts(target);
  std::reverse(todo.begin(), todo.end());  // the next part at the back
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops || link->second.empty() || link->second.front() == '/') return false;
    at.pop_back();
    std::vector<std::string> more = path_parts(link->second);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return true;
}

// True when `parts`, or a folder on the way to it, is one of the links.
bool passes_through_link(const std::vector<std::string>& parts, const Links& links) {
  std::string prefix;
  for (const auto& p : parts) {
    prefix += (prefix.empty() ? "" : "/") + p;
    if (links.count(prefix)) return true;
  }
  return false;
}

std::string shown(const char* name) {
  return lossy_utf8(name ? name : "");
}

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The checks an entry passes before it is written: a hard link stays inside the package
// and names no path through a symbolic link, a symbolic link stays inside it, the entry is
// a file, folder or link, and the files' bytes so far (`bytes`) stay in the limit.
Status check_entry(archive_entry* entry, const std::string& name,
                   const std::vector<std::string>& folder, const Links& links,
                   const UnpackLimits& limits, uint64_t& bytes) {
  mode_t type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  if (hardlink) {
    auto target = safe_parts(hardlink);
    if (!target || target->empty())
      return err("unpack: hard link leaves the package: " + lossy_utf8(name) + " -> " +
                 shown(hardlink));
    // A hard link to a symbolic link is a copy of that link in another folder, where
    // its target means something else; a path through one may lead anywhere.
    if (passes_through_link(*target, links))
      return err("unpack: hard link through a symbolic link: " + lossy_utf8(name) + " -> " +
                 shown(hardlink));
    return {};
  }
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(folder, target, links))
      return err("unpack: symbolic link leaves the package: " + lossy_utf8(name) + " -> " +
                 shown(target));
    return {};
  }
  if (type != AE_IFREG && type != AE_IFDIR)
    return err("unpack: the package holds a device, FIFO or socket: " + lossy_utf8(name));
  if (type == AE_IFREG) {
    la_int64_t size = archive_entry_size(entry);
    uint64_t file_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (file_bytes > limits.max_bytes - bytes)
      return err("unpack: the package unpacks to more than " + std::to_string(limits.max_bytes) +
                 " bytes");
    bytes += file_bytes;
  }
  return {};
}

// Writes the package's entries under the staging folder open at `root`, every step relative
// to a descriptor: each folder on an entry's way is opened without following a link, so a
// link, inside the package or outside it, is never followed or removed on the way, and
// nothing is written anywhere but under `root`. Folders get their modes and times once
// everything in them is written.
class StagingWriter {
 public:
  explicit StagingWriter(int root) : root_(root) {}

  // The folder `parts` (relative to the root), opened; missing folders are made when
  // `make` is set.
  Result<UniqueFd> open_folder(const std::vector<std::string>& parts, bool make,
                               const std::string& rel) {
    UniqueFd at(dup(root_));
    if (at.get() < 0) return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
    std::string way;
    for (const auto& part : parts) {
      way += (way.empty() ? "" : "/") + part;
      int fd = openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
          return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
        fd = openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return err("unpack " + lossy_utf8(rel) + ": " + lossy_utf8(way) +
                     " on its way is not a folder");
        return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
      }
      at = UniqueFd(fd);
    }
    return at;
  }

  // Writes one entry whose checks passed; its data is read from `in`.
  Status write(archive* in, archive_entry* entry, const std::vector<std::string>& parts) {
    const std::string rel = joined(parts);
    const std::vector<std::string> folder_parts(parts.begin(), parts.end() - 1);
    const std::string& name = parts.back();
    auto folder = open_folder(folder_parts, true, rel);
    if (!folder) return err(folder.error());
    const int at = folder->get();
    auto failed = [&](int e) { return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(e)); };
    const mode_t perm = archive_entry_perm(entry) & 0777;

    if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) {
      struct stat st {};
      if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          unlinkat(at, name.c_str(), 0) != 0)
        return failed(errno);
      if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
      folders_.push_back({parts, perm, times_of(entry)});
      return {};
    }
    // A file or link takes the place of what an earlier entry put there (never a folder).
    if (unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = safe_parts(hardlink);
      std::vector<std::string> target_folder(target->begin(), target->end() - 1);
      auto from = open_folder(target_folder, false, rel);
      if (!from) return err(from.error());
      if (linkat(from->get(), target->back().c_str(), at, name.c_str(), 0) != 0)
        return failed(errno);
      return {};
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      if (symlinkat(archive_entry_symlink(entry), at, name.c_str()) != 0) return failed(errno);
      auto times = times_of(entry);
      utimensat(at, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
      return {};
    }
    UniqueFd file(
        openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return failed(errno);
    if (Status s = copy_data(in, file.get(), archive_entry_size(entry), rel); !s) return s;
    auto times = times_of(entry);
    if (fchmod(file.get(), perm) != 0) return failed(errno);
    futimens(file.get(), times.data());
    return {};
  }

  // The folders' modes and times, deepest first, so a folder that does not let its owner
  // in is closed only after everything in it.
  Status finish() {
    std::stable_sort(folders_.begin(), folders_.end(), [](const Folder& a, const Folder& b) {
      return a.parts.size() > b.parts.size();
    });
    for (const auto& f : folders_) {
      const std::string rel = joined(f.parts);
      auto fd = open_folder(f.parts, false, rel);
      if (!fd) return err(fd.error());
      if (fchmod(fd->get(), f.perm) != 0)
        return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
      futimens(fd->get(), f.times.data());
    }
    return {};
  }

 private:
  struct Folder {
    std::vector<std::string> parts;
    mode_t perm;
    std::array<timespec, 2> times;
  };

  // The entry's access and change times; a time the package does not give stays as it is.
  static std::array<timespec, 2> times_of(archive_entry* entry) {
    std::array<timespec, 2> t{};
    t[0].tv_nsec = UTIME_OMIT;
    t[1].tv_nsec = UTIME_OMIT;
    if (archive_entry_atime_is_set(entry))
      t[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    if (archive_entry_mtime_is_set(entry))
      t[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    return t;
  }

  // Copies the entry's data, block by block, from the package into `fd`; holes the
  // package leaves stay holes, and the file ends at the entry's size.
  static Status copy_data(archive* in, int fd, la_int64_t size, const std::string& rel) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(in, &buf, &len, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return err("unpack: " + shown(archive_error_string(in)));
      if (offset < 0 || static_cast<uint64_t>(offset) + len > static_cast<uint64_t>(size))
        return err("unpack " + lossy_utf8(rel) + ": its data is longer than the entry");
      const char* p = static_cast<const char*>(buf);
      while (len > 0) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
      }
    }
    if (size > 0 && ftruncate(fd, size) != 0)
      return err("unpack " + lossy_utf8(rel) + ": " + os_error_text(errno));
    return {};
  }

  int root_;
  std::vector<Folder> folders_;
};

// A later link can change where an earlier one leads (a link through "x" unpacked before
// "x" became a link to ".."): every link again, against all of them.
Status check_links_again(const Links& links) {
  for (const auto& [at, target] : links) {
    auto parts = path_parts(at);
    parts.pop_back();
    if (!link_stays_inside(parts, target, links))
      return err("unpack: symbolic link leaves the package: " + lossy_utf8(at) + " -> " +
                 lossy_utf8(target));
  }
  return {};
}

}  // namespace

Status unpack_package_fd(int fd, const fs::path& dest, const UnpackLimits& limits) {
  if (lseek(fd, 0, SEEK_SET) < 0) return err("read package: " + os_error_text(errno));
  UniqueFd root(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return err("unpack into " + lossy_utf8(dest.string()) + ": " + os_error_text(errno));
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  if (!in) return err("unpack: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return err("unpack: " + shown(archive_error_string(in.get())));
  StagingWriter out(root.get());
  size_t count = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  Links links;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err("unpack: " + shown(archive_error_string(in.get())));
    if (++entries > limits.max_entries)
      return err("unpack: the package holds more than " + std::to_string(limits.max_entries) +
                 " entries");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = safe_parts(name);
    if (!parts) return err("unpack: unsafe entry name in the package: " + lossy_utf8(name));
    mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      // The archive's own top folder ("./"): the staging folder itself.
      if (type == AE_IFDIR) continue;
      return err("unpack: unsafe entry name in the package: " + lossy_utf8(name));
    }
    std::string rel = joined(*parts);
    std::vector<std::string> folder(parts->begin(), parts->end() - 1);
    if (Status s = check_entry(entry, name, folder, links, limits, bytes); !s) return s;
    if (Status s = out.write(in.get(), entry, *parts); !s) return s;
    // An entry put in a link's place replaced it.
    if (type == AE_IFLNK && !archive_entry_hardlink(entry))
      links[rel] = archive_entry_symlink(entry);
    else
      links.erase(rel);
    ++count;
  }
  if (Status s = check_links_again(links); !s) return s;
  if (Status s = out.finish(); !s) return s;
  if (count == 0) return err("unpack: the package is empty");
  return {};
}

}  // namespace tallow::update
