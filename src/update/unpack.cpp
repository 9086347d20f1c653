#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// True when the link at `parts` with the relative target `target` stays inside the root.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(parts.begin(), parts.end() - 1);  // the link's folder
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    std::string part(
        target.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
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

}  // namespace

Status unpack_package_fd(int fd, const fs::path& dest) {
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
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err("unpack: " + shown(archive_error_string(in.get())));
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
    std::string rel;
    for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      auto target = safe_parts(hardlink);
      if (!target || target->empty())
        return err("unpack: hard link leaves the package: " + lossy_utf8(name) + " -> " +
                   shown(hardlink));
      std::string t;
      for (const auto& p : *target) t += (t.empty() ? "" : "/") + p;
      archive_entry_set_hardlink(entry, (root + "/" + t).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return err("unpack: symbolic link leaves the package: " + lossy_utf8(name) + " -> " +
                   shown(target));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return err("unpack: the package holds a device, FIFO or socket: " + lossy_utf8(name));
    }
    archive_entry_set_pathname(entry, (root + "/" + rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out.get())));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
          return err("unpack: " + shown(archive_error_string(in.get())));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return err("unpack " + lossy_utf8(rel) + ": " + shown(archive_error_string(out.get())));
    ++count;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return err("unpack: " + shown(archive_error_string(out.get())));
  if (count == 0) return err("unpack: the package is empty");
  return {};
}

}  // namespace tallow::update
