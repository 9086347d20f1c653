// The listing's index file, listings asked together, and the listing taken in slices: a
// start takes the rows of the files the index knows in their very version and reads every
// other file; an index that disagrees with the files is written again; listings asked while
// one runs share it; the slices of one listing give every row once, in its order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_paths.h"
#include "core/command_table.h"
#include "golden_files.h"
#include "library/listing.h"
#include "library/listing_index.h"
#include "library/transcript_store.h"
#include "listing_fixture.h"
#include "shell/command_registry.h"
#include "support/eventually.h"
#include "support/fakes.h"

using namespace tallow;
using tallow::testing::call_command;
using tallow::testing::list_local_transcript_files;
namespace fs = std::filesystem;

namespace {

fs::path tdir() {
  return *app_data_dir() / "transcripts";
}

fs::path index_file() {
  return tdir() / kListingIndexName;
}

LocalTranscript record(const std::string& id, int64_t created, const std::string& text) {
  LocalTranscript t;
  t.id = id;
  t.title = "Title " + id;
  t.created_at = created;
  t.source = "cloud";
  t.duration_seconds = 10;
  t.segments.push_back({0, 1, "A", text});
  return t;
}

// Writes a transcript file from outside the store (as another program or a copy would).
void put(const std::string& id, int64_t created, const std::string& text) {
  fs::create_directories(tdir());
  std::ofstream(tdir() / (id + ".json"), std::ios::binary)
      << write_local_transcript(record(id, created, text));
}

std::vector<std::string> listing() {
  auto rows = list_local_transcript_files();
  EXPECT_TRUE(rows) << rows.error();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.id + "=" + r.preview);
  return out;
}

std::set<std::string> indexed_previews() {
  auto files = read_listing_index(golden::read_path(index_file()));
  EXPECT_TRUE(files) << files.error();
  std::set<std::string> out;
  if (files)
    for (const auto& f : *files) out.insert(f.name + ":" + f.row->id + "=" + f.row->preview);
  return out;
}

// The index is kept from three rows, and written only when a test waits for it
// (`wait_for_listing_index`), never because its delay passed while the test ran.
class ListingIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    set_listing_index_min_rows_for_tests(3);
    set_listing_index_delay_for_tests(std::chrono::hours(24));
  }
  void TearDown() override {
    wait_for_listing_index();
    set_listing_index_min_rows_for_tests(kIndexedListingRows);
    set_listing_index_delay_for_tests(kListingIndexDelay);
  }
};

}  // namespace

