/*
 * Decides whether a folder holds what its package list says, before an update replaces an install
 * folder or uses an unpacked package. The list's text becomes a version and a sorted set of
 * entries, and a walk of the disk yields names in the same form, so both checks come down to set
 * lookups. The install folder check stops early and tolerates listed entries that are gone, while
 * the unpacked package must match its list in both directions. Failures travel back as error
 * results, with the file or folder added to the message on the way up.
 */
#include "update/package_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/json.h"

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) {
  return lossy_utf8(p.string());
}

// A relative path of plain parts: no empty part, no "." or "..", nothing absolute; a
// folder's one trailing "/" is allowed.
bool plain_entry(std::string_view e) {
  if (e.empty() || e.front() == '/') return false;
  // Just one slash goes: "bin/" becomes "bin" and passes, while "bin//" becomes "bin/", whose last
  // part is empty and is refused below.
  if (e.back() == '/') e.remove_suffix(1);
  size_t pos = 0;
  for (;;) {
    size_t slash = e.find('/', pos);
    std::string_view part =
        e.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // A NUL would cut the path short once it reaches a C call, so the name checked and the name
    // used would differ.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// Limits a version to 1 to 64 ASCII letters, digits and ". - + _", which leaves out "/" and
// control bytes.
bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '+' || c == '_'))
      return false;
  return true;
}

// Why `dir` is not the program's own, for the log; the refusal itself names the folder
// and the way to update it.
Status not_own(const fs::path& dir, const std::string& why) {
  // The exact cause goes to stderr alone; the returned error carries the general advice.
  std::fprintf(stderr, "[update] %s is not updated: %s\n", shown(dir).c_str(),
               lossy_utf8(why).c_str());
  return err(std::string(kNotUpdatable) + "the folder " + shown(dir) +
             " holds more than Tallowmere, or was not made from a release package: unpack the "
             "new version into a folder of its own, such as ~/.local/opt/tallowmere, as "
             "\"Installing a release\" in the README says");
}

}  // namespace

Result<PackageList> parse_package_list(std::string_view text) {
  // This also guarantees that the find in the loop below meets a line end each time, so `nl` is
  // never npos.
  if (text.empty() || text.back() != '\n') return err("the list does not end with a line end");
  PackageList out;
  size_t pos = 0;
  size_t line_no = 0;
  std::string previous;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (line_no == 1) {
      constexpr std::string_view kHead = "# tallowmere ";
      // The prefix test comes first because substr throws when its start lies past the end of a
      // shorter line.
      if (line.substr(0, kHead.size()) != kHead || !plain_version(line.substr(kHead.size())))
        return err("line 1 of the list is not \"# tallowmere {version}\"");
      out.version = std::string(line.substr(kHead.size()));
      continue;
    }
    if (!plain_entry(line))
      return err("line " + std::to_string(line_no) + " of the list is not a relative path");
    std::string entry(line);
    // Strictly ascending order rules out duplicates as well: "bin/" then "bin/tallowmere" passes,
    // "bin/" twice does not. `previous` is empty only before the first entry, since plain_entry
    // refuses empty lines.
    if (!previous.empty() && entry <= previous)
      return err("line " + std::to_string(line_no) + " of the list is out of order or repeated");
    previous = entry;
    // Entries arrive in ascending order, so the end() hint is right each time and spares the set a
    // search.
    out.entries.insert(out.entries.end(), std::move(entry));
  }
  if (line_no == 0) return err("the list is empty");
  return out;
}

Result<PackageList> read_package_list(const fs::path& root) {
  const fs::path file = root / kPackageListFile;
  // Not through a link, and never a FIFO or device that would block.
  std::string text;
  const FileRead r = read_regular_file(AT_FDCWD, file.native(), kMaxPackageListBytes, text);
  switch (r.kind) {
    case FileReadKind::Read:
      break;
    case FileReadKind::Link:
      return err(shown(file) + " is a link");
    case FileReadKind::NotRegular:
      return err(shown(file) + " is not a file");
    case FileReadKind::TooLarge:
      return err(shown(file) + " is larger than " + std::to_string(kMaxPackageListBytes) +
                 " bytes");
    case FileReadKind::Missing:
    case FileReadKind::Failed:
      return err("read " + shown(file) + ": " + os_error_text(r.code));
  }
  auto list = parse_package_list(text);
  if (!list) return err(shown(file) + ": " + list.error());
  return list;
}

