#include "shell/command_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/command_table.h"
#include "core/path_handle.h"
#include "shell/page_recovery.h"
#include "support/fakes.h"

namespace fs = std::filesystem;
using tallow::Json;
using tallow::testing::call_command;

namespace {

class FakeClipboard : public tallow::Clipboard {
 public:
  tallow::Status write_text(const std::string& text) override {
    writes.push_back(text);
    if (fail) return tallow::err(*fail);
    return {};
  }
  std::vector<std::string> writes;
  std::optional<std::string> fail;
};

class FakeWindow : public tallow::WindowControl {
 public:
  void hide_main() override {
    ++hides;
    visible = false;
  }
  void show_main() override { visible = true; }
  void restart_page() override { ++restarts; }
  int hides = 0;
  int restarts = 0;
  bool visible = true;
};

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tallow::register_shell_commands(tallow::testing::fresh_command_table());
    tallow::services().clipboard = &clipboard;
    tallow::services().window = &window;
    dir = fs::path(std::getenv("TMPDIR")) / "files";
    fs::create_directories(dir);
  }
  tallow::testing::ServicesScope scope;
  FakeClipboard clipboard;
  FakeWindow window;
  fs::path dir;
};

}  // namespace

TEST_F(ShellCommands, FileSizeBytesAnswersTheEntrySize) {
  fs::path f = dir / "clip one.wav";
  std::ofstream(f, std::ios::binary) << std::string(12345, 'x');
  fs::path link = dir / "link.wav";
  fs::create_symlink(f, link);
  fs::path empty = dir / "empty";
  std::ofstream(empty).close();

  EXPECT_EQ(call_command("file_size_bytes", {{"path", f.string()}}).value(), Json(12345));
  EXPECT_EQ(call_command("file_size_bytes", {{"path", link.string()}}).value(), Json(12345));
  EXPECT_EQ(call_command("file_size_bytes", {{"path", empty.string()}}).value(), Json(0));
  // A name that is not valid UTF-8 comes from the page as its handle, which keeps the bytes.
  fs::path odd = dir / "\xFF\xFE.wav";
  std::ofstream(odd, std::ios::binary) << std::string(77, 'x');
  EXPECT_EQ(call_command("file_size_bytes", {{"path", tallow::path_handle(odd.string())}}).value(),
            Json(77));
  // A folder answers the size of the folder entry itself.
  auto folder = call_command("file_size_bytes", {{"path", dir.string()}});
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->is_number_unsigned());
}

TEST_F(ShellCommands, FileSizeBytesFailures) {
  std::string missing = (dir / "nope.mp3").string();
  auto r = call_command("file_size_bytes", {{"path", missing}});
  ASSERT_FALSE(r.ok());
  // Nothing there is a kind of its own, decided from the error's number (never from the
  // system's sentence, which follows the locale); any other cause is the system's text.
  EXPECT_EQ(r.error(), "file gone: " + missing);
  const std::string through_file = missing + "/x.wav";
  std::ofstream(missing) << "a file, not a folder";
  auto not_dir = call_command("file_size_bytes", {{"path", through_file}});
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "stat " + through_file + ": " + tallow::os_error_text(ENOTDIR));
  std::filesystem::remove(missing);

  // An embedded NUL never shortens the path: the existing prefix is not measured.
  fs::path real = dir / "real.wav";
  std::ofstream(real) << "abc";
  std::string with_nul = real.string() + std::string("\0.txt", 5);
  auto n = call_command("file_size_bytes", {{"path", with_nul}});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().rfind("stat " + real.string(), 0), 0u) << n.error();
  EXPECT_NE(n.error().find("NUL"), std::string::npos);

  auto bad = call_command("file_size_bytes", {{"path", 5}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `path` for command `file_size_bytes`: invalid type: integer, expected a "
            "string");
  auto absent = call_command("file_size_bytes", Json::object());
  EXPECT_EQ(absent.error(),
            "invalid args `path` for command `file_size_bytes`: missing required key path");
}

TEST_F(ShellCommands, WriteClipboard) {
  EXPECT_EQ(call_command("write_clipboard", {{"text", "hello"}}).value(), Json(nullptr));
  EXPECT_EQ(call_command("write_clipboard", {{"text", ""}}).value(), Json(nullptr));
  EXPECT_EQ(clipboard.writes, (std::vector<std::string>{"hello", ""}));

  auto null_text = call_command("write_clipboard", {{"text", nullptr}});
  ASSERT_FALSE(null_text.ok());
  EXPECT_EQ(null_text.error().rfind("invalid args `text` for command `write_clipboard`", 0), 0u);
  EXPECT_EQ(clipboard.writes.size(), 2u);

  clipboard.fail = "clipboard owner went away";
  EXPECT_EQ(call_command("write_clipboard", {{"text", "x"}}).error(), "clipboard owner went away");
  tallow::services().clipboard = nullptr;
  EXPECT_EQ(call_command("write_clipboard", {{"text", "x"}}).error(), "clipboard unavailable");
}

TEST_F(ShellCommands, OpenExternalHandsTheTextOverAsGiven) {
  const std::string url = "https://example.org/a b?q=1#frag";
  EXPECT_EQ(call_command("open_external", {{"url", url}}).value(), Json(nullptr));
  EXPECT_EQ(scope.opener.opened, std::vector<std::string>{url});
  scope.opener.fail = "Operation not supported";
  EXPECT_EQ(call_command("open_external", {{"url", "smb://x"}}).error(), "Operation not supported");
}

TEST_F(ShellCommands, HideWindowNeverFails) {
  EXPECT_EQ(call_command("hide_window", Json::object()).value(), Json(nullptr));
  EXPECT_EQ(call_command("hide_window", {{"unused", 1}}).value(), Json(nullptr));  // already hidden
  EXPECT_EQ(window.hides, 2);
  EXPECT_FALSE(window.visible);
  tallow::services().window = nullptr;
  EXPECT_EQ(call_command("hide_window", Json::object()).value(), Json(nullptr));
}

// Ctrl+R asks the window to load the page in a new process, and the page it loads hears
// once that it is that restart, with the screen to open; with no window the page hears why
// and reloads itself.
TEST_F(ShellCommands, RestartPageAsksTheWindow) {
  EXPECT_EQ(call_command("restart_page", {{"screen", "usage"}}).value(),
            Json::parse(R"({"restarting":true})"));
  EXPECT_EQ(window.restarts, 1);
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(),
            Json::parse(R"({"restarted":true,"screen":"usage"})"));
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(), Json(nullptr));
  EXPECT_EQ(call_command("restart_page", Json::object()).value(),
            Json::parse(R"({"restarting":true})"));
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(),
            Json::parse(R"({"restarted":true,"screen":""})"));
  EXPECT_FALSE(call_command("restart_page", {{"screen", "../x"}}));
  EXPECT_EQ(window.restarts, 2);
  tallow::services().window = nullptr;
  EXPECT_FALSE(call_command("restart_page", Json::object()));
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(), Json(nullptr));
}

// The page the window loaded again after its process ended asks for its notice once; a
// second ask, or a page that was never reloaded, hears nothing, and a later reload's reason
// replaces one never taken.
TEST_F(ShellCommands, TheReloadNoticeIsTakenOnce) {
  tallow::take_held_reload_notice();
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(), Json(nullptr));
  tallow::hold_reload_notice("crashed");
  tallow::hold_reload_notice("exceeded-memory-limit");
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(),
            Json::parse(R"({"reason":"exceeded-memory-limit"})"));
  EXPECT_EQ(call_command("take_page_reload_notice", {}).value(), Json(nullptr));
}
