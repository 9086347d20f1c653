// The desktop integration the program installs for its user: the entry naming the program
// by its path (checked by desktop-file-validate), the icon, the default handler of
// tallowmere: links in mimeapps.list, and a removal that takes only what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/app_paths.h"
#include "update/desktop_entry.h"
#include "update/install.h"
#include "update_fixture.h"

namespace fs = std::filesystem;
using namespace tallow::update;
using updatetest::put;
using updatetest::slurp;

namespace {

const std::string kIcon = std::string("\x89PNG\r\n\x1a\n", 8) + "icon bytes";
const std::string kId = "com.brastane.tallowmere.desktop";

// The Exec line of an entry's text.
std::string exec_line(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The user's folders of the test's fresh HOME.
DesktopFolders folders() {
  auto f = user_desktop_folders();
  EXPECT_TRUE(f.ok()) << f.error();
  return *f;
}

}  // namespace

TEST(DesktopEntry, TheFoldersFollowTheXdgVariablesAndTheHome) {
  const std::string home = std::getenv("HOME");
  auto f = folders();
  EXPECT_EQ(f.applications, fs::path(std::getenv("XDG_DATA_HOME")) / "applications");
  EXPECT_EQ(f.icons, fs::path(std::getenv("XDG_DATA_HOME")) / "icons/hicolor/32x32/apps");
  EXPECT_EQ(f.config, fs::path(std::getenv("XDG_CONFIG_HOME")));
  // A variable that is not an absolute path counts as unset.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  unsetenv("XDG_CONFIG_HOME");
  f = folders();
  EXPECT_EQ(f.applications, fs::path(home) / ".local/share/applications");
  EXPECT_EQ(f.config, fs::path(home) / ".config");
}

// The program's path as Exec names it, quoted where the format asks; each entry written
// passes desktop-file-validate.
TEST(DesktopEntry, ExecNamesTheProgramByItsPathQuotedAsTheFormatAsks) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/home/ada/.local/opt/tallowmere/bin/tallowmere",
       "Exec=/home/ada/.local/opt/tallowmere/bin/tallowmere %u"},
      {"/home/ada/My Apps/tallowmere/bin/tallowmere",
       "Exec=\"/home/ada/My Apps/tallowmere/bin/tallowmere\" %u"},
      {"/opt/a$b/bin/tallowmere", "Exec=\"/opt/a\\\\$b/bin/tallowmere\" %u"},
      {"/opt/say \"hi\"/bin/tallowmere", "Exec=\"/opt/say \\\\\"hi\\\\\"/bin/tallowmere\" %u"},
      {"/opt/back\\slash/bin/tallowmere", "Exec=\"/opt/back\\\\\\\\slash/bin/tallowmere\" %u"},
      {"/opt/100%/bin/tallowmere", "Exec=/opt/100%%/bin/tallowmere %u"},
      {"/opt/café/bin/tallowmere", "Exec=/opt/café/bin/tallowmere %u"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto text = desktop_entry_text(c.program);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(exec_line(*text), c.exec);
    EXPECT_NE(text->find(std::string("\n") + kDesktopEntryMark + "\n"), std::string::npos);
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/tallowmere;\n"), std::string::npos);
    EXPECT_NE(text->find("\nIcon=com.brastane.tallowmere\n"), std::string::npos);
    fs::path file = fs::temp_directory_path() / ("validate" + std::to_string(i++)) / kId;
    put(file, *text);
    tallow::Status valid = run_argv({"desktop-file-validate", file.string()});
    EXPECT_TRUE(valid.ok()) << valid.error();
  }
  for (const char* bad : {"bin/tallowmere", "/opt/line\nend/tallowmere", "/opt/\xff/tallowmere"}) {
    auto text = desktop_entry_text(bad);
    EXPECT_FALSE(text.ok()) << "an entry cannot name " << bad;
  }
}

