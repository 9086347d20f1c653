// What a delete leaves: nothing of a deleted transcript anywhere under the data folder
// (its file, its rows in the listing's index, its downloaded audio), nothing in the
// listings kept for the page, and storage figures that count the files that are there.
// Each transcript carries a word of its own in its title, source path, text and audio, and
// the whole data folder is searched for the words of the deleted ones.
#include <gtest/gtest.h>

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
#include "core/atomic_file.h"
#include "core/command_table.h"
#include "golden_files.h"
#include "library/commands.h"
#include "library/listing.h"
#include "library/listing_index.h"
#include "library/transcript_store.h"
#include "listing_fixture.h"
#include "support/eventually.h"
#include "support/fakes.h"

using namespace tallow;
using tallow::testing::call_command;
using tallow::testing::list_local_transcript_files;
namespace fs = std::filesystem;

namespace {

fs::path data_dir() {
  return *app_data_dir();
}

fs::path tdir() {
  return data_dir() / "transcripts";
}

std::string id_of(int k) {
  return "local_" + std::to_string(k);
}

// The word only transcript k holds.
std::string word_of(int k) {
  return "zq" + std::to_string(k) + "qz";
}

// Transcript k and its downloaded audio, written as an earlier run of the program left them.
void put(int k) {
  LocalTranscript t;
  t.id = id_of(k);
  t.title = "Standup " + word_of(k);
  t.created_at = 1700000000 + k;
  t.source_path = "/home/ana/Recordings/" + word_of(k) + ".m4a";
  t.source = "file";
  t.duration_seconds = 30;
  t.segments.push_back({0, 30, "Ana", "We spoke of " + word_of(k) + " at length."});
  fs::create_directories(tdir());
  std::ofstream(tdir() / (t.id + ".json"), std::ios::binary) << write_local_transcript(t);
  fs::create_directories(data_dir() / "audio");
  std::ofstream(data_dir() / "audio" / (t.id + ".m4a"), std::ios::binary)
      << "sound of " + word_of(k);
}

// The transcripts whose words some file under `dir` holds (the whole data folder unless
// told).
std::set<int> words_under(const fs::path& dir = data_dir()) {
  std::set<int> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = golden::read_path(e.path());
    for (size_t at = bytes.find("zq"); at != std::string::npos; at = bytes.find("zq", at + 2)) {
      size_t end = at + 2;
      while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
      if (end > at + 2 && bytes.compare(end, 2, "qz") == 0)
        found.insert(std::stoi(bytes.substr(at + 2, end - at - 2)));
    }
  }
  return found;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

uint64_t bytes_under(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The listing as the page asks it, whole and in slices: the rows and the first slice's number.
Json list_as_the_page_does(size_t want_rows) {
  auto whole = call_command("list_local_transcripts", Json::object());
  EXPECT_TRUE(whole) << whole.error();
  if (whole) {
    EXPECT_EQ(whole->size(), want_rows);
  }
  auto first = call_command("list_local_transcripts", {{"count", 10}});
  EXPECT_TRUE(first) << first.error();
  wait_for_listing_index();
  return first ? (*first)["listing"] : Json();
}

enum class Delete { All, Selection, One };

struct Case {
  const char* what;
  int files;
  std::vector<int> deleted;
  Delete how;
  bool index_after;  // whether the library is still large enough to keep its index
};

std::vector<int> every_sixth_of_the_first(int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k) out.push_back(k * 6);
  return out;
}

std::vector<int> all_of(int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k) out.push_back(k);
  return out;
}

// Holds the commit of the index file's writes while closed (the atomic writer's test hook
// runs between the flush and the rename).
struct IndexCommitGate {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  bool holding = false;

  void close() {
    {
      std::lock_guard<std::mutex> lk(m);
      closed = true;
    }
    set_atomic_write_fault_for_tests([this](const fs::path& tmp) -> Status {
      if (!is_atomic_temp_name(tmp.filename().string(), kListingIndexName)) return {};
      std::unique_lock<std::mutex> lk(m);
      holding = closed;
      cv.wait(lk, [&] { return !closed; });
      return {};
    });
  }
  bool holds_a_commit() {
    std::lock_guard<std::mutex> lk(m);
    return holding;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lk(m);
      closed = false;
    }
    cv.notify_all();
  }
};

