#include "update/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "config/app_paths.h"
#include "config/desktop_entry.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/text_util.h"
#include "update/install.h"

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultsSection = "[Default Applications]";
constexpr std::string_view kAddedSection = "[Added Associations]";

std::string shown(const fs::path& p) {
  return lossy_utf8(p.string());
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The text's lines, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  return split_pieces(text, '\n');
}

bool is_section(std::string_view line) {
  return !trimmed(line).empty() && trimmed(line).front() == '[';
}

// The ids of a mimeapps.list line for `key` ("key=a;b;"); nullopt for any other line.
std::optional<std::vector<std::string>> ids_for(std::string_view line, std::string_view key) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) return std::nullopt;
  std::vector<std::string> ids;
  std::string_view rest = trimmed(line.substr(eq + 1));
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view id = trimmed(rest.substr(0, semi));
    if (!id.empty()) ids.emplace_back(id);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return ids;
}

std::string handler_line(const std::vector<std::string>& ids) {
  std::string out = std::string(kLinkMimeType) + "=";
  for (const auto& id : ids) out += id + ";";
  return out;
}

// The program's path as the one word of Exec before "%u": quoted when it holds a character
// the desktop entry format reserves (inside the quotes '"', '`', '$' and '\' take a
// backslash), '%' doubled, and then every backslash doubled, as in any string value.
std::string exec_word(const std::string& path) {
  const bool quote = path.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string word;
  for (char c : path) {
    if (c == '%') {
      word += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
  }
  if (quote) word = "\"" + word + "\"";
  std::string out;
  for (char c : word) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The most this reads of a file of the user's; a mimeapps.list or an entry is a few KiB.
constexpr uint64_t kMaxUserFileBytes = 4 * 1024 * 1024;

// A file of the user's that this reads and rewrites (mimeapps.list), through a link to it,
// or "" when there is none; a folder, FIFO or device there is an error, never a wait.
Result<std::string> read_user_file(const fs::path& path) {
  std::string text;
  FileRead r = read_regular_file(AT_FDCWD, path.string(), kMaxUserFileBytes, text, true);
  switch (r.kind) {
    case FileReadKind::Read:
      return text;
    case FileReadKind::Missing:
      return std::string();
    case FileReadKind::NotRegular:
      return err("read " + shown(path) + ": not a file");
    case FileReadKind::TooLarge:
      return err("read " + shown(path) + ": larger than " + std::to_string(kMaxUserFileBytes) +
                 " bytes");
    case FileReadKind::Link:
    case FileReadKind::Failed:
      break;
  }
  return err("read " + shown(path) + ": " + os_error_text(r.code));
}

// Writes `text` over the user's file, through a link to it and keeping its mode.
Status write_user_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  AtomicWriteOptions o;
  o.mode = mode;
  o.keep_mode = true;
  o.follow_link = true;
  if (Status s = write_file_atomic(path, text, o); !s)
    return err("write " + shown(path) + ": " + s.error());
  return {};
}

Status make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create " + shown(dir) + ": " + os_error_text(ec.value()));
  return {};
}

// Takes `id` off the tallowmere: lines of the mimeapps.list at `path`, when it has one.
Status forget_handler(const fs::path& path, const std::string& id) {
  auto text = read_user_file(path);
  if (!text) return err(text.error());
  std::string kept = without_link_handler(*text, id);
  if (kept == *text) return {};
  return write_user_file(path, kept);
}

fs::path entry_path(const DesktopFolders& f) {
  return f.applications / desktop_entry_id();
}

fs::path icon_path(const DesktopFolders& f) {
  return f.icons / (std::string(kBundleId) + ".png");
}

// Whether the entry found at `entry` (`st`, from lstat) was written here: a regular file
// carrying the mark. A link, a folder or a file without the mark is someone else's.
Result<bool> entry_is_ours(const fs::path& entry, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  auto text = read_user_file(entry);
  if (!text) return err(text.error());
  for (std::string_view line : lines_of(*text))
    if (trimmed(line) == kDesktopEntryMark) return true;
  return false;
}

