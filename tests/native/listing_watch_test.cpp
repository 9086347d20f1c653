// The library's listing with the folder watched: a repeated listing asks the file system
// only about what the watch reported (and about links), and still shows every change made
// from outside; when the watch cannot vouch for every change, it asks about every file.
// The page command reads on a task and answers through the page queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "config/app_paths.h"
#include "core/command_table.h"
#include "core/file_watcher.h"
#include "library/listing.h"
#include "library/transcript_store.h"
#include "listing_fixture.h"
#include "platform/inotify_watcher.h"
#include "shell/command_registry.h"
#include "support/fakes.h"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

LocalTranscript record(const std::string& id, const std::string& text) {
  LocalTranscript t;
  t.id = id;
  t.title = "Title " + id;
  t.created_at = 1;
  t.source = "cloud";
  t.duration_seconds = 10;
  t.segments.push_back({0, 1, "A", text});
  return t;
}

fs::path tdir() {
  return *app_data_dir() / "transcripts";
}

void put(const fs::path& file, const std::string& id, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << write_local_transcript(record(id, text));
}

std::vector<std::string> listed() {
  return tallow::testing::listed_previews();
}

void set_mtime(const fs::path& file, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

class WatchedListing : public ::testing::Test {
 protected:
  void TearDown() override { set_file_watcher_factory(nullptr); }
};

}  // namespace

TEST_F(WatchedListing, AsksOnlyAboutWhatChangedAndStillSeesEveryChange) {
  set_file_watcher_factory(platform::start_inotify_watcher);
  for (const char* id : {"a", "b", "c", "d"}) put(tdir() / (std::string(id) + ".json"), id, "one");
  // f: a link to a transcript kept elsewhere, whose changes the folder's watch never hears.
  fs::path outside = *app_data_dir() / "elsewhere" / "f.json";
  put(outside, "f", "one");
  fs::create_symlink(outside, tdir() / "f.json");

  EXPECT_EQ(listed(), (std::vector<std::string>{"a=one", "b=one", "c=one", "d=one", "f=one"}));
  uint64_t asked = listing_stats().lookups;
  uint64_t parsed = listing_stats().parses;
  EXPECT_EQ(listed().size(), 5u);
  EXPECT_EQ(listing_stats().lookups - asked, 1u);  // the link only
  EXPECT_EQ(listing_stats().parses, parsed);

  // a: rewritten in place, same size and the same modification time (a copy tool).
  auto a_time = mtime_of(tdir() / "a.json");
  put(tdir() / "a.json", "a", "two");
  set_mtime(tdir() / "a.json", a_time);
  // b: a new file renamed over it. c: grown. d: removed. e: new.
  put(tdir() / "b.tmp", "b", "six");
  fs::rename(tdir() / "b.tmp", tdir() / "b.json");
  put(tdir() / "c.json", "c", "one more");
  fs::remove(tdir() / "d.json");
  put(tdir() / "e.json", "e", "new");
  // f's target rewritten, same size and time.
  auto f_time = mtime_of(outside);
  put(outside, "f", "two");
  set_mtime(outside, f_time);

  asked = listing_stats().lookups;
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=two", "b=six", "c=one more", "e=new", "f=two"}));
  // a, b, c, e and the link (d is gone from the folder; b.tmp is no transcript).
  EXPECT_EQ(listing_stats().lookups - asked, 5u);
  asked = listing_stats().lookups;
  EXPECT_EQ(listed().size(), 5u);
  EXPECT_EQ(listing_stats().lookups - asked, 1u);
}

TEST_F(WatchedListing, AFolderReplacedIsListedAfresh) {
  set_file_watcher_factory(platform::start_inotify_watcher);
  put(tdir() / "a.json", "a", "one");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=one"}));
  fs::rename(tdir(), *app_data_dir() / "old");
  put(tdir() / "a.json", "a", "new");
  put(tdir() / "b.json", "b", "two");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=new", "b=two"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=new", "b=two"}));
}

namespace {

// A watch that reports nothing by itself: the test says when it fails.
struct QuietWatch {
  std::mutex m;
  WatchCallback callback;
  int started = 0;
};
QuietWatch* g_quiet = nullptr;

class QuietWatcher : public FileWatcher {};

}  // namespace

