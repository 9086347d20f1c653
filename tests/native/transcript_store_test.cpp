/*
 * Exercises saving, loading, changing, deleting and listing transcripts against a real folder on
 * disk. Test records go in either through the store or as raw bytes written behind its back, and
 * the results are read back through the store, the listing or the file system itself. The listing
 * keeps rows between calls and counts its parses, so several tests compare one listing with the
 * next rather than looking at one alone. Several tests count on starting with no transcripts
 * folder or an empty one, since they check whole listings, directory counts or that nothing exists
 * yet.
 */
#include "library/transcript_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "golden_files.h"
#include "library/listing.h"
#include "listing_fixture.h"

using namespace tallow;
using tallow::testing::list_local_transcript_files;
namespace fs = std::filesystem;

namespace {

// Each text becomes one segment with the same times and speaker, so records that differ only in
// texts of equal length serialize to the same size. The listing tests use this to change a file
// without changing its size. Passing {} gives a record with no segments.
LocalTranscript record(const std::string& id, int64_t created_at = 100,
                       std::vector<std::string> texts = {"hello"}) {
  LocalTranscript t;
  t.id = id;
  t.title = "Title " + id;
  t.created_at = created_at;
  t.source = "cloud";
  t.duration_seconds = 10;
  for (auto& x : texts) t.segments.push_back({0, 1, "A", x});
  return t;
}

// Works out the path without creating the folder, which lets a test check that the folder is still
// absent.
fs::path tdir() {
  return *app_data_dir() / "transcripts";
}

// Writes around the store, so the listing has to notice the change from the file itself. An
// existing file is truncated and rewritten in place, not replaced by a new one. The temporary
// stream closes at the end of its statement, so the bytes are written out before the function
// returns.
void put(const std::string& name, const std::string& bytes) {
  fs::create_directories(tdir());
  std::ofstream(tdir() / name, std::ios::binary) << bytes;
}

// Names in the order the folder listing gives them.
std::vector<std::string> folder_order() {
  std::vector<std::string> out;
  DIR* d = opendir(tdir().c_str());
  while (auto* e = readdir(d)) out.push_back(e->d_name);
  closedir(d);
  return out;
}

}  // namespace

TEST(TranscriptStore, IdCheckComesBeforeTheDisk) {
  // The explicit length 3 keeps the NUL inside the last id; without it the string would end at
  // "a", which is a valid id.
  for (const std::string& bad :
       std::vector<std::string>{"a.b", "../x", "x y", "\xC3\xA9", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(transcript_path(bad).error(), "invalid id");
    EXPECT_EQ(load_local_transcript(bad).error(), "invalid id");
    EXPECT_EQ(delete_local_transcript_file(bad).error(), "invalid id");
    EXPECT_EQ(save_local_transcript(record(bad)).error(), "invalid id");
  }
  EXPECT_FALSE(fs::exists(*app_data_dir()));  // nothing was created
  auto ok = transcript_path("job_123-AB");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, tdir() / "job_123-AB.json");
  // Nothing has been saved yet: asking for the path of a valid id is enough to create the folder.
  EXPECT_TRUE(fs::is_directory(tdir()));
}