// The first of the entry's and the icon's places that holds what a removal would leave
// (an entry not written here, with the icon beside it; a link or folder at the icon's
// place), or an empty path when an install may write both.
Result<fs::path> someone_elses(const DesktopFolders& folders) {
  const fs::path entry = entry_path(folders);
  struct stat st {};
  if (lstat(entry.c_str(), &st) == 0) {
    auto ours = entry_is_ours(entry, st);
    if (!ours) return err(ours.error());
    if (!*ours) return entry;
  } else if (errno != ENOENT) {
    return err("read " + shown(entry) + ": " + os_error_text(errno));
  }
  const fs::path icon = icon_path(folders);
  if (lstat(icon.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return icon;
  } else if (errno != ENOENT) {
    return err("read " + shown(icon) + ": " + os_error_text(errno));
  }
  return fs::path();
}

// An XDG base directory: the variable when it holds an absolute path, else `fallback`
// under the home folder.
Result<fs::path> base_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
  std::string home = home_dir();
  if (home.empty()) return err("no home folder");
  return fs::path(home) / fallback;
}

}  // namespace

std::string desktop_entry_id() {
  return std::string(kBundleId) + ".desktop";
}

Result<DesktopFolders> user_desktop_folders() {
  auto data = base_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return err(data.error());
  auto config = base_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return err(config.error());
  return DesktopFolders{*data / "applications", *data / "icons/hicolor/32x32/apps", *config};
}

Result<std::string> desktop_entry_text(const fs::path& program) {
  const std::string path = program.string();
  if (!program.is_absolute()) return err("the program's path is not absolute: " + lossy_utf8(path));
  if (lossy_utf8(path) != path)
    return err("the program's path is not UTF-8, which a desktop entry needs: " + lossy_utf8(path));
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f)
      return err("the program's path holds a control character: " + lossy_utf8(path));
  std::string out;
  bool exec_seen = false;
  for (std::string_view line : lines_of(kDesktopEntryTemplate)) {
    if (line.rfind("Exec=", 0) == 0 && !exec_seen) {
      exec_seen = true;
      out += "Exec=" + exec_word(path) + " %u\n";
      out += std::string(kDesktopEntryMark) + "\n";
      continue;
    }
    out += std::string(line) + "\n";
  }
  if (!exec_seen) return err("the built-in desktop entry has no Exec line");
  return out;
}