TEST_F(WatchedListing, AWatchThatFailedNoLongerVouchesForAnything) {
  QuietWatch quiet;
  g_quiet = &quiet;
  set_file_watcher_factory(
      [](const std::string&, WatchCallback cb) -> Result<std::unique_ptr<FileWatcher>> {
        std::lock_guard<std::mutex> lk(g_quiet->m);
        g_quiet->callback = std::move(cb);
        ++g_quiet->started;
        return std::unique_ptr<FileWatcher>(new QuietWatcher());
      });
  put(tdir() / "a.json", "a", "one");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=one"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=one"}));  // the watch vouches from here on

  struct Case {
    const char* what;
    Result<WatchEvent> failure;
  };
  WatchEvent gone;
  gone.kind = EventKind::Other;
  gone.paths = {tdir().string()};
  Case cases[] = {{"queue overflow", err("watch: the kernel's event queue overflowed")},
                  {"the folder went away", gone}};
  std::string shown = "one";
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "v" + std::to_string(++n);
    put(tdir() / "a.json", "a", text);  // unheard: the quiet watch reports nothing
    EXPECT_EQ(listed(), (std::vector<std::string>{"a=" + shown})) << "kept while the watch vouches";
    int started = quiet.started;
    {
      std::lock_guard<std::mutex> lk(quiet.m);
      quiet.callback(c.failure);
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"a=" + text}));
    EXPECT_EQ(quiet.started, started + 1) << "a new watch";
    shown = text;
  }
  g_quiet = nullptr;
}