class LibraryDeletes : public ::testing::Test {
 protected:
  // The index is written when a test waits for it, unless the test says otherwise.
  void SetUp() override {
    register_library_commands(tallow::testing::fresh_command_table());
    set_listing_index_delay_for_tests(std::chrono::hours(24));
  }
  void TearDown() override {
    gate.open();
    wait_for_listing_index();
    set_atomic_write_fault_for_tests(nullptr);
    set_listing_index_min_rows_for_tests(kIndexedListingRows);
    set_listing_index_delay_for_tests(kListingIndexDelay);
  }
  tallow::testing::ServicesScope svc;
  IndexCommitGate gate;
};

}  // namespace

TEST_F(LibraryDeletes, NothingOfADeletedTranscriptStaysAndTheFiguresCountWhatIsThere) {
  const std::vector<Case> cases = {
      {"Delete all of 300", 300, all_of(300), Delete::All, false},
      {"a selection of 50 from 300, down to 250", 300, every_sixth_of_the_first(50),
       Delete::Selection, false},
      {"one of 260", 260, {130}, Delete::One, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wait_for_listing_index();
    fs::remove_all(data_dir());
    forget_listing_memory_for_tests();
    for (int k = 0; k < c.files; ++k) put(k);
    const Json listing = list_as_the_page_does(c.files);
    ASSERT_TRUE(fs::exists(tdir() / kListingIndexName))
        << "a library of 256 or more keeps its index";

    switch (c.how) {
      case Delete::All: {
        auto removed = call_command("delete_all_local_transcripts", Json::object());
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, Json(c.files));
        break;
      }
      case Delete::Selection:
        for (int k : c.deleted) {
          auto r = call_command("delete_transcript_cascade",
                                {{"id", id_of(k)}, {"cloudTwinId", nullptr}});
          ASSERT_TRUE(r) << r.error();
        }
        break;
      case Delete::One:
        for (int k : c.deleted)
          ASSERT_TRUE(call_command("delete_local_transcript", {{"id", id_of(k)}}));
        break;
    }
    std::set<int> kept;
    for (int k = 0; k < c.files; ++k) kept.insert(k);
    for (int k : c.deleted) kept.erase(k);
    std::set<std::string> kept_files;
    for (int k : kept) kept_files.insert(id_of(k) + ".json");

    // At once, before any listing: the index went with them, and no listing kept for the
    // page's slices still holds their rows.
    std::set<int> found = words_under();
    for (int k : c.deleted)
      EXPECT_FALSE(found.contains(k))
          << "the words of " << id_of(k) << " are still in the data folder";
    EXPECT_EQ(names_in(tdir()), kept_files);
    auto slice =
        call_command("list_local_transcripts", {{"listing", listing}, {"from", 10}, {"count", 10}});
    EXPECT_FALSE(slice) << "the listing before the deletes is still kept";
    if (!slice) {
      EXPECT_EQ(slice.error(), "list: listing " + listing.dump() + " is no longer kept");
    }

    // The page lists again after its deletes: a large library has its index back, without them.
    list_as_the_page_does(kept.size());
    found = words_under();
    for (int k : c.deleted)
      EXPECT_FALSE(found.contains(k))
          << "the words of " << id_of(k) << " are still in the data folder";
    for (int k : kept) EXPECT_TRUE(found.contains(k)) << id_of(k) << " is kept";
    if (c.index_after) kept_files.insert(kListingIndexName);
    EXPECT_EQ(names_in(tdir()), kept_files);
    if (c.index_after) {
      auto indexed = read_listing_index(golden::read_path(tdir() / kListingIndexName));
      ASSERT_TRUE(indexed) << indexed.error();
      EXPECT_EQ(indexed->size(), kept.size());
    }
    auto stats = call_command("app_data_stats", Json::object());
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ((*stats)["transcripts_bytes"], Json(bytes_under(tdir())));
    if (kept.empty()) {
      EXPECT_EQ((*stats)["transcripts_bytes"], Json(0));
    }
  }
}

