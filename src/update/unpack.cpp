#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"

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
// root, also when it passes through the package's other links (a link to "..", then a
// link through it to "../.."): each part is resolved as the kernel will, with `links`
// standing for what is on disk.
bool link_stays_inside(std::vector<std::string> at, std::string_view target, const Links& links) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> todo = path_parts(target);
  std::reverse(todo.begin(), todo.end());  // the next part at the back
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      if (at.empty()) return false;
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
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The checks an entry passes before it is written: a hard link stays inside the package
// and is pointed into the staging folder `root`, a symbolic link stays inside it, the
// entry is a file, folder or link, and the files' bytes so far (`bytes`) stay in the limit.
Status check_entry(archive_entry* entry, const std::string& name,
                   const std::vector<std::string>& folder, const std::string& root,
                   const Links& links, const UnpackLimits& limits, uint64_t& bytes) {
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
    archive_entry_set_hardlink(entry, (root + "/" + joined(*target)).c_str());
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

// Copies the entry's data, block by block, from the package to the disk.
Status copy_entry_data(archive* in, archive* out, const std::string& rel) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err("unpack: " + shown(archive_error_string(in)));
    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
      return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out)));
  }
}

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
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return err("unpack: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return err("unpack: " + shown(archive_error_string(in.get())));
  const std::string root = dest.string();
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
    if (Status s = check_entry(entry, name, folder, root, links, limits, bytes); !s) return s;

    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    archive_entry_set_pathname(entry, (root + "/" + rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out.get())));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      if (Status s = copy_entry_data(in.get(), out.get(), rel); !s) return s;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out.get())));
    // An entry put in a link's place replaced it.
    if (type == AE_IFLNK && !hardlink)
      links[rel] = archive_entry_symlink(entry);
    else
      links.erase(rel);
    ++count;
  }
  if (Status s = check_links_again(links); !s) return s;
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return err("unpack: " + shown(archive_error_string(out.get())));
  if (count == 0) return err("unpack: the package is empty");
  return {};
}

}  // namespace tallow::update