TEST(TranscriptStore, SaveLoadDeleteRoundTrip) {
  LocalTranscript t = record("job_1");
  t.summary = SortedJson{{"k", 1}};
  ASSERT_TRUE(save_local_transcript(t));
  auto back = load_local_transcript("job_1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
  // Compares raw bytes as well as the loaded record, so the file must hold exactly what the
  // serializer gives, with nothing added around it.
  EXPECT_EQ(golden::read_path(tdir() / "job_1.json"), write_local_transcript(t));

  auto missing = load_local_transcript("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read: No such file or directory (os error 2)");
  put("bad.json", "{");
  EXPECT_EQ(load_local_transcript("bad").error(),
            "parse: EOF while parsing an object at line 1 column 1");

  ASSERT_TRUE(delete_local_transcript_file("job_1"));
  EXPECT_FALSE(fs::exists(tdir() / "job_1.json"));
  EXPECT_TRUE(delete_local_transcript_file("job_1"));  // nothing to delete is fine
  // A directory in the file's place makes the delete fail for a reason other than absence, which
  // is the one case reported as success. The rfind at position 0 tests the prefix, leaving the
  // system's own wording open.
  fs::create_directories(tdir() / "dir.json");
  EXPECT_EQ(delete_local_transcript_file("dir").error().rfind("delete: ", 0), 0u);

  // The empty id names ".json", which the listing never shows.
  ASSERT_TRUE(save_local_transcript(record("")));
  EXPECT_TRUE(fs::exists(tdir() / ".json"));
  EXPECT_TRUE(list_local_transcript_files()->empty());
}

TEST(TranscriptStore, InterruptedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(save_local_transcript(record("x", 1, {"first"})));
  std::string before = golden::read_path(tdir() / "x.json");
  // The hook stays in place until it is cleared, so it is reset right after the save and before
  // any ASSERT that could leave the test early and pass the fault on to later ones.
  set_atomic_write_fault_for_tests(
      [](const fs::path&) -> Status { return err("No space left on device (os error 28)"); });
  auto s = save_local_transcript(record("x", 1, {"second"}));
  set_atomic_write_fault_for_tests(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "write " + (tdir() / "x.json").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(golden::read_path(tdir() / "x.json"), before);
  // One entry means x.json alone: the failed save left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tdir()), fs::directory_iterator()), 1);
}

TEST(TranscriptStore, ListingFixture) {
  // Listing with no folder creates it.
  auto empty = list_local_transcript_files();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(tdir()));

  put("x.json", write_local_transcript(record("x", 300)));
  put("y.JSON", write_local_transcript(record("y", 300)));
  put("x.json.bak", write_local_transcript(record("xb", 300)));
  put("notes.txt", "hello");
  put("broken.json", "{\"id\": ");
  put(".hidden.json.tmp-abc123", write_local_transcript(record("tmp", 300)));
  put("a.json", write_local_transcript(record("b", 50)));  // stored id differs from the name
  fs::create_directories(tdir() / "folder.json");
  fs::create_symlink(tdir() / "nowhere", tdir() / "dangling.json");  // unreadable
  auto rows = list_local_transcript_files();
  ASSERT_TRUE(rows) << rows.error();
  // Two of the nine entries qualify, x.json and a.json. The upper-case suffix, the other suffixes,
  // the temporary name, the broken JSON, the directory and the dangling link give no row and do
  // not fail the listing. x comes first because 300 is newer than 50.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "x");
  EXPECT_EQ((*rows)[0].size_bytes, fs::file_size(tdir() / "x.json"));
  EXPECT_EQ((*rows)[0].preview, "hello");
  // The row carries the id stored in the record, "b", not the file name's "a".
  EXPECT_EQ((*rows)[1].id, "b");
}

TEST(TranscriptStore, ListingIsNewestFirstAndStable) {
  // Enough files that several threads share the listing; rows must still keep the
  // folder's order among equal times.
  for (int i = 0; i < 150; ++i) {
    std::string id = "t" + std::to_string(i);
    put(id + ".json", write_local_transcript(record(id, i == 77 ? 200 : 100)));
  }
  std::vector<std::string> expected = {"t77"};
  // The length test drops "." and "..", which readdir also returns. The last five characters are
  // ".json", so "t12.json" becomes "t12". t77 is left out here because its later time has already
  // put it first.
  for (const auto& name : folder_order())
    if (name.size() > 5 && name != "t77.json") expected.push_back(name.substr(0, name.size() - 5));
  auto rows = list_local_transcript_files();
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, expected);
}

TEST(TranscriptStore, PreviewInTheListingIsCutOnACharacterBoundary) {
  // The text is 219 bytes of "a" and then a two-byte character at bytes 220 and 221. A cut after
  // 220 bytes would keep half of that character, so the preview has to stop at 219.
  put("long.json",
      write_local_transcript(record("long", 1, {std::string(219, 'a') + "\xC3\xA9", "more"})));
  auto rows = list_local_transcript_files();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].preview, std::string(219, 'a'));
}

// Every thread does read, change and write on the same file. If two of these overlapped, the later
// write would drop the other's segment, and the final count would fall below 6 * 15 = 90.
TEST(TranscriptStore, ConcurrentModificationsLoseNoUpdate) {
  ASSERT_TRUE(save_local_transcript(record("shared", 1, {})));
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = modify_local_transcript("shared", [&](LocalTranscript& rec) {
          rec.segments.push_back({0, 0, "T" + std::to_string(t), std::to_string(i)});
        });
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_local_transcript("shared")->segments.size(), size_t(kThreads * kEach));
}

