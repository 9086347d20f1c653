// The open dialog's extension filter as GTK applies it: every letter case of an extension
// passes, other names do not.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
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

}  // namespace
