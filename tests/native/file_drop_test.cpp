/*
 * Checks how dropped file URIs become local paths, how a path travels to the page and back as a
 * handle, and how a default path is split for the save panel. The functions under test take plain
 * strings, and most tests walk a table of literal inputs and results. The handle cases matter most
 * for round trips: a path whose bytes are not valid UTF-8 has to survive the way through JSON.
 */
#include "shell/file_drop.h"

#include <gtest/gtest.h>

using tallow::Json;

TEST(FileDrop, FileUrisBecomePaths) {
  // An empty optional means the URI is refused. Only an empty host or localhost counts as local,
  // and a broken escape or an encoded NUL refuses the whole URI. Decoding happens once:
  // "50%25.wav" gives "50%.wav".
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/ann/clip.wav", "/home/ann/clip.wav"},
      {"file:///home/ann/my%20clip%20%231.mp3", "/home/ann/my clip #1.mp3"},
      {"FILE:///tmp/a", "/tmp/a"},
      {"file://localhost/tmp/a%C3%A9.wav", "/tmp/a\xC3\xA9.wav"},
      {"file:///tmp/50%25.wav", "/tmp/50%.wav"},
      {"file://server/share/a.wav", std::nullopt},
      {"file:///tmp/a%00b.wav", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/cut%2", std::nullopt},
      {"file:relative", std::nullopt},
      {"https://example.org/a.wav", std::nullopt},
      {"smb://server/a.wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tallow::path_from_file_uri(c.uri), c.path) << c.uri;
}

TEST(FileDrop, PayloadKeepsLocalFilesInOrder) {
  auto p = tallow::file_drop_payload(
      {"https://example.org/x.mp3", "file:///a/one.wav", "file:///b/two%20x.mp4", "file://host/c"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->dump(), R"({"paths":["/a/one.wav","/b/two x.mp4"]})");
  EXPECT_FALSE(tallow::file_drop_payload({"https://example.org/x.mp3"}).has_value());
  // With no local file left there is no payload at all, not one with an empty list.
  EXPECT_FALSE(tallow::file_drop_payload({}).has_value());
  // A name that is not valid UTF-8 reaches the page as a handle that keeps its bytes.
  auto odd = tallow::file_drop_payload({"file:///tmp/%FF%fe%20x.wav"});
  EXPECT_EQ((*odd)["paths"][0], "file:///tmp/%FF%FE%20x.wav");
}

TEST(FileDrop, PathHandlesKeepEveryByte) {
  // One invalid byte switches the whole path to URI form, where space, '#', '?' and '%' are
  // escaped too. A valid path stays bare even if it holds '%'.
  struct Case {
    std::string path;
    std::string handle;
  } cases[] = {
      {"/home/ann/clip.wav", "/home/ann/clip.wav"},
      {"/home/ann/caf\xC3\xA9 #1%.mp3", "/home/ann/caf\xC3\xA9 #1%.mp3"},
      {"/tmp/\xFF\xFE.wav", "file:///tmp/%FF%FE.wav"},
      {"/tmp/a b#?%\xFF.wav", "file:///tmp/a%20b%23%3F%25%FF.wav"},
      {"rel/\xC3.wav", "file:///rel/%C3.wav"},
  };
  for (const auto& c : cases) {
    std::string handle = tallow::path_handle(c.path);
    EXPECT_EQ(handle, c.handle) << c.path;
    // The handle of a relative path gains a leading slash, so it cannot give the same path back.
    if (c.path.front() == '/') EXPECT_EQ(tallow::path_from_handle(handle), c.path) << c.path;
  }
  // What is not a file URI is a path as it stands.
  EXPECT_EQ(tallow::path_from_handle("/tmp/%FF.wav"), "/tmp/%FF.wav");
}

TEST(FileDrop, SavePanelStartNeverTurnsANameIntoAFolder) {
  // Only an absolute path yields a folder, split at its last slash. In other names each slash
  // becomes '_', so "Q1/Q2" stays one name.
  struct Case {
    const char* in;
    const char* folder;
    const char* name;
  } cases[] = {
      {"Meeting notes.txt", "", "Meeting notes.txt"},
      {"Q1/Q2 review.srt", "", "Q1_Q2 review.srt"},
      {"../../etc/passwd", "", ".._.._etc_passwd"},
      {"/home/ann/Documents/talk.docx", "/home/ann/Documents", "talk.docx"},
      {"/talk.md", "/", "talk.md"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto s = tallow::save_panel_start(c.in);
    EXPECT_EQ(s.folder, c.folder) << c.in;
    EXPECT_EQ(s.name, c.name) << c.in;
  }
}

// A default path without a folder opens the panel in the documents folder, else the home
// folder: never in the working folder the program was started from.
TEST(FileDrop, SavePanelOpensInTheLastFolderThenDocumentsThenHome) {
  using V = std::vector<std::string>;
  // Candidates come in order of preference. Empty entries and a relative one such as "Documents"
  // are left out, so the list can be empty.
  struct Case {
    const char* default_path;
    const char* documents;
    const char* home;
    V folders;
  } cases[] = {
      {"/home/ann/Exports/talk.srt", "/home/ann/Documents", "/home/ann",
       V{"/home/ann/Exports", "/home/ann/Documents", "/home/ann"}},
      {"talk.srt", "/home/ann/Documents", "/home/ann", V{"/home/ann/Documents", "/home/ann"}},
      {"talk.srt", "", "/home/ann", V{"/home/ann"}},
      {"Q1/Q2 review.srt", "Documents", "", V{}},
      {"", "", "", V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        tallow::save_panel_folders(tallow::save_panel_start(c.default_path), c.documents, c.home),
        c.folders)
        << c.default_path;
  }
}