TEST(DesktopEntry, TheHandlerLineGetsOurIdFirstAndLosesOnlyIt) {
  const std::string ours = "x-scheme-handler/tallowmere=" + kId + ";\n";
  struct Case {
    const char* name;
    std::string before;
    std::string installed;  // with_link_handler
    std::string removed;    // without_link_handler of `installed`
  } cases[] = {
      {"no file", "", "[Default Applications]\n" + ours, "[Default Applications]\n"},
      {"other programs' defaults",
       "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
       "image/png=gimp.desktop;\n",
       "[Default Applications]\n" + ours +
           "text/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
       "image/png=gimp.desktop;\n"},
      {"only another section", "[Added Associations]\nimage/png=gimp.desktop;",
       "[Added Associations]\nimage/png=gimp.desktop;\n[Default Applications]\n" + ours,
       "[Added Associations]\nimage/png=gimp.desktop;\n[Default Applications]\n"},
      {"another handler of the links stays after ours",
       "[Default Applications]\nx-scheme-handler/tallowmere=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tallowmere=" + kId + ";other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tallowmere=other.desktop;\n"},
      {"already ours, once",
       "[Default Applications]\nx-scheme-handler/tallowmere = other.desktop;" + kId + "\n",
       "[Default Applications]\nx-scheme-handler/tallowmere=" + kId + ";other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tallowmere=other.desktop;\n"},
      {"ours among the added associations too",
       "[Added Associations]\nx-scheme-handler/tallowmere=" + kId + ";other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/tallowmere=" + kId +
           ";other.desktop;\n[Default Applications]\n" + ours,
       "[Added Associations]\nx-scheme-handler/tallowmere=other.desktop;\n"
       "[Default Applications]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_link_handler(c.before, kId), c.installed);
    EXPECT_EQ(with_link_handler(c.installed, kId), c.installed)
        << "installing again changes nothing";
    EXPECT_EQ(without_link_handler(c.installed, kId), c.removed);
  }
  // A list that does not name us is left byte for byte, a missing last line end included.
  const std::string foreign =
      "[Default Applications]\r\nx-scheme-handler/tallowmere=other.desktop\n"
      "[Removed Associations]\nx-scheme-handler/tallowmere=" +
      kId + ";";
  EXPECT_EQ(without_link_handler(foreign, kId), foreign);
}

// Installed from the program alone into the user's folders; the desktop tools then read it
// as the handler of tallowmere: links. Removed, nothing of it is left, and every other
// program's lines are.
TEST(DesktopEntry, InstalledAndRemovedWithTheUsersOtherHandlersKept) {
  const DesktopFolders f = folders();
  const fs::path program = fs::temp_directory_path() / "opt/tallowmere/bin/tallowmere";
  put(program, "#!/bin/sh\n");
  const fs::path list = f.config / "mimeapps.list";
  const std::string theirs = "[Default Applications]\ntext/html=firefox.desktop\n";
  // The user keeps mimeapps.list in a folder of their own and links it in.
  put(fs::temp_directory_path() / "dotfiles/mimeapps.list", theirs);
  fs::create_directories(f.config);
  fs::create_symlink(fs::temp_directory_path() / "dotfiles/mimeapps.list", list);
  ASSERT_EQ(chmod((fs::temp_directory_path() / "dotfiles/mimeapps.list").c_str(), 0600), 0);

  for (int round = 0; round < 2; ++round) {
    auto s = install_desktop_entry(f, program, kIcon);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->left, fs::path()) << "its own entry is written over";
  }
  const fs::path entry = f.applications / kId;
  const fs::path icon = f.icons / "com.brastane.tallowmere.png";
  EXPECT_EQ(exec_line(slurp(entry)), "Exec=" + program.string() + " %u");
  EXPECT_EQ(slurp(icon), kIcon);
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_EQ(mode_of(icon), 0644u);
  EXPECT_TRUE(fs::is_symlink(list)) << "the user's link stays";
  EXPECT_EQ(mode_of(list), 0600u);
  EXPECT_EQ(slurp(list), "[Default Applications]\nx-scheme-handler/tallowmere=" + kId +
                             ";\ntext/html=firefox.desktop\n");
  // What the desktop's own tool answers.
  fs::path answer = fs::temp_directory_path() / "query.txt";
  tallow::Status q =
      run_argv({"/bin/sh", "-c", "xdg-mime query default x-scheme-handler/tallowmere > \"$0\"",
                answer.string()});
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(slurp(answer), kId + "\n");
  // The older place of the list, where an earlier install may have named the entry.
  put(f.applications / "mimeapps.list",
      "[Added Associations]\nx-scheme-handler/tallowmere=" + kId + ";\nimage/png=gimp.desktop;\n");

  auto removed = remove_desktop_entry(f);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, Removal::Removed);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(slurp(list), theirs);
  EXPECT_EQ(slurp(f.applications / "mimeapps.list"),
            "[Added Associations]\nimage/png=gimp.desktop;\n");
  auto again = remove_desktop_entry(f);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, Removal::Nothing);
  EXPECT_EQ(slurp(list), theirs);
}