namespace {

using tallow::testing::listed_previews;

// Sets a file's modification time (and so its change time) to `seconds`.
void set_mtime(const fs::path& file, time_t seconds) {
  // The first entry is the access time, the second the modification time. The change time can't be
  // chosen: the system sets it to the current time, whatever `seconds` says.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

TEST(TranscriptStore, ListingReadsOnlyFilesThatChanged) {
  for (const char* id : {"a", "b", "c", "d"})
    put(std::string(id) + ".json", write_local_transcript(record(id, 1, {"one"})));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"a=one", "b=one", "c=one", "d=one"}));
  // The counter runs on across listings, so the test compares differences, not absolute values.
  uint64_t before = listing_stats().parses;
  auto again = list_local_transcript_files();
  ASSERT_TRUE(again);
  EXPECT_EQ(listing_stats().parses, before);  // nothing changed: nothing parsed
  EXPECT_EQ(again->size(), 4u);

  // a: rewritten in place, same size, with an older time set by a copy tool.
  put("a.json", write_local_transcript(record("a", 1, {"two"})));
  // An older time with an equal size means that a check for "newer than last time" would miss this
  // rewrite.
  set_mtime(tdir() / "a.json", 1000);
  // b: a new file renamed over it, same size and the same modification time.
  struct stat old_b {};
  // Taken before the rename so that the replacement can carry the old file's modification time to
  // the nanosecond. Size and modification time then both match, and the listing has to tell the
  // files apart by something else.
  ASSERT_EQ(stat((tdir() / "b.json").c_str(), &old_b), 0);
  put("b.tmp", write_local_transcript(record("b", 1, {"six"})));
  struct timespec times[2] = {old_b.st_mtim, old_b.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (tdir() / "b.tmp").c_str(), times, 0), 0);
  fs::rename(tdir() / "b.tmp", tdir() / "b.json");
  // c: grown. d: removed. e: new.
  put("c.json", write_local_transcript(record("c", 1, {"one", "more"})));
  fs::remove(tdir() / "d.json");
  put("e.json", write_local_transcript(record("e", 1, {"new"})));

  before = listing_stats().parses;
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"a=two", "b=six", "c=one more", "e=new"}));
  // The four parses are a, b, c and e. The removed d costs none.
  EXPECT_EQ(listing_stats().parses - before, 4u);
}

TEST(TranscriptStore, StoreWritesShowInTheNextListingAtOnce) {
  // Saves of the same size within one clock tick: the store's own writes are never hidden
  // by a kept row.
  ASSERT_TRUE(save_local_transcript(record("s", 1, {"aaaa"})));
  ASSERT_TRUE(save_local_transcript(record("t", 1, {"keep"})));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"s=aaaa", "t=keep"}));
  ASSERT_TRUE(save_local_transcript(record("s", 1, {"bbbb"})));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"s=bbbb", "t=keep"}));
  ASSERT_TRUE(set_transcript_notes("s", "noted"));
  // Notes and segment edits are separate ways of writing the file, and the row must follow them
  // just as it follows a plain save.
  ASSERT_TRUE(update_transcript("s", std::nullopt, {{0, 1, "A", "cccc"}}));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"s=cccc", "t=keep"}));
  ASSERT_TRUE(delete_local_transcript_file("s"));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"t=keep"}));
  EXPECT_EQ(delete_all_local_transcript_files()->removed, std::vector<std::string>{"t"});
  EXPECT_TRUE(listed_previews().empty());
  // Reuses an id that was just deleted, with a text as long as the earlier "keep", so a row left
  // over from before the deletion would show up here.
  ASSERT_TRUE(save_local_transcript(record("t", 1, {"back"})));
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"t=back"}));
}

TEST(TranscriptStore, ListingWhileSavingEndsWithTheLastSave) {
  ASSERT_TRUE(save_local_transcript(record("busy", 1, {"v0"})));
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) (void)list_local_transcript_files();
  });
  // The last pass writes "v0", since 60 % 10 is 0. Single digits keep the file size constant, so
  // size gives the listing no hint that the content moved on.
  for (int i = 1; i <= 60; ++i)
    ASSERT_TRUE(save_local_transcript(record("busy", 1, {"v" + std::to_string(i % 10)})));
  done = true;
  lister.join();
  // Listed after the other thread has ended: a row it read during an earlier save must not outlive
  // the last one.
  EXPECT_EQ(listed_previews(), (std::vector<std::string>{"busy=v0"}));
}

