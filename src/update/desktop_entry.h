// The desktop integration a user installs for this program, with nothing but the program
// at hand: its desktop entry (the menu's item), its icon, and the program as the default
// handler of tallowmere: links (the browser sign-in hands the user back through one).
// `tallowmere --install-desktop-entry` and `tallowmere --remove-desktop-entry` run it, from
// a release's install folder or a build; scripts/install-desktop-entry.sh calls them.
//
// Where, by the XDG base directories ({data}: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share; {config}: $XDG_CONFIG_HOME when absolute, else ~/.config):
//   {data}/applications/com.brastane.tallowmere.desktop     the entry
//   {data}/icons/hicolor/32x32/apps/com.brastane.tallowmere.png   the icon
//   {config}/mimeapps.list   "x-scheme-handler/tallowmere=com.brastane.tallowmere.desktop;"
//                            in [Default Applications]
//
// The entry is the compiled-in one (data/com.brastane.tallowmere.desktop) with Exec naming
// the program by its absolute path, which an update in place keeps (the install folder is
// replaced as a whole under the same name), and a line that marks it as written here
// (`kDesktopEntryMark`). Every file is written atomically. Removal takes only what this
// wrote: the entry when it carries the mark, with its icon, and this entry's id from the
// tallowmere: lines of mimeapps.list (also the older {data}/applications/mimeapps.list);
// every other line, and every other program's id on those lines, stays byte for byte.
// An install never writes over what that removal would leave (an entry without the mark,
// a link at the entry's or icon's place) unless given `--replace` after its argument.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tallow::update {

// The arguments that install and remove the desktop integration.
inline constexpr const char* kInstallDesktopEntryArg = "--install-desktop-entry";
inline constexpr const char* kRemoveDesktopEntryArg = "--remove-desktop-entry";
// After the install argument: writes over an entry or icon that is not this program's.
inline constexpr const char* kReplaceArg = "--replace";
// The type of tallowmere: links.
inline constexpr const char* kLinkMimeType = "x-scheme-handler/tallowmere";
// The line that marks an entry as written by `install_desktop_entry`.
inline constexpr const char* kDesktopEntryMark =
    "X-Tallowmere-Installed-By=tallowmere --install-desktop-entry";

// The desktop id: the entry's file name.
std::string desktop_entry_id();

// The folders the integration is written into.
struct DesktopFolders {
  std::filesystem::path applications;  // {data}/applications
  std::filesystem::path icons;         // {data}/icons/hicolor/32x32/apps
  std::filesystem::path config;        // {config}, holding mimeapps.list
};

// The user's folders, as above; "no home folder" when neither variable nor a home gives one.
Result<DesktopFolders> user_desktop_folders();

// The entry for `program` (an absolute path): the compiled-in entry with its Exec line
// naming the program (quoted as the desktop entry format asks when it holds a reserved
// character) and the mark added. Fails for a path that is not absolute, not UTF-8 or holds
// a control character, which an entry cannot carry.
Result<std::string> desktop_entry_text(const std::filesystem::path& program);

// mimeapps.list's text with `id` first among the defaults of tallowmere links (the other
// ids of that line kept after it), the section and line added when missing.
std::string with_link_handler(std::string_view list, std::string_view id);
// The text with `id` taken off every tallowmere: line of [Default Applications] and
// [Added Associations]; a line that named only it goes. Everything else stays.
std::string without_link_handler(std::string_view list, std::string_view id);

// What an install did.
struct Installed {
  // Empty when the entry, the icon and the handler were written. Else the place that held
  // what a removal would leave (an entry without the mark, or a link or folder at the
  // entry's or the icon's place): nothing was written, that and everything else stays.
  std::filesystem::path left;
};

// Writes the entry for `program`, the icon (`icon_png`) and the default handler; with
// `replace`, also over an entry or icon that is not this program's.
Result<Installed> install_desktop_entry(const DesktopFolders& folders,
                                        const std::filesystem::path& program,
                                        std::string_view icon_png, bool replace = false);

// What a removal did.
enum class Removal {
  Removed,  // the entry, its icon and the handler lines went
  Nothing,  // there was no entry (handler lines naming it went)
  NotOurs,  // an entry without the mark was left, with its icon and handler lines
};
Result<Removal> remove_desktop_entry(const DesktopFolders& folders);

// The command behind both arguments (argv as main got it): runs for the running program
// with the user's folders, tells the outcome on standard output, refreshes the desktop
// database when update-desktop-database is there; answers the exit status.
int desktop_entry_command(int argc, char** argv, std::string_view icon_png);

}  // namespace tallow::update