namespace {

// What the walk does after an entry.
enum class Walk { On, PastIt, Stop };  // on; on, but not into it; no further

// Calls `visit` with every entry under `root` in the list's form, in the walk's order,
// until it answers `Walk::Stop`. Links are not followed.
Status walk_tree(const fs::path& root, const std::function<Walk(std::string)>& visit) {
  std::error_code ec;
  // With no options set, a folder that may not be read ends the walk with an error instead of
  // being skipped, so a check cannot pass over contents it did not see.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // The status of the entry itself, not of a link's target: a link to a folder gets no trailing
    // "/" below, as the list's form wants.
    fs::file_status st = it->symlink_status(kind);
    if (kind) return err("read " + shown(it->path()) + ": " + kind.message());
    std::string rel = it->path().lexically_relative(root).generic_string();
    // Such a name would read as two lines in a list, so it can't be compared with one.
    if (rel.find('\n') != std::string::npos)
      return err("a name with a line end: " + shown(it->path()));
    if (fs::is_directory(st)) rel += "/";
    switch (visit(std::move(rel))) {
      case Walk::On:
        break;
      case Walk::PastIt:
        // Affects the current entry alone; the walk goes on with its siblings.
        it.disable_recursion_pending();
        break;
      case Walk::Stop:
        return {};
    }
  }
  // A failed increment also ends the loop, so without this test a walk cut short would look
  // complete.
  if (ec) return err("read " + shown(root) + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::vector<std::string>> tree_entries(const fs::path& root) {
  std::vector<std::string> out;
  Status walked = walk_tree(root, [&](std::string e) {
    out.push_back(std::move(e));
    return Walk::On;
  });
  if (!walked) return err(walked.error());
  // Directory order is unspecified, so the byte order promised to callers is made here.
  std::sort(out.begin(), out.end());
  return out;
}

Status check_own_install_folder(const fs::path& dir, const std::string& running) {
  struct stat st {};
  const fs::path cache = dir / kBuildTreeFile;
  // Asked before the list is read, so that a build tree gets the advice about git rather than the
  // general refusal. lstat counts a link of that name too, even a dangling one.
  if (lstat(cache.c_str(), &st) == 0)
    return err(std::string(kNotUpdatable) + "this copy was built from source in " + shown(dir) +
               ": update it with git and scripts/run.sh");
  auto list = read_package_list(dir);
  if (!list) return not_own(dir, list.error());
  if (list->version != running)
    return not_own(dir, "its list is of version " + list->version + ", not the running " +
                            lossy_utf8(running));
  // The walk ends at the second entry the list does not name (a prefix that holds much
  // else is not read to its end), and never goes into one.
  std::vector<std::string> unlisted;
  Status walked = walk_tree(dir, [&](std::string e) {
    // The kind counts as well as the name: a folder "x/" does not match a listed file "x".
    if (list->entries.count(e)) return Walk::On;
    unlisted.push_back(std::move(e));
    // The first unlisted entry makes the size 1 and is stepped past; the second makes it 2 and
    // stops the walk. An unlisted folder with a thousand files in it therefore counts as one
    // entry.
    return unlisted.size() < 2 ? Walk::PastIt : Walk::Stop;
  });
  if (!walked) return not_own(dir, walked.error());
  if (unlisted.size() > 1)  // a folder shared with other programs, such as ~/.local
    return not_own(dir, "its list does not name " + unlisted[0] + " nor " + unlisted[1]);
  if (!unlisted.empty()) {
    // The program's own folder with one thing of the user's in it: named, so the user
    // knows what to move.
    const std::string& e = unlisted[0];
    // Drops the folder mark for the message: "notes/" is shown as "notes".
    std::string name = e.back() == '/' ? e.substr(0, e.size() - 1) : e;
    std::fprintf(stderr, "[update] %s is not updated: its list does not name %s\n",
                 shown(dir).c_str(), lossy_utf8(e).c_str());
    return err(std::string(kNotUpdatable) + "the folder " + shown(dir) + " holds " +
               lossy_utf8(name) +
               ", which is not part of Tallowmere: move it out, then check again");
  }
  return {};
}

Result<fs::path> check_unpacked_package(const fs::path& staging, const std::string& version) {
  const std::string top = package_top_folder(version);
  auto all = tree_entries(staging);
  if (!all) return err(all.error());
  const std::string prefix = top + "/";
  // The slash in the prefix matters: for 2.5.0, the folder "tallowmere-2.5.0/" passes, but a plain
  // file "tallowmere-2.5.0" or a sibling "tallowmere-2.5.0-x/" is refused.
  for (const auto& e : *all)
    if (e.compare(0, prefix.size(), prefix) != 0)
      return err("the package holds " + lossy_utf8(e) + " outside its top folder " + prefix);
  if (all->empty()) return err("the package has no top folder " + prefix);
  const fs::path root = staging / top;
  auto list = read_package_list(root);
  if (!list) return err("the package's list: " + list.error());
  if (list->version != version)
    return err("the package's list is of version " + list->version + ", not " +
               lossy_utf8(version));
  // A second walk, now from the top folder, gives names relative to it, as the list writes them.
  auto entries = tree_entries(root);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries)
    if (!list->entries.count(e))
      return err("the package holds " + lossy_utf8(e) + ", which its list does not name");
  // By now each entry on disk is known to be listed, and neither side holds duplicates, so equal
  // counts mean equal sets. A difference means the list names more, and the loop finds the first
  // one absent.
  if (entries->size() != list->entries.size()) {
    std::set<std::string> held(entries->begin(), entries->end());
    for (const auto& e : list->entries)
      if (!held.count(e))
        return err("the package lacks " + lossy_utf8(e) + ", which its list names");
  }
  return root;
}

}  // namespace tallow::update