TEST_F(ListingIndex, WrittenForALargeLibraryAndReadBackAsItWasWritten) {
  put("a", 1, "one");
  put("b", 2, "two \"quoted\" é");
  ASSERT_EQ(listing(), (std::vector<std::string>{"b=two \"quoted\" é", "a=one"}));
  wait_for_listing_index();
  EXPECT_FALSE(fs::exists(index_file())) << "two rows are below the size that keeps an index";

  put("c", 3, "three");
  listing();
  wait_for_listing_index();
  EXPECT_EQ(indexed_previews(),
            (std::set<std::string>{"a.json:a=one", "b.json:b=two \"quoted\" é", "c.json:c=three"}));
  // Written again as it reads: the same text.
  auto files = read_listing_index(golden::read_path(index_file()));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(write_listing_index(*files), golden::read_path(index_file()));
  struct stat st {};
  ASSERT_EQ(::stat(index_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(golden::read_path(index_file()).size()));
}

TEST_F(ListingIndex, AStartTakesTheIndexedRowsOfUnchangedFilesAndReadsNoneOfThem) {
  for (int k = 0; k < 5; ++k) put("t" + std::to_string(k), k, "text " + std::to_string(k));
  auto first = listing();
  wait_for_listing_index();

  forget_listing_memory_for_tests();
  uint64_t parses = listing_stats().parses;
  EXPECT_EQ(listing(), first);
  EXPECT_EQ(listing_stats().parses, parses);
}

// Each case changes the files after the index was written; the next start lists what the
// files hold, reads only the files the index does not vouch for, and the index follows.
TEST_F(ListingIndex, TheFilesWinOverAnIndexThatDisagrees) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> listed;
    uint64_t reads;
  };
  const std::vector<Case> cases = {
      {"a file rewritten",
       [] { put("t1", 1, "changed"); },
       {"t3=text 3", "t2=text 2", "t1=changed", "t0=text 0"},
       1},
      {"a file removed",
       [] { fs::remove(tdir() / "t2.json"); },
       {"t3=text 3", "t1=text 1", "t0=text 0"},
       0},
      {"a file added",
       [] { put("t9", 9, "new"); },
       {"t9=new", "t3=text 3", "t2=text 2", "t1=text 1", "t0=text 0"},
       1},
      {"the index corrupt",
       [] { std::ofstream(index_file(), std::ios::trunc) << "{\"version\": 1, \"files\": [tr"; },
       {"t3=text 3", "t2=text 2", "t1=text 1", "t0=text 0"},
       4},
      {"an index of another version",
       [] { std::ofstream(index_file(), std::ios::trunc) << R"({"version": 2, "files": []})"; },
       {"t3=text 3", "t2=text 2", "t1=text 1", "t0=text 0"},
       4},
      {"the index a folder",
       [] {
         fs::remove(index_file());
         fs::create_directory(index_file());
       },
       {"t3=text 3", "t2=text 2", "t1=text 1", "t0=text 0"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tdir());
    for (int k = 0; k < 4; ++k) put("t" + std::to_string(k), k, "text " + std::to_string(k));
    listing();
    wait_for_listing_index();
    ASSERT_TRUE(fs::is_regular_file(index_file()));

    c.change();
    forget_listing_memory_for_tests();
    uint64_t parses = listing_stats().parses;
    EXPECT_EQ(listing(), c.listed);
    EXPECT_EQ(listing_stats().parses - parses, c.reads);
    wait_for_listing_index();
    if (fs::is_directory(index_file())) continue;  // not ours to replace
    std::set<std::string> want;
    for (const auto& row : c.listed) {
      std::string id = row.substr(0, row.find('='));
      want.insert(id + ".json:" + row);
    }
    EXPECT_EQ(indexed_previews(), want);
  }
}

// An index row is taken only for the version of the file it names: a row whose recorded
// version is not the file's is never shown.
TEST_F(ListingIndex, ARowIsNeverTakenForAnotherVersionOfItsFile) {
  for (int k = 0; k < 3; ++k) put("t" + std::to_string(k), k, "text " + std::to_string(k));
  listing();
  wait_for_listing_index();
  auto files = read_listing_index(golden::read_path(index_file()));
  ASSERT_TRUE(files) << files.error();
  for (auto& f : *files) {
    auto row = std::make_shared<LocalTranscriptSummary>(*f.row);
    row->preview = "forged";
    f.row = row;
    if (f.name == "t1.json")
      f.stamp.mtime_ns += 1;  // one row for a version the file is not
    else if (f.name == "t2.json")
      f.stamp.ino += 1;
  }
  std::ofstream(index_file(), std::ios::trunc) << write_listing_index(*files);

  forget_listing_memory_for_tests();
  EXPECT_EQ(listing(), (std::vector<std::string>{"t2=text 2", "t1=text 1", "t0=forged"}));
}

