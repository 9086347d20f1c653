// Files dragged over the window: a drag that leaves without a drop forgets its files (a
// later drag whose context takes the same address must not be reported with them), while
// GTK's leave just before a drop, or a drag that comes back, keeps them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/shell_internal.h"
#include "support/fakes.h"

namespace tallow {
namespace {

using platform::detail::g_shell;
using platform::detail::on_drag_drop;
using platform::detail::on_drag_leave;
using platform::detail::on_drag_motion;
using platform::detail::ShellState;

// Runs what the main loop has waiting, as the next turns of the loop would.
void next_turns() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class FileDropLeave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    g_shell = &shell;
  }
  void TearDown() override {
    next_turns();
    g_shell = nullptr;
    for (GdkDragContext* c : contexts) g_object_unref(c);
  }
  GdkDragContext* drag() {
    auto* c = GDK_DRAG_CONTEXT(g_object_new(GDK_TYPE_DRAG_CONTEXT, nullptr));
    contexts.push_back(c);
    return c;
  }
  std::vector<Json> drops() { return svc.events.named("file-drop"); }

  testing::ServicesScope svc;
  ShellState shell;
  std::vector<GdkDragContext*> contexts;
};

TEST_F(FileDropLeave, ADragThatLeavesForgetsItsFilesOnlyWhenNotDroppedOrBack) {
  const std::vector<std::string> files = {"file:///tmp/talk.wav"};
  struct Case {
    const char* what;
    bool drop_in_the_same_turn;  // GTK's leave right before its drop
    bool back_before_next_turn;  // the pointer comes back over the window
    bool kept;                   // the files are still known for the drag afterwards
    size_t drops;
  } cases[] = {
      {"left without a drop", false, false, false, 0},
      {"left just before its drop", true, false, false, 1},
      {"left and back", false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svc.events.clear();
    GdkDragContext* context = drag();
    shell.drag_uris[context] = files;
    on_drag_leave(nullptr, context, 0, nullptr);
    if (c.drop_in_the_same_turn) on_drag_drop(nullptr, context, 0, 0, 0, nullptr);
    if (c.back_before_next_turn) on_drag_motion(nullptr, context, 0, 0, 0, nullptr);
    next_turns();
    EXPECT_EQ(shell.drag_uris.contains(context), c.kept);
    EXPECT_EQ(drops().size(), c.drops);
    shell.drag_uris.clear();
  }
  // A drop whose drag left earlier waits for its own data, not the earlier drag's files.
  GdkDragContext* context = drag();
  shell.drag_uris[context] = files;
  on_drag_leave(nullptr, context, 0, nullptr);
  next_turns();
  svc.events.clear();
  on_drag_drop(nullptr, context, 0, 0, 0, nullptr);
  EXPECT_TRUE(drops().empty());
  EXPECT_EQ(shell.drop_pending, context);
}

}  // namespace
}  // namespace tallow