TEST(TranscriptStore, ListingReadsOnlyRegularFiles) {
  put("good.json", write_local_transcript(record("good", 2)));
  put("inside.txt", write_local_transcript(record("inside", 1)));
  ASSERT_EQ(mkfifo((tdir() / "pipe.json").c_str(), 0600), 0);       // opening it would block
  fs::create_symlink("/dev/zero", tdir() / "zero.json");            // reading it never ends
  fs::create_symlink(tdir() / "inside.txt", tdir() / "link.json");  // a file: listed
  {
    // Over the ceiling without taking the space: the file is sparse.
    std::ofstream(tdir() / "huge.json") << write_local_transcript(record("huge", 3));
    // One byte past the ceiling, the smallest size that must be refused.
    fs::resize_file(tdir() / "huge.json", kMaxListedTranscriptBytes + 1);
  }
  ::testing::internal::CaptureStderr();
  // Two listings are captured together so that the log can show whether a skipped file is reported
  // again the second time.
  auto rows = list_local_transcript_files();
  auto second = list_local_transcript_files();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "inside"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
  for (const std::string& line : std::vector<std::string>{
           "[library] skipped transcripts/pipe.json: not a regular file\n",
           "[library] skipped transcripts/zero.json: not a regular file\n",
           "[library] skipped transcripts/huge.json: " +
               std::to_string(kMaxListedTranscriptBytes + 1) + " bytes, over the limit of 64 MiB\n",
       }) {
    SCOPED_TRACE(line);
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);  // said once, not at every listing
  }
  EXPECT_EQ(log.find("link.json"), std::string::npos);
}

TEST(TranscriptStore, ASavedLinkStaysALinkToTheSavedFile) {
  fs::path elsewhere = fs::path(std::getenv("TMPDIR")) / "dotfiles";
  fs::create_directories(elsewhere);
  fs::create_directories(tdir());
  ASSERT_TRUE(save_local_transcript(record("seed")));  // the folder exists and is swept
  std::ofstream(elsewhere / "x.json") << "{}";
  fs::create_symlink(elsewhere / "x.json", tdir() / "x.json");

  ASSERT_TRUE(save_local_transcript(record("x", 1, {"through the link"})));
  // Renaming a temporary file over the link's own path would turn the link into a plain file and
  // leave the target stale, so the save has to replace the target instead.
  EXPECT_TRUE(fs::is_symlink(tdir() / "x.json"));
  EXPECT_EQ(golden::read_path(elsewhere / "x.json"),
            write_local_transcript(record("x", 1, {"through the link"})));
  auto loaded = load_local_transcript("x");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->segments.at(0).text, "through the link");
  // The save leaves no temporary file in the target's folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST(TranscriptStore, TemporaryFilesACrashLeftAreSweptAtTheFirstUse) {
  fs::create_directories(tdir());
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Entry {
    const char* name;
    bool stale;  // written before this process started
    bool swept;
  };
  const Entry entries[] = {
      {".x.json.tmp-Ab12Cd", true, true},      {".a-long-id.json.tmp-000000", true, true},
      {".x.json.tmp-Zz9yx8", false, false},  // a save in progress now
      {".x.json.tmp-abc", true, false},      // not a name of ours
      {".x.json.tmp-ab!cde", true, false},     {"x.json.tmp-abcdef", true, false},
      {".x.json.tmp-abcdef.bak", true, false}, {"keep.json", true, false},
  };
  for (const auto& e : entries) {
    put(e.name, "partial");
    // Set after the write, which would otherwise reset the time to now.
    if (e.stale) fs::last_write_time(tdir() / e.name, old);
  }
  // Both names here fit the temporary pattern, but neither is a regular file, and both must stay.
  fs::create_directory(tdir() / ".d.json.tmp-aaaaaa");
  fs::create_symlink(tdir() / "keep.json", tdir() / ".l.json.tmp-bbbbbb");

  (void)load_local_transcript("anything");
  for (const auto& e : entries) EXPECT_EQ(fs::exists(tdir() / e.name), !e.swept) << e.name;
  EXPECT_TRUE(fs::is_directory(tdir() / ".d.json.tmp-aaaaaa"));
  // Asks about the link itself; fs::exists would follow it and answer for keep.json.
  EXPECT_TRUE(fs::is_symlink(tdir() / ".l.json.tmp-bbbbbb"));

  // Once per folder: what appears later belongs to a save of this run.
  put(".y.json.tmp-Qwerty", "partial");
  // Old enough to be swept by age, so its survival shows that the second load did no sweep.
  fs::last_write_time(tdir() / ".y.json.tmp-Qwerty", old);
  (void)load_local_transcript("anything");
  EXPECT_TRUE(fs::exists(tdir() / ".y.json.tmp-Qwerty"));

  EXPECT_TRUE(is_atomic_temp_name(".settings.json.tmp-a1B2c3", "settings.json"));
  EXPECT_FALSE(is_atomic_temp_name(".other.json.tmp-a1B2c3", "settings.json"));
  const std::string long_name(100, 'n');
  // The name inside a temporary file's name is cut to 64 characters, so a 100-character name must
  // still be recognized from its first 64.
  EXPECT_TRUE(is_atomic_temp_name("." + long_name.substr(0, 64) + ".tmp-a1B2c3", long_name));
}
