// The open dialog's filters as GTK applies them: every letter case of an extension passes,
// other names do not; a file whose name is not valid UTF-8 is listed by "All files" only.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <glib/gstdio.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "platform/shell.h"

namespace {

bool passes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST(FileFilter, ExtensionsMatchInAnyCase) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const std::vector<std::string> exts = {"mp3",  "wav", "m4a", "flac", "ogg", "opus", "aac",
                                         "aiff", "aif", "amr", "wma",  "mp4", "mov",  "m4v",
                                         "webm", "mkv", "avi", "wmv",  "3gp"};
  GtkFileFilter* filter = gtk_file_filter_new();
  g_object_ref_sink(filter);
  for (const auto& e : exts)
    gtk_file_filter_add_pattern(filter, tallow::platform::extension_glob(e).c_str());

  EXPECT_EQ(tallow::platform::extension_glob("mp3"), "*.[mM][pP]3");
  for (const char* name : {"CLIP.MP3", "clip.mp3", "Clip.Mp3", "interview clip.wav", "MOVIE.3GP",
                           "a.b.WebM", "x.AIFF", "x.aif"}) {
    EXPECT_TRUE(passes(filter, name)) << name;
  }
  for (const char* name : {"notes.txt", "clip.mp3.txt", "mp3", "clip.mp", "clip.mp33", "CLIPMP3"}) {
    EXPECT_FALSE(passes(filter, name)) << name;
  }
  // Glob characters in an extension stay one character wide.
  EXPECT_EQ(tallow::platform::extension_glob("a*[b]"), "*.[aA]??[bB]?");
  g_object_unref(filter);
}

// The display name GTK's chooser matches a filter against, for a file made with this name.
std::string display_name_of(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  std::fclose(f);
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string shown = info ? g_file_info_get_display_name(info) : "";
  if (info) g_object_unref(info);
  g_object_unref(file);
  g_unlink(path.c_str());
  return shown;
}

// The open dialog's two filters, as Home asks for them: the media files, then every file.
// A file named with bytes that are not UTF-8 shows in the chooser under a display name with
// a note after its ending: only "All files" lists it, so that it can still be picked.
TEST(FileFilter, AllFilesListsANameThatIsNotText) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkFileFilter* media =
      g_object_ref_sink(tallow::platform::file_filter("Audio / Video", {"wav", "mp3"}));
  GtkFileFilter* all = g_object_ref_sink(tallow::platform::file_filter("All files", {"*"}));
  EXPECT_STREQ(gtk_file_filter_get_name(media), "Audio / Video");
  EXPECT_STREQ(gtk_file_filter_get_name(all), "All files");

  gchar* dir = g_dir_make_tmp("tallowmere-filter-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string invalid = display_name_of(dir, "\xff\xfe.wav");
  const std::string plain = display_name_of(dir, "Interview.WAV");
  g_rmdir(dir);
  g_free(dir);
  ASSERT_FALSE(invalid.empty());
  EXPECT_TRUE(g_utf8_validate(invalid.c_str(), -1, nullptr)) << invalid;
  EXPECT_EQ(plain, "Interview.WAV");

  // [name, passes the media filter, passes "All files"]
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {plain, true, true},
      {invalid, false, true},
      {"notes.txt", false, true},
  };
  for (const auto& [name, in_media, in_all] : cases) {
    EXPECT_EQ(passes(media, name.c_str()), in_media) << name;
    EXPECT_EQ(passes(all, name.c_str()), in_all) << name;
  }
  g_object_unref(media);
  g_object_unref(all);
}

}  // namespace