// Saves, files added and the listings after them, while the index waits for its time: the
// index stays as it was (a row whose file changed is never taken for it), then one write
// holds every change. A delete meanwhile takes it away at once.
TEST_F(ListingIndex, ChangesWhileTheIndexWaitsAreWrittenOnce) {
  for (int k = 0; k < 5; ++k) put("t" + std::to_string(k), k, "text " + std::to_string(k));
  listing();
  wait_for_listing_index();
  const uint64_t writes = listing_stats().index_writes;
  const std::string written = golden::read_path(index_file());

  ASSERT_TRUE(save_local_transcript(record("t1", 1, "saved")));
  listing();
  ASSERT_TRUE(set_transcript_notes("t2", "noted"));
  ASSERT_TRUE(update_transcript("t2", std::nullopt, {{0, 1, "A", "updated"}}));
  listing();
  put("t9", 9, "new");
  listing();
  EXPECT_EQ(listing_stats().index_writes, writes);
  EXPECT_EQ(golden::read_path(index_file()), written);
  // A start now reads only the files the index holds in another version, or not at all.
  forget_listing_memory_for_tests();  // (writes the index first: put it back as it was)
  std::ofstream(index_file(), std::ios::trunc) << written;
  forget_listing_memory_for_tests();
  uint64_t parses = listing_stats().parses;
  EXPECT_EQ(listing(), (std::vector<std::string>{"t9=new", "t4=text 4", "t3=text 3", "t2=updated",
                                                 "t1=saved", "t0=text 0"}));
  EXPECT_EQ(listing_stats().parses - parses, 3u);

  ASSERT_TRUE(delete_local_transcript_file("t3"));
  EXPECT_FALSE(fs::exists(index_file())) << "the deleted row stayed in the index";
  listing();
  EXPECT_FALSE(fs::exists(index_file())) << "written again before its time";
  const uint64_t before_write = listing_stats().index_writes;
  wait_for_listing_index();
  EXPECT_EQ(listing_stats().index_writes, before_write + 1);
  EXPECT_EQ(indexed_previews(),
            (std::set<std::string>{"t0.json:t0=text 0", "t1.json:t1=saved", "t2.json:t2=updated",
                                   "t4.json:t4=text 4", "t9.json:t9=new"}));
}

