/*
 * Builds gzip-compressed tar archives in a string, without touching the disk. release_package
 * works out a package's files, folders and list as TarEntry values, then hands them to
 * make_tar_gz, which writes them in the order given. libarchive passes the compressed bytes to a
 * callback that appends them to the result. Names stay relative while the list is put together and
 * get the top folder only when the entries are built.
 */
#include "standin/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "config/release_package.h"
#include "update/package_list.h"

namespace standin {

namespace {

// Returns the full length because libarchive takes a smaller count as a partial write and offers
// the rest again.
la_ssize_t append(archive*, void* user, const void* buf, size_t len) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Keeps libarchive from padding the last block with zeros after the end of the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("archive_write_open failed");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1765700000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written;
        // libarchive accepts no more data than it declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link has no file type of its own here: the link target marks it, and no body
        // follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    // For links, content is the target and is already in the header.
    if (e.kind == TarEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes what is still buffered through append, so out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string release_package(const std::string& version, const ReleaseContents& contents) {
  using K = TarEntry::Kind;
  std::vector<TarEntry> files = {
      {"bin/tallowmere", K::File, "#!/bin/sh\necho \"tallowmere " + version + "\"\n", 0755},
      {"share/tallowmere/VERSION", K::File, version + "\n", 0644},
      {"lib/current", K::Symlink, "../share/tallowmere", 0777},
  };
  // Added before the loop below, so extra files get their folders and a place in the list;
  // unlisted ones get neither.
  files.insert(files.end(), contents.extra.begin(), contents.extra.end());
  // Every folder on the way to a file, once, before what it holds.
  std::set<std::string> folders;
  std::vector<std::string> listed;
  for (const auto& f : files) {
    // "share/tallowmere/VERSION" yields "share/" and "share/tallowmere/". The set drops repeats
    // and sorts a parent ahead of its children.
    for (size_t slash = f.name.find('/'); slash != std::string::npos;
         slash = f.name.find('/', slash + 1))
      folders.insert(f.name.substr(0, slash + 1));
    listed.push_back(f.name);
  }
  const std::string list_file = tallow::kPackageListFile;
  for (size_t slash = list_file.find('/'); slash != std::string::npos;
       slash = list_file.find('/', slash + 1))
    folders.insert(list_file.substr(0, slash + 1));
  listed.insert(listed.end(), folders.begin(), folders.end());
  // The list names itself, so this must come before its text is made.
  if (!contents.without_list) listed.push_back(list_file);

  const std::string top = tallow::update::package_top_folder(version) + "/";
  std::vector<TarEntry> entries = {{top, K::Dir, "", 0755}};
  for (const auto& d : folders) entries.push_back({top + d, K::Dir, "", 0755});
  // Only the name gets the prefix; a hard link's target stays as the caller wrote it.
  for (auto f : files) {
    f.name = top + f.name;
    entries.push_back(std::move(f));
  }
  if (!contents.without_list)
    entries.push_back(
        {top + list_file, K::File, tallow::update::package_list_text(version, listed), 0644});
  for (auto f : contents.unlisted) {
    f.name = top + f.name;
    entries.push_back(std::move(f));
  }
  return make_tar_gz(entries);
}

}  // namespace standin