namespace {

// The page command's answer, as "id=preview" per row in name order.
std::vector<std::string> answered() {
  std::vector<std::string> out;
  auto rows = tallow::testing::call_command("list_local_transcripts", Json::object());
  EXPECT_TRUE(rows) << rows.error();
  if (!rows) return out;
  for (const auto& row : *rows)
    out.push_back(row["id"].get<std::string>() + "=" + row["preview"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Without links, the watch vouches for the whole folder: while it hears nothing the last
// outcome stands (the folder is not read again and the page command answers the text it
// wrote last), and every change ends that, made from outside or by the store.
TEST_F(WatchedListing, AnOutcomeKeptWhileNothingChangedGivesWayToEveryChange) {
  set_file_watcher_factory(platform::start_inotify_watcher);
  register_library_commands(tallow::testing::fresh_command_table());
  for (const char* id : {"a", "b", "c"}) put(tdir() / (std::string(id) + ".json"), id, "one");
  std::vector<std::string> shown = {"a=one", "b=one", "c=one"};
  EXPECT_EQ(listed(), shown);
  EXPECT_EQ(answered(), shown);
  uint64_t asked = listing_stats().lookups;
  uint64_t parsed = listing_stats().parses;
  EXPECT_EQ(listed(), shown);
  EXPECT_EQ(answered(), shown);
  EXPECT_EQ(listing_stats().lookups, asked);
  EXPECT_EQ(listing_stats().parses, parsed);

  fs::path outside = *app_data_dir() / "elsewhere" / "l.json";
  fs::path hard_outside = *app_data_dir() / "elsewhere" / "h.json";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  };
  Case cases[] = {
      {"rewritten in place, same size and time",
       [] {
         auto t = mtime_of(tdir() / "a.json");
         put(tdir() / "a.json", "a", "two");
         set_mtime(tdir() / "a.json", t);
       },
       {"a=two", "b=one", "c=one"}},
      {"a new file renamed over it",
       [] {
         put(tdir() / "b.tmp", "b", "six");
         fs::rename(tdir() / "b.tmp", tdir() / "b.json");
       },
       {"a=two", "b=six", "c=one"}},
      {"removed", [] { fs::remove(tdir() / "c.json"); }, {"a=two", "b=six"}},
      {"added", [] { put(tdir() / "d.json", "d", "new"); }, {"a=two", "b=six", "d=new"}},
      {"saved by the store",
       [] { ASSERT_TRUE(save_local_transcript(record("d", "saved"))); },
       {"a=two", "b=six", "d=saved"}},
      {"a link added",
       [&] {
         put(outside, "l", "one");
         fs::create_symlink(outside, tdir() / "l.json");
       },
       {"a=two", "b=six", "d=saved", "l=one"}},
      {"the link's target rewritten, same size and time (unheard by the folder's watch)",
       [&] {
         auto t = mtime_of(outside);
         put(outside, "l", "two");
         set_mtime(outside, t);
       },
       {"a=two", "b=six", "d=saved", "l=two"}},
      {"a file added with a second hard link outside",
       [&] {
         put(hard_outside, "h", "one");
         fs::create_hard_link(hard_outside, tdir() / "h.json");
       },
       {"a=two", "b=six", "d=saved", "h=one", "l=two"}},
      {"written through the other hard link, same size and time (unheard by the folder's watch)",
       [&] {
         auto t = mtime_of(hard_outside);
         put(hard_outside, "h", "two");
         set_mtime(hard_outside, t);
       },
       {"a=two", "b=six", "d=saved", "h=two", "l=two"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(listed(), c.expected);
    EXPECT_EQ(answered(), c.expected);
    EXPECT_EQ(listed(), c.expected);
  }
}

// A hard link made to a listed file raises its link count unheard by the folder's watch:
// a listing looks at every file again once `kUnheardChangesCheckSecs` have passed, and from
// then on sees every write through the link. Two names of one transcript list one row.
TEST_F(WatchedListing, AHardLinkMadeUnheardIsNoticedAndOneRowIsListedPerId) {
  tallow::testing::ServicesScope svc;
  set_file_watcher_factory(platform::start_inotify_watcher);
  for (const char* id : {"a", "b", "c"}) put(tdir() / (std::string(id) + ".json"), id, "one");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=one", "b=one", "c=one"}));

  // A backup tool's link from outside, then a write through it, same size and time.
  const fs::path backup = *app_data_dir() / "backup" / "a.json";
  fs::create_directories(backup.parent_path());
  fs::create_hard_link(tdir() / "a.json", backup);
  auto t = mtime_of(backup);
  put(backup, "a", "two");
  set_mtime(backup, t);
  svc.clock.now += kUnheardChangesCheckSecs;
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=two", "b=one", "c=one"}));
  // Known to have another name now: every later write through it is seen at once.
  put(backup, "a", "six");
  set_mtime(backup, t);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=six", "b=one", "c=one"}));

  // Inside the folder: a second name of b, and another file of c's id under another name,
  // which gives way to the file named after the id.
  fs::create_hard_link(tdir() / "b.json", tdir() / "b-link.json");
  put(tdir() / "c-copy.json", "c", "copy");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=six", "b=one", "c=one"}));
  put(tdir() / "b-link.json", "b", "two");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a=six", "b=two", "c=one"}));
  // Delete all takes every name, the rows not shown too.
  auto removed = delete_all_local_transcript_files();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(listed().empty());
}

namespace {

// The window's thread of these tests: work posted to it waits until the test drains it.
class WindowThread : public tallow::testing::ManualPoster {
 public:
  void post(std::function<void()> fn) override {
    ManualPoster::post(std::move(fn));
    std::lock_guard<std::mutex> lk(m);
    posted.notify_all();
  }
  bool wait_for_work(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lk(m);
    return posted.wait_for(lk, limit, [&] { return !q.empty(); });
  }
  std::condition_variable posted;
};

// A listing held where it begins its look at the folder (the start of its watch) until the
// test lets it go.
struct HeldLook {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false, returned = false;
  std::thread::id on;

  FileWatcherFactory factory() {
    return [this](const std::string&, WatchCallback) -> Result<std::unique_ptr<FileWatcher>> {
      std::unique_lock<std::mutex> lk(m);
      entered = true;
      on = std::this_thread::get_id();
      cv.notify_all();
      // Bounded, so that a listing run inside the dispatch fails the test instead of hanging.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
      returned = true;
      return err("no watch here");  // the listing then asks about every file
    };
  }
};

}  // namespace

// The listing reads the files on a task: the dispatch returns while the reading is held,
// the store saves and deletes meanwhile without waiting for it, and the answer comes through
// the page queue on the window's thread, with the rows of the folder the listing looked at.
TEST_F(WatchedListing, TheListingReadsOffTheWindowThreadAndAnswersThroughThePageQueue) {
  WindowThread window;
  tallow::testing::ServicesScope svc;
  services().poster = &window;
  register_library_commands(tallow::testing::fresh_command_table());
  put(tdir() / "a.json", "a", "one");
  put(tdir() / "b.json", "b", "one");
  HeldLook held;
  set_file_watcher_factory(held.factory());

  std::optional<Reply> reply;
  std::thread::id answered_on;
  ASSERT_TRUE(command_table().dispatch("list_local_transcripts", Json::object(), [&](Reply r) {
    answered_on = std::this_thread::get_id();
    reply = std::move(r);
  }));
  {
    std::unique_lock<std::mutex> lk(held.m);
    EXPECT_FALSE(held.returned) << "the dispatch waited for the reading";
    ASSERT_TRUE(held.cv.wait_for(lk, std::chrono::seconds(10), [&] { return held.entered; }));
    EXPECT_NE(held.on, std::this_thread::get_id());
  }
  ASSERT_TRUE(save_local_transcript(record("a", "two")));
  ASSERT_TRUE(delete_local_transcript_file("b"));
  {
    std::lock_guard<std::mutex> lk(held.m);
    EXPECT_FALSE(held.returned) << "a save or a delete waited for the listing";
    held.released = true;
    held.cv.notify_all();
  }
  ASSERT_TRUE(window.wait_for_work(std::chrono::seconds(30)));
  EXPECT_FALSE(reply) << "answered past the page queue";
  window.drain();
  ASSERT_TRUE(reply);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  Answer rows = reply->answer();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "a");
  EXPECT_EQ((*rows)[0]["preview"], "two");
}