// An entry under the same id that this did not write (a prefix's install step put it
// there) is left with its icon and its handler line.
TEST(DesktopEntry, AnEntryItDidNotWriteIsLeft) {
  const DesktopFolders f = folders();
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Tallowmere\nExec=tallowmere %u\n";
  const std::string list = "[Default Applications]\nx-scheme-handler/tallowmere=" + kId + ";\n";
  put(f.applications / kId, entry);
  put(f.icons / "com.brastane.tallowmere.png", "png");
  put(f.config / "mimeapps.list", list);
  auto removed = remove_desktop_entry(f);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, Removal::NotOurs);
  EXPECT_EQ(slurp(f.applications / kId), entry);
  EXPECT_EQ(slurp(f.icons / "com.brastane.tallowmere.png"), "png");
  EXPECT_EQ(slurp(f.config / "mimeapps.list"), list);
}

TEST(DesktopEntry, AMimeappsListThatIsNoFileStopsTheInstallWithItsPath) {
  const DesktopFolders f = folders();
  fs::create_directories(f.config / "mimeapps.list");
  auto s = install_desktop_entry(f, "/opt/tallowmere/bin/tallowmere", kIcon);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "read " + (f.config / "mimeapps.list").string() + ": not a file");
}

// An install leaves what a removal would leave: a user's own entry under the id, a link in
// the entry's place (with the file it leads to), a link in the icon's place; nothing is
// written, not even the handler line. With `replace` it writes over them (the link itself,
// never the file it leads to), and a removal then takes what it wrote.
TEST(DesktopEntry, AnInstallLeavesWhatARemovalWouldLeaveUnlessToldToReplace) {
  const fs::path program = fs::temp_directory_path() / "opt/tallowmere/bin/tallowmere";
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine %u\n";
  const fs::path dotfiles = fs::temp_directory_path() / "dotfiles";
  const DesktopFolders f = folders();
  const fs::path entry = f.applications / kId;
  const fs::path icon = f.icons / "com.brastane.tallowmere.png";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path left;    // the place left
    fs::path linked;  // the user's file a link there leads to
  } cases[] = {
      {"the user's own entry and icon",
       [&] {
         put(entry, own);
         put(icon, "their png");
       },
       entry,
       {}},
      {"a link in the entry's place",
       [&] {
         put(dotfiles / "mine.desktop", own);
         fs::create_directories(f.applications);
         fs::create_symlink(dotfiles / "mine.desktop", entry);
       },
       entry, dotfiles / "mine.desktop"},
      {"a link in the icon's place",
       [&] {
         put(dotfiles / "icon.png", "their png");
         fs::create_directories(f.icons);
         fs::create_symlink(dotfiles / "icon.png", icon);
       },
       icon, dotfiles / "icon.png"},
  };
  for (const auto& c : cases) {
    for (const auto& dir : {f.applications, f.icons, f.config, dotfiles}) fs::remove_all(dir);
    c.prepare();
    const bool was_link = fs::is_symlink(c.left);
    const std::string before = slurp(c.left);

    auto left = install_desktop_entry(f, program, kIcon);
    ASSERT_TRUE(left.ok()) << c.name << ": " << left.error();
    EXPECT_EQ(left->left, c.left) << c.name;
    EXPECT_EQ(fs::is_symlink(c.left), was_link) << c.name;
    EXPECT_EQ(slurp(c.left), before) << c.name;
    EXPECT_FALSE(fs::exists(f.config / "mimeapps.list")) << c.name << ": no handler line";

    auto replaced = install_desktop_entry(f, program, kIcon, true);
    ASSERT_TRUE(replaced.ok()) << c.name << ": " << replaced.error();
    EXPECT_EQ(replaced->left, fs::path()) << c.name;
    EXPECT_FALSE(fs::is_symlink(c.left)) << c.name;
    EXPECT_EQ(exec_line(slurp(entry)), "Exec=" + program.string() + " %u") << c.name;
    EXPECT_EQ(slurp(icon), kIcon) << c.name;
    if (!c.linked.empty())
      EXPECT_EQ(slurp(c.linked), before) << c.name << ": the user's file stays";
    auto removed = remove_desktop_entry(f);
    ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error();
    EXPECT_EQ(*removed, Removal::Removed) << c.name;
    EXPECT_FALSE(fs::exists(entry)) << c.name;
  }
}