// A file gone from outside the store takes the index with it at the listing that finds it
// gone, before any write, whether the listing kept its row, the store had just saved it, or
// the row came from the index at a start.
TEST_F(ListingIndex, AFileGoneFromOutsideTakesTheIndexWithItAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> before_removal;
  };
  const std::vector<Case> cases = {
      {"a row kept", [] {}},
      {"a file the store saved",
       [] { ASSERT_TRUE(save_local_transcript(record("t2", 2, "saved"))); }},
      {"a row of the index at a start", [] { forget_listing_memory_for_tests(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wait_for_listing_index();
    fs::remove_all(tdir());
    forget_listing_memory_for_tests();
    for (int k = 0; k < 4; ++k) put("t" + std::to_string(k), k, "text " + std::to_string(k));
    listing();
    wait_for_listing_index();
    ASSERT_TRUE(fs::is_regular_file(index_file()));

    c.before_removal();
    fs::remove(tdir() / "t2.json");
    EXPECT_EQ(listing(), (std::vector<std::string>{"t3=text 3", "t1=text 1", "t0=text 0"}));
    EXPECT_FALSE(fs::exists(index_file()));
    wait_for_listing_index();
    EXPECT_EQ(indexed_previews(), (std::set<std::string>{"t0.json:t0=text 0", "t1.json:t1=text 1",
                                                         "t3.json:t3=text 3"}));
  }
}

namespace {

// Holds the listings that begin while it lives where they begin (only the first, with
// `first_only`) until `release()`. However the test ends, it lets them go, joins the
// threads it started and clears the hook: a wait that fails is one failed test. Declared
// after what its threads write to, so that they end before it goes.
class HeldListings {
 public:
  explicit HeldListings(bool first_only = false) {
    set_listing_run_hook_for_tests([this, first_only] {
      std::unique_lock<std::mutex> lk(m_);
      if (first_only && held_) return;
      held_ = true;
      cv_.wait(lk, [&] { return released_; });
    });
  }
  ~HeldListings() {
    join();
    set_listing_run_hook_for_tests(nullptr);
  }
  HeldListings(const HeldListings&) = delete;
  HeldListings& operator=(const HeldListings&) = delete;

  void start(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  void release() {
    {
      std::lock_guard<std::mutex> lk(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Releases the listings held and waits for the threads started.
  void join() {
    release();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

TEST_F(ListingIndex, ListingsAskedWhileOneRunsShareIt) {
  for (int k = 0; k < 3; ++k) put("t" + std::to_string(k), k, "text");
  uint64_t runs = listing_stats().runs;
  uint64_t joins = listing_stats().joins;
  std::vector<std::vector<std::shared_ptr<const LocalTranscriptSummary>>> got(4);
  HeldListings held;
  held.start([&] { got[0] = *list_local_transcript_rows(); });
  ASSERT_TRUE(tallow::testing::eventually([&] { return listing_stats().runs == runs + 1; }));
  for (size_t k = 1; k < got.size(); ++k)
    held.start([&, k] { got[k] = *list_local_transcript_rows(); });
  ASSERT_TRUE(tallow::testing::eventually([&] { return listing_stats().joins == joins + 3; }));
  held.join();
  EXPECT_EQ(listing_stats().runs, runs + 1);
  ASSERT_EQ(got[0].size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

// A save while a listing runs: an asker after it lists again and sees the save.
TEST_F(ListingIndex, AnAskerAfterASaveDoesNotTakeTheListingThatBeganBeforeIt) {
  put("t0", 0, "before");
  uint64_t runs = listing_stats().runs;
  std::vector<std::string> early;
  HeldListings held(/*first_only=*/true);
  held.start([&] { early = listing(); });
  ASSERT_TRUE(tallow::testing::eventually([&] { return listing_stats().runs == runs + 1; }));
  ASSERT_TRUE(save_local_transcript(record("t0", 0, "after")));
  EXPECT_EQ(listing(), std::vector<std::string>{"t0=after"});
  held.join();
  EXPECT_EQ(listing_stats().runs, runs + 2);
}

TEST_F(ListingIndex, SlicesOfOneListingGiveEveryRowOnceInItsOrder) {
  tallow::testing::ServicesScope svc;
  register_library_commands(tallow::testing::fresh_command_table());
  // Equal times keep the folder's order: the slices must keep it too.
  for (int k = 0; k < 7; ++k) put("t" + std::to_string(k), k % 3, "text " + std::to_string(k));
  Json last_listing;
  for (uint32_t count : {1u, 3u, 7u, 100u}) {
    SCOPED_TRACE(count);
    auto whole = call_command("list_local_transcripts", Json::object());
    ASSERT_TRUE(whole) << whole.error();
    auto first = call_command("list_local_transcripts", {{"count", count}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["total"], 7);
    EXPECT_EQ((*first)["from"], 0);
    Json rows = (*first)["rows"];
    // A file saved meanwhile changes the next listing, not the slices of this one.
    ASSERT_TRUE(save_local_transcript(record("t0", 10, "saved meanwhile")));
    while (rows.size() < 7) {
      auto next =
          call_command("list_local_transcripts",
                       {{"listing", (*first)["listing"]}, {"from", rows.size()}, {"count", count}});
      ASSERT_TRUE(next) << next.error();
      ASSERT_EQ((*next)["from"], rows.size());
      ASSERT_FALSE((*next)["rows"].empty());
      for (auto& r : (*next)["rows"]) rows.push_back(r);
    }
    EXPECT_EQ(rows, *whole);
    last_listing = (*first)["listing"];
    put("t0", 0, "text 0");  // as it was
  }
  auto past = call_command("list_local_transcripts",
                           {{"listing", last_listing}, {"from", 99}, {"count", 5}});
  ASSERT_TRUE(past) << past.error();
  EXPECT_EQ((*past)["rows"], Json::array());
  EXPECT_EQ(call_command("list_local_transcripts", {{"listing", 999999}, {"count", 5}}).error(),
            "list: listing 999999 is no longer kept");
}