// Delete all takes the files of a transcript's name that the listing cannot read too (they
// hold the user's words, hidden from the Library), with their audio; a file of another
// name, what is not a file, and what is outside the folder stay.
TEST_F(LibraryDeletes, DeleteAllTakesTheTranscriptFilesTheListingCannotRead) {
  put(0);
  put(1);
  struct Unreadable {
    int k;
    const char* what;
    std::function<std::string(std::string)> spoil;
  } unreadable[] = {
      {2, "a lone surrogate escape",
       [](std::string b) { return b.replace(b.find("Standup "), 8, "Standup \\ud800"); }},
      {3, "bytes that are not UTF-8",
       [](std::string b) { return b.replace(b.find("Standup "), 8, "Standup \xff\xfe"); }},
      {4, "cut off", [](std::string b) { return b.substr(0, b.size() / 2 + 40); }},
      {5, "not JSON at all", [](std::string) { return std::string("zq5qz"); }},
  };
  for (const auto& u : unreadable) {
    put(u.k);
    const fs::path f = tdir() / (id_of(u.k) + ".json");
    const std::string spoilt = u.spoil(golden::read_path(f));
    ASSERT_NE(spoilt.find(word_of(u.k)), std::string::npos) << u.what;
    std::ofstream(f, std::ios::binary | std::ios::trunc) << spoilt;
  }
  // Not the program's own, or not a file: they stay.
  std::ofstream(tdir() / "My notes zq6qz.json") << "zq6qz";
  std::ofstream(tdir() / (id_of(7) + ".json.bak")) << "zq7qz";
  std::ofstream(tdir() / (id_of(8) + ".txt")) << "zq8qz";
  fs::create_directory(tdir() / (id_of(9) + ".json"));
  std::ofstream(tdir() / (id_of(9) + ".json") / "inside.json") << "zq9qz";
  std::ofstream(data_dir() / (id_of(10) + ".json")) << "zq10qz";
  // A link of a transcript's name goes; the file it leads to, outside the folder, stays.
  std::ofstream(data_dir() / "elsewhere.json") << "zq11qz";
  fs::create_symlink(data_dir() / "elsewhere.json", tdir() / (id_of(11) + ".json"));

  auto listed = call_command("list_local_transcripts", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u) << "the spoilt files are not listed";

  auto removed = call_command("delete_all_local_transcripts", Json::object());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, Json(7));
  EXPECT_EQ(words_under(), (std::set<int>{6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(names_in(tdir()), (std::set<std::string>{"My notes zq6qz.json", id_of(7) + ".json.bak",
                                                     id_of(8) + ".txt", id_of(9) + ".json"}));
  EXPECT_FALSE(fs::exists(data_dir() / "audio" / (id_of(3) + ".m4a")));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "elsewhere.json"));
  auto again = call_command("list_local_transcripts", Json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 0u);
}

// A delete while the index is being written: the write ends first and the delete then
// removes what it wrote; a write that took its rows before the delete never lands after it.
TEST_F(LibraryDeletes, AnIndexWriteUnderWayNeverBringsADeletedRowBack) {
  set_listing_index_min_rows_for_tests(3);
  set_listing_index_delay_for_tests(std::chrono::milliseconds(0));  // each write begins at once
  for (int k = 0; k < 5; ++k) put(k);
  // The first write holds in its commit; a listing after a change queues another behind it.
  gate.close();
  ASSERT_TRUE(list_local_transcript_files());
  ASSERT_TRUE(tallow::testing::eventually([&] { return gate.holds_a_commit(); }));
  put(5);
  ASSERT_TRUE(list_local_transcript_files());
  std::thread deleting([] { EXPECT_TRUE(delete_local_transcript_file(id_of(1))); });
  EXPECT_TRUE(
      tallow::testing::eventually([] { return !fs::exists(tdir() / (id_of(1) + ".json")); }));
  gate.open();
  deleting.join();
  wait_for_listing_index();
  EXPECT_FALSE(words_under(tdir()).contains(1));

  // The next listing writes the index again, without it.
  auto rows = list_local_transcript_files();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 5u);
  wait_for_listing_index();
  EXPECT_TRUE(fs::exists(tdir() / kListingIndexName));
  EXPECT_FALSE(words_under(tdir()).contains(1));
}
