/*
 * Exercises the transcript library's commands end to end and checks both the answers they give and
 * the JSON files they leave in the store. The fixture saves one transcript, "job", before each
 * test, and the tests then change, list or delete files around it. Most calls go through
 * `call_command` and look at a plain Json result, while the listing tests dispatch through the
 * command table and wait for the posted `Reply`, so they can examine the encoded text itself.
 * Store functions such as `save_local_transcript` are also called directly, to set up files or to
 * read back what a command wrote.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "config/app_paths.h"
#include "core/command_table.h"
#include "golden_files.h"
#include "library/listing.h"
#include "library/transcript_store.h"
#include "listing_fixture.h"
#include "shell/bridge.h"
#include "shell/command_registry.h"
#include "support/fakes.h"

using namespace tallow;
using tallow::testing::call_command;
using tallow::testing::list_local_transcript_files;
namespace fs = std::filesystem;

namespace {

// `svc` is a member, so it is constructed before `SetUp` runs and is in place when the commands
// are registered and "job" is saved. If that save fails, gtest does not run the test body.
class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_library_commands(tallow::testing::fresh_command_table());
    LocalTranscript t;
    t.id = "job";
    t.title = "Stored title";
    t.created_at = 1000;
    t.source = "cloud";
    t.duration_seconds = 42.5;
    t.segments = {{0, 1, "A", "one"}};
    ASSERT_TRUE(save_local_transcript(t));
    // Tests that need more files copy this and change only the id.
    stored = t;
  }
  // Builds the path by hand, so a test can look at a file without going through the commands it is
  // checking.
  fs::path file(const std::string& id) { return *app_data_dir() / "transcripts" / (id + ".json"); }
  // Reads the raw file, which also shows fields the `get_local_transcript` answer leaves out, such
  // as a null summary.
  Json on_disk(const std::string& id) { return Json::parse(golden::read_path(file(id))); }

  tallow::testing::ServicesScope svc;
  LocalTranscript stored;
};

}  // namespace

TEST_F(LibraryCommands, ListAndGet) {
  auto list = call_command("list_local_transcripts", Json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "job");
  EXPECT_EQ((*list)[0]["preview"], "one");

  auto got = call_command("get_local_transcript", {{"id", "job"}});
  ASSERT_TRUE(got) << got.error();
  // Comparing the dump pins number types as well as values: the segment saved with 0 and 1 comes
  // back as 0.0 and 1.0.
  EXPECT_EQ(
      got->dump(),
      R"({"filename":"Stored title","job_id":"job","result":{"transcript":{"segments":[{"end":1.0,"speaker":"A","start":0.0,"text":"one"}]}},"source_path":null})");
  // A malformed id and a well-formed id with no file give different errors. For the second only
  // the start is compared (`rfind(prefix, 0) == 0`), as the text after "read: " is left open.
  EXPECT_EQ(call_command("get_local_transcript", {{"id", "a.b"}}).error(), "invalid id");
  EXPECT_EQ(call_command("get_local_transcript", {{"id", "none"}}).error().rfind("read: ", 0), 0u);
}

// The listing's answer as the bridge gets it: from the command's task, through the page
// queue (drained where the answer is posted, no window thread being installed here).
Reply listing_reply() {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
  };
  // The callback shares ownership of the slot, so an answer that arrives after the wait has timed
  // out still writes to live memory.
  auto slot = std::make_shared<Slot>();
  EXPECT_TRUE(command_table().dispatch("list_local_transcripts", Json::object(), [slot](Reply r) {
    std::lock_guard<std::mutex> lk(slot->m);
    slot->reply = std::move(r);
    slot->cv.notify_all();
  }));
  std::unique_lock<std::mutex> lk(slot->m);
  // The predicate covers an answer posted before the wait starts, as well as spurious wakeups. The
  // time limit turns a lost answer into an error reply instead of a hung test.
  if (!slot->cv.wait_for(lk, std::chrono::seconds(30), [&] { return slot->reply.has_value(); }))
    return Reply(err("no answer"));
  // The return value is built before `lk` is released, so the reply is moved out under the lock.
  return std::move(*slot->reply);
}

// Folds a failed or unencoded reply into the returned string, so a caller's text comparison fails
// and shows the reason.
std::string listing_text() {
  Reply r = listing_reply();
  if (!r.ok()) return "error: " + r.error();
  if (!r.encoded()) return "not encoded";
  return std::string(r.encoded()->view());
}

TEST_F(LibraryCommands, ListingAnswerIsTheRowsTextThePageReads) {
  LocalTranscript odd;
  odd.id = "odd";
  // Mixes what a JSON writer can get wrong: a quote, a backslash, a tab, a control byte, two-byte
  // and three-byte UTF-8 (U+2028) and a closing script tag. The space after `\x07` matters,
  // because a hex escape takes every hex digit that follows and "\x07caf" would be read as one
  // number.
  odd.title = "Quote \" \\ tab\t bell\x07 caf\xC3\xA9 \xE2\x80\xA8 </script>";
  odd.created_at = 2000;  // newer than "job": listed first
  odd.source_path = "/media/a b.m4a";
  odd.source = "local";
  odd.model_id = "small";
  odd.duration_seconds = 0.1;
  // The preview trims and joins the segment texts: "  first\n" and "second" become "first second".
  odd.segments = {{0, 1, "A", "  first\n"}, {1, 2, "B", "second"}};
  ASSERT_TRUE(save_local_transcript(odd));
  // The sizes are taken from disk after both saves, since `size_bytes` has to match the file as
  // written.
  const std::string job_size = std::to_string(fs::file_size(file("job")));
  const std::string odd_size = std::to_string(fs::file_size(file("odd")));
  const std::string odd_row =
      R"({"id":"odd","title":"Quote \" \\ tab\t bell\u0007 caf\u00e9 \u2028 </script>",)"
      R"("created_at":2000,"source_path":"/media/a b.m4a","source":"local","model_id":"small",)"
      R"("duration_seconds":0.1,"size_bytes":)" +
      odd_size + R"(,"preview":"first second"})";
  const std::string job_row =
      R"({"id":"job","title":"Stored title","created_at":1000,"source_path":null,"source":"cloud",)"
      R"("model_id":null,"duration_seconds":42.5,"size_bytes":)" +
      job_size + R"(,"preview":"one"})";
  // Byte for byte what the array of `summary_to_json` rows gives, and so what the page reads.
  std::string text = listing_text();
  auto rows = list_local_transcript_files();
  ASSERT_TRUE(rows) << rows.error();
  Json expected = Json::array();
  for (const auto& row : *rows) expected.push_back(summary_to_json(row));
  // This comparison is on bytes, so key order and escape style count. The next one parses both
  // sides, so there only the values and the order of the rows count.
  EXPECT_EQ(text, to_compact(expected));
  EXPECT_EQ(Json::parse(text), Json::parse("[" + odd_row + "," + job_row + "]"));
  // The bell may appear only in its escaped form, never as a raw byte.
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  // The bridge writes its envelope around the text.
  Reply r = listing_reply();
  ASSERT_TRUE(r.encoded());
  // Moving the encoded text out uses up `r`, which is why later checks ask for new replies.
  EXPECT_EQ(encode_bridge_ok(std::move(*r.encoded())), encode_bridge_ok(expected));

  // Nothing changed: the text written for the last answer is answered again, as it is.
  Reply kept1 = listing_reply();
  Reply kept2 = listing_reply();
  ASSERT_TRUE(kept1.encoded() && kept2.encoded());
  // `kept` must be set as well as equal, because two unset values would also compare equal.
  EXPECT_TRUE(kept1.encoded()->kept && kept1.encoded()->kept == kept2.encoded()->kept);
  EXPECT_EQ(kept2.encoded()->view(), to_compact(expected));

  // A row is encoded again when its file changes, and goes with its file.
  ASSERT_TRUE(call_command("update_local_transcript",
                           {{"id", "job"}, {"title", "Renamed"}, {"segments", Json::array()}}));
  text = listing_text();
  EXPECT_NE(text.find(R"("title":"Renamed")"), std::string::npos) << text;
  EXPECT_EQ(text.find("Stored title"), std::string::npos) << text;
  ASSERT_TRUE(call_command("delete_local_transcript", {{"id", "odd"}}));
  text = listing_text();
  EXPECT_EQ(text.find(R"("id":"odd")"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text).size(), 1u);
  ASSERT_TRUE(call_command("delete_local_transcript", {{"id", "job"}}));
  // An empty store answers an empty array, not null.
  EXPECT_EQ(listing_text(), "[]");
}

TEST_F(LibraryCommands, Notes) {
  // Notes with any visible text are stored untouched, outer spaces included; notes of nothing but
  // whitespace are stored as null.
  ASSERT_TRUE(call_command("local_set_notes", {{"id", "job"}, {"text", " my words "}}));
  EXPECT_EQ(on_disk("job")["notes"], " my words ");
  ASSERT_TRUE(call_command("local_set_notes", {{"id", "job"}, {"text", "   "}}));
  EXPECT_TRUE(on_disk("job")["notes"].is_null());
  // These bytes are U+2003, an em space, so the blank test must know Unicode whitespace and not
  // only ASCII.
  ASSERT_TRUE(call_command("local_set_notes", {{"id", "job"}, {"text", "\xE2\x80\x83\n"}}));
  EXPECT_TRUE(on_disk("job")["notes"].is_null());

  auto missing = call_command("local_set_notes", {{"id", "ghost"}, {"text", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("read: ", 0), 0u);
  // A failed write must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file("ghost")));
}

TEST_F(LibraryCommands, SummaryAndChat) {
  ASSERT_TRUE(
      call_command("local_set_summary", {{"id", "job"}, {"summary", {{"b", 1}, {"a", 2}}}}));
  // Object keys come back sorted, so the order b, a given above is not kept.
  EXPECT_EQ(on_disk("job")["summary"].dump(), R"({"a":2,"b":1})");
  ASSERT_TRUE(call_command("local_set_summary", {{"id", "job"}, {"summary", nullptr}}));
  EXPECT_TRUE(on_disk("job")["summary"].is_null());
  auto got = call_command("get_local_transcript", {{"id", "job"}});
  // With the summary null, the answer has no such key at all.
  EXPECT_FALSE(got->contains("summary"));

  ASSERT_TRUE(call_command("local_set_chat",
                           {{"id", "job"}, {"chat", Json::array({Json{{"role", "user"}}, 3})}}));
  // Only the outer array is required of a chat; its elements are stored as given, even a bare 3.
  EXPECT_EQ(on_disk("job")["chat"].dump(), R"([{"role":"user"},3])");
  std::string before = golden::read_path(file("job"));
  auto bad = call_command("local_set_chat", {{"id", "job"}, {"chat", Json::object()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `chat` for command `local_set_chat`", 0), 0u);
  // A refused value leaves the file byte for byte as it was.
  EXPECT_EQ(golden::read_path(file("job")), before);
}

TEST_F(LibraryCommands, UpdateTitleAndSegments) {
  // Segments are read leniently, field by field: the string "1.5" is not converted and gives 0.0,
  // a missing speaker becomes "Speaker" while an empty one stays empty, a numeric text becomes "",
  // and the bare 5 yields a segment made only of defaults.
  Json segs = Json::parse(R"([
    {"start": "1.5", "end": 2, "speaker": "B", "text": "x", "id": "seg-1"},
    {"start": 1, "end": 2.5, "text": "no speaker"},
    {"start": 3, "end": 4, "speaker": "", "text": 7},
    5])");
  ASSERT_TRUE(call_command("update_local_transcript", {{"id", "job"}, {"segments", segs}}));
  auto t = load_local_transcript("job");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "Stored title");  // absent title keeps the stored one
  // The duration is not recomputed from the new segments, which end at 4.0.
  EXPECT_EQ(t->duration_seconds, 42.5);
  EXPECT_EQ(t->created_at, 1000);
  std::vector<LocalSegment> expected = {{0.0, 2.0, "B", "x"},
                                        {1.0, 2.5, "Speaker", "no speaker"},
                                        {3.0, 4.0, "", ""},
                                        {0.0, 0.0, "Speaker", ""}};
  EXPECT_EQ(t->segments, expected);

  // A null title counts as absent and keeps the stored one, an empty string really replaces it,
  // and a number is refused.
  ASSERT_TRUE(call_command("update_local_transcript",
                           {{"id", "job"}, {"title", nullptr}, {"segments", Json::array()}}));
  EXPECT_EQ(load_local_transcript("job")->title, "Stored title");
  EXPECT_TRUE(load_local_transcript("job")->segments.empty());
  ASSERT_TRUE(call_command("update_local_transcript",
                           {{"id", "job"}, {"title", ""}, {"segments", Json::array()}}));
  EXPECT_EQ(load_local_transcript("job")->title, "");
  EXPECT_FALSE(call_command("update_local_transcript",
                            {{"id", "job"}, {"title", 3}, {"segments", Json::array()}}));
}

TEST_F(LibraryCommands, DeleteOne) {
  // Deleting an id that has no file succeeds with the same null answer as a real removal.
  EXPECT_EQ(*call_command("delete_local_transcript", {{"id", "ghost"}}), Json(nullptr));
  EXPECT_EQ(*call_command("delete_local_transcript", {{"id", "job"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(file("job")));
}

TEST_F(LibraryCommands, DeleteAllRemovesTheListedFilesAndCountsRealRemovals) {
  // b.json and a.json both store the id "b": each listed file goes, not b.json twice.
  LocalTranscript b = stored;
  b.id = "b";
  ASSERT_TRUE(save_local_transcript(b));
  fs::copy_file(file("b"), file("a"));
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the command runs.
  std::ofstream(file("broken")) << "not json";
  auto n = call_command("delete_all_local_transcripts", Json::object());
  ASSERT_TRUE(n) << n.error();
  // Four files: job, b, a and broken.
  EXPECT_EQ(*n, 4);
  EXPECT_FALSE(fs::exists(file("a")));
  EXPECT_FALSE(fs::exists(file("b")));
  EXPECT_FALSE(fs::exists(file("job")));
  EXPECT_FALSE(fs::exists(file("broken")));  // never listed, still a transcript's file
  EXPECT_EQ(*call_command("delete_all_local_transcripts", Json::object()), 0);
}

TEST_F(LibraryCommands, DeleteAllNamesAFileThatStaysAndRemovesTheRest) {
  LocalTranscript other = stored;
  for (const char* id : {"k1", "k2"}) {
    other.id = id;
    ASSERT_TRUE(save_local_transcript(other));
  }
  // An immutable file cannot be removed, even by root.
  int fd = ::open(file("k1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma expression adds the immutable bit to the flags just read and then writes them back,
  // so the file's other flags survive. Either call can fail, for lack of privilege or of file
  // system support, and the test is then skipped.
  bool pinned = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!pinned) {
    ::close(fd);
    GTEST_SKIP() << "the file system cannot pin a file here";
  }
  auto n = call_command("delete_all_local_transcripts", Json::object());
  // The bit is cleared before any assertion can leave the test, otherwise k1.json would stay
  // behind and could not be removed.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().rfind("delete transcripts/k1.json: ", 0), 0u) << n.error();
  EXPECT_TRUE(fs::exists(file("k1")));
  EXPECT_FALSE(fs::exists(file("k2")));
}

TEST_F(LibraryCommands, AValueTheReaderCouldNotLoadBackIsNeverSaved) {
  // Gives `depth` arrays inside each other, so a depth of 3 is `[[[]]]`.
  auto arrays = [](size_t depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  struct Case {
    const char* command;
    const char* key;
    Json value;
    const char* error;  // empty: saved and read back
  };
  // Each command is tried at the limit and one level past it. For a chat the outer array counts as
  // a level: 126 inside it makes 127 and is saved, 127 inside it makes 128 and is refused.
  const Case cases[] = {
      {"local_set_summary", "summary", arrays(127), ""},
      {"local_set_summary", "summary", arrays(128),
       "invalid args `summary` for command `local_set_summary`: nested deeper than 127 levels"},
      {"local_set_chat", "chat", Json::array({arrays(126)}), ""},
      {"local_set_chat", "chat", Json::array({1, arrays(127)}),
       "invalid args `chat` for command `local_set_chat`: nested deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.error);
    // Taken anew for each case, because the cases share one file and an accepted one changes it.
    std::string before = golden::read_path(file("job"));
    auto r = call_command(c.command, {{"id", "job"}, {c.key, c.value}});
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(golden::read_path(file("job")), before);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    auto loaded = load_local_transcript("job");
    ASSERT_TRUE(loaded) << loaded.error();
    auto listed = call_command("list_local_transcripts", Json::object());
    ASSERT_TRUE(listed);
    // A file that cannot be parsed drops out of the listing, so a count of one shows "job" is
    // still readable.
    EXPECT_EQ(listed->size(), 1u);
  }
}

// Listings at once, beside renames and deletes of the store: every answer is one whole
// listing (each row once, newest first, each title one its own file was saved with, every
// file that stayed), and once the writes end the answer is the folder as it is, kept as
// long as nothing changes.
TEST_F(LibraryCommands, ListingsAtOnceBesideRenamesAndDeletesAnswerWholeListings) {
  // Leaves only the files named in `created`, so any other row is a fault.
  ASSERT_TRUE(delete_local_transcript_file("job"));
  // r0..r7 renamed, d0..d7 deleted and saved again, s0..s23 left as they are.
  auto saved = [](const std::string& id, int64_t created_at, int version) {
    LocalTranscript t;
    t.id = id;
    t.title = id + " v" + std::to_string(version);
    t.created_at = created_at;
    t.source = "local";
    t.segments = {{0, 1, "A", "words of " + id}};
    return save_local_transcript(t);
  };
  // Filled before the threads start and only read afterwards, so it needs no lock. The creation
  // times are all different, which makes the expected order unambiguous.
  std::map<std::string, int64_t> created;
  for (int k = 0; k < 8; ++k) {
    created["r" + std::to_string(k)] = 100 + k;
    created["d" + std::to_string(k)] = 200 + k;
  }
  for (int k = 0; k < 24; ++k) created["s" + std::to_string(k)] = 300 + k;
  for (const auto& [id, at] : created) ASSERT_TRUE(saved(id, at, 0));

  constexpr int kListers = 4, kEach = 12, kWrites = 40;
  std::atomic<bool> writing{true};
  // The 40 writes go round the eight numbers five times. Between the delete and the save a d file
  // does not exist, so a listing may rightly lack it.
  std::thread writer([&] {
    for (int n = 1; n <= kWrites; ++n) {
      std::string k = std::to_string(n % 8);
      EXPECT_TRUE(saved("r" + k, created.at("r" + k), n));
      EXPECT_TRUE(delete_local_transcript_file("d" + k));
      EXPECT_TRUE(saved("d" + k, created.at("d" + k), n));
    }
    writing = false;
  });
  std::vector<std::string> faults;
  std::mutex faults_m;
  auto fault = [&](std::string what) {
    std::lock_guard<std::mutex> lk(faults_m);
    faults.push_back(std::move(what));
  };
  std::vector<std::thread> listers;
  for (int l = 0; l < kListers; ++l) {
    listers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Reply r = listing_reply();
        if (!r.ok() || !r.encoded()) {
          fault(r.ok() ? "not encoded" : r.error());
          continue;
        }
        std::string_view text = r.encoded()->view();
        // Parsing with exceptions off gives a discarded value on bad text, which fails the array
        // test below; an exception escaping a thread would end the whole process.
        Json rows = Json::parse(text.begin(), text.end(), nullptr, false);
        if (!rows.is_array()) {
          fault("not a list: " + std::string(text.substr(0, 80)));
          continue;
        }
        std::set<std::string> ids;
        // Starts at the maximum so the first row passes whatever its time.
        int64_t last = std::numeric_limits<int64_t>::max();
        for (const auto& row : rows) {
          std::string id = row.value("id", "");
          int64_t at = row.value("created_at", int64_t{-1});
          std::string title = row.value("title", "");
          if (!created.count(id) || created.at(id) != at) fault("a row of no file: " + row.dump());
          if (!ids.insert(id).second) fault("listed twice: " + id);
          if (at > last) fault("not newest first at " + id);
          last = at;
          // The " v" after the id keeps s1 from accepting the title "s10 v0".
          if (title.rfind(id + " v", 0) != 0) fault("another file's title: " + row.dump());
        }
        // Only the s files are sure to exist throughout, so only they are required in every
        // answer.
        for (int k = 0; k < 24; ++k)
          if (!ids.count("s" + std::to_string(k))) fault("a file that stayed is missing");
      }
    });
  }
  // The threads hold references to locals of this test, so all are joined before any fatal
  // assertion could return.
  for (auto& t : listers) t.join();
  writer.join();
  EXPECT_FALSE(writing);
  EXPECT_EQ(faults, std::vector<std::string>{});

  // The writes are over: the folder as it is, answered again as it is kept.
  Reply settled = listing_reply();
  ASSERT_TRUE(settled.encoded());
  Json rows = Json::parse(settled.encoded()->view());
  ASSERT_EQ(rows.size(), created.size());
  for (const auto& row : rows) {
    std::string id = row["id"];
    // Finds the highest n up to 40 whose remainder by 8 is the file's number: r0 ends at v40, r1
    // at v33, r7 at v39. The s files skip the loop and stay at v0.
    int last_version = 0;  // the last write of the file
    for (int n = 1; n <= kWrites && id[0] != 's'; ++n)
      if (std::to_string(n % 8) == id.substr(1)) last_version = n;
    EXPECT_EQ(row["title"], id + " v" + std::to_string(last_version));
  }
  Reply again = listing_reply();
  ASSERT_TRUE(again.encoded());
  EXPECT_EQ(again.encoded()->view(), settled.encoded()->view());
}