std::string with_link_handler(std::string_view list, std::string_view id) {
  std::vector<std::string> out;
  std::optional<size_t> defaults_at;  // the line after the defaults' section header
  bool set = false;
  bool in_defaults = false;
  for (std::string_view line : lines_of(list)) {
    if (is_section(line)) {
      in_defaults = trimmed(line) == kDefaultsSection;
      out.emplace_back(line);
      if (in_defaults && !defaults_at) defaults_at = out.size();
      continue;
    }
    auto ids = in_defaults ? ids_for(line, kLinkMimeType) : std::nullopt;
    if (!ids) {
      out.emplace_back(line);
      continue;
    }
    std::vector<std::string> now{std::string(id)};
    for (auto& other : *ids)
      if (other != id) now.push_back(std::move(other));
    out.push_back(handler_line(now));
    set = true;
  }
  const std::string ours = handler_line({std::string(id)});
  if (!set && defaults_at) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*defaults_at), ours);
  } else if (!set) {
    out.emplace_back(kDefaultsSection);
    out.push_back(ours);
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

std::string without_link_handler(std::string_view list, std::string_view id) {
  std::string text;
  bool in_handlers = false;
  bool changed = false;
  for (std::string_view line : lines_of(list)) {
    if (is_section(line)) {
      in_handlers = trimmed(line) == kDefaultsSection || trimmed(line) == kAddedSection;
    } else if (auto ids = in_handlers ? ids_for(line, kLinkMimeType) : std::nullopt) {
      std::vector<std::string> kept;
      for (auto& other : *ids)
        if (other != id) kept.push_back(std::move(other));
      if (kept.size() != ids->size()) {
        changed = true;
        if (!kept.empty()) text += handler_line(kept) + "\n";
        continue;
      }
    }
    text += std::string(line) + "\n";
  }
  return changed ? text : std::string(list);
}

Result<Installed> install_desktop_entry(const DesktopFolders& folders, const fs::path& program,
                                        std::string_view icon_png, bool replace) {
  auto entry = desktop_entry_text(program);
  if (!entry) return err(entry.error());
  // What a removal would refuse to take is never written over, unless asked.
  if (!replace) {
    auto theirs = someone_elses(folders);
    if (!theirs) return err(theirs.error());
    if (!theirs->empty()) return Installed{*theirs};
  }
  for (const auto& dir : {folders.applications, folders.icons, folders.config})
    if (Status s = make_folder(dir); !s) return err(s.error());
  // The icon before the entry that names it, the entry before the handler that names it.
  AtomicWriteOptions file;
  file.mode = 0644;
  file.exact_mode = true;
  if (Status s = write_file_atomic(icon_path(folders), icon_png, file); !s)
    return err("write " + shown(icon_path(folders)) + ": " + s.error());
  if (Status s = write_file_atomic(entry_path(folders), *entry, file); !s)
    return err("write " + shown(entry_path(folders)) + ": " + s.error());
  const fs::path list = folders.config / "mimeapps.list";
  auto text = read_user_file(list);
  if (!text) return err(text.error());
  if (Status s = write_user_file(list, with_link_handler(*text, desktop_entry_id())); !s)
    return err(s.error());
  return Installed{};
}

Result<Removal> remove_desktop_entry(const DesktopFolders& folders) {
  const fs::path entry = entry_path(folders);
  Removal outcome = Removal::Nothing;
  struct stat st {};
  if (lstat(entry.c_str(), &st) == 0) {
    auto ours = entry_is_ours(entry, st);
    if (!ours) return err(ours.error());
    // Another's entry under this id (a prefix's install step put it there) is left, and
    // so are the icon and the handler lines that go with it.
    if (!*ours) return Removal::NotOurs;
    if (unlink(entry.c_str()) != 0 && errno != ENOENT)
      return err("remove " + shown(entry) + ": " + os_error_text(errno));
    const fs::path icon = icon_path(folders);
    if (lstat(icon.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(icon.c_str()) != 0 &&
        errno != ENOENT)
      return err("remove " + shown(icon) + ": " + os_error_text(errno));
    outcome = Removal::Removed;
  } else if (errno != ENOENT) {
    return err("read " + shown(entry) + ": " + os_error_text(errno));
  }
  for (const auto& list :
       {folders.config / "mimeapps.list", folders.applications / "mimeapps.list"})
    if (Status s = forget_handler(list, desktop_entry_id()); !s) return err(s.error());
  return outcome;
}

int desktop_entry_command(int argc, char** argv, std::string_view icon_png) {
  const bool install = (argc == 2 || (argc == 3 && std::strcmp(argv[2], kReplaceArg) == 0)) &&
                       std::strcmp(argv[1], kInstallDesktopEntryArg) == 0;
  const bool replace = install && argc == 3;
  const bool remove = argc == 2 && std::strcmp(argv[1], kRemoveDesktopEntryArg) == 0;
  if (!install && !remove) {
    std::fprintf(stderr, "usage: %s %s [%s] | %s\n", argv[0], kInstallDesktopEntryArg, kReplaceArg,
                 kRemoveDesktopEntryArg);
    return 2;
  }
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "[desktop] %s\n", text.c_str());
    return 1;
  };
  auto folders = user_desktop_folders();
  if (!folders) return fail(folders.error());
  const std::string entry = shown(entry_path(*folders));
  if (install) {
    auto program = running_program();
    if (!program) return fail("find the running program: " + program.error());
    auto installed = install_desktop_entry(*folders, *program, icon_png, replace);
    if (!installed) return fail(installed.error());
    if (!installed->left.empty()) {
      std::fprintf(stderr,
                   "Left %s and installed nothing: it is not one that %s wrote, and %s would "
                   "not take it. Move it away and run this again, or run %s %s %s to put "
                   "Tallowmere's entry and icon in its place.\n",
                   shown(installed->left).c_str(), kInstallDesktopEntryArg, kRemoveDesktopEntryArg,
                   shown(*program).c_str(), kInstallDesktopEntryArg, kReplaceArg);
      return 1;
    }
    std::printf("Installed %s, which starts %s and opens tallowmere: links.\n", entry.c_str(),
                shown(*program).c_str());
  } else {
    auto removed = remove_desktop_entry(*folders);
    if (!removed) return fail(removed.error());
    if (*removed == Removal::NotOurs) {
      std::printf("Left %s: it was not written by %s.\n", entry.c_str(), kInstallDesktopEntryArg);
      return 0;
    }
    std::printf(*removed == Removal::Removed
                    ? "Removed %s, its icon and its handling of tallowmere: links.\n"
                    : "There was no %s to remove.\n",
                entry.c_str());
  }
  // The desktop database lists the types each entry takes; without the tool (it is
  // optional) the menu still finds the entry and the default handler holds.
  std::fflush(stdout);
  if (Status s = run_argv({"update-desktop-database", "-q", folders->applications.string()}); !s)
    std::fprintf(stderr, "[desktop] the desktop database was not refreshed: %s\n",
                 s.error().c_str());
  return 0;
}

}  // namespace tallow::update
