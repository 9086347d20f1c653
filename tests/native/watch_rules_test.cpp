// The watched folder's pure rules: when a file has settled, the name and type it is
// announced with, and the payload a delivered job hands the integrations.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "core/json.h"
#include "watch/pipeline.h"
#include "watch/watcher.h"

using namespace tallow;
using namespace tallow::watch;

namespace {

// Feeds sizes of one file (nullopt: a failed reading; none left: failed readings) to a
// settle check until it ends; `taken`: how many readings it asked for.
Result<FileIdentity> settle_readings(std::vector<std::optional<uint64_t>> readings,
                                     int* taken = nullptr, bool longer_quiet = false) {
  std::deque<std::optional<uint64_t>> left(readings.begin(), readings.end());
  SettleCheck check(longer_quiet);
  for (int n = 1; n <= 10000; ++n) {
    std::optional<FileIdentity> reading;
    if (!left.empty()) {
      if (left.front()) {
        reading.emplace();
        reading->size = *left.front();
      }
      left.pop_front();
    }
    const SettleCheck::Step step = check.feed(reading);
    if (taken) *taken = n;
    if (step == SettleCheck::Step::Settled) return *check.last();
    if (step == SettleCheck::Step::NotSettled) return err(kNotSettled);
  }
  return err("the check never ended");
}

}  // namespace

TEST(WatchSettle, ThreeEqualNonZeroReadingsInARow) {
  using R = std::vector<std::optional<uint64_t>>;
  struct Case {
    R readings;
    std::optional<uint64_t> settled;  // nullopt: did not settle
    int taken;
  };
  const std::vector<Case> cases = {
      {R{1000, 2000, 2000, 2000}, 2000, 4},
      // A failed reading between equal sizes neither counts nor resets.
      {R{5, std::nullopt, 5, 5}, 5, 4},
      {R{7, 7, 8, 8, 8}, 8, 5},
      {R{0, 0, 9, 9, 9}, 9, 5},
      // Zero never settles, nor does a file that cannot be read: 60 readings.
      {R(70, uint64_t{0}), std::nullopt, 60},
      {R{}, std::nullopt, 60},
  };
  for (const Case& c : cases) {
    int n = 0;
    auto r = settle_readings(c.readings, &n);
    if (c.settled)
      EXPECT_EQ(r.value().size, *c.settled) << n;
    else
      EXPECT_EQ(r.error(), "file did not settle within 30s");
    EXPECT_EQ(n, c.taken);
  }

  // Another file put at the path at the same size starts the quiet again.
  SettleCheck check;
  FileIdentity a{.dev = 1, .ino = 10, .size = 100}, b{.dev = 1, .ino = 11, .size = 100};
  EXPECT_EQ(check.feed(a), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(a), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Waiting);
  EXPECT_EQ(check.feed(b), SettleCheck::Step::Settled);
  EXPECT_EQ(check.last()->ino, 11u);
}

TEST(WatchSettle, ALongerQuietWaitsWhileTheFileKeepsChanging) {
  using R = std::vector<std::optional<uint64_t>>;
  // A recording that grows by one piece every third reading (a second of quiet between
  // its writes) for 100 readings, then stops.
  R growing;
  for (int i = 0; i < 100; ++i) growing.push_back(uint64_t(1000 + 100 * (i / 3)));
  const uint64_t whole = *growing.back();
  for (int i = 0; i < 20; ++i) growing.push_back(whole);
  int n = 0;
  // The usual quiet settles on the first second of quiet, a third of a piece in.
  EXPECT_EQ(settle_readings(growing, &n).value().size, 1000u);
  EXPECT_EQ(n, 3);
  // The longer one waits for eleven equal readings, past 60 readings while it grows.
  EXPECT_EQ(settle_readings(growing, &n, true).value().size, whole);
  EXPECT_EQ(n, 99 + 11);
  R ten_equal(10, uint64_t{5});
  ten_equal.push_back(6);
  EXPECT_EQ(settle_readings(ten_equal, &n, true).error(), "file did not settle within 30s");
  // Without a change it still ends after 60 readings: an empty file, or one gone.
  EXPECT_EQ(settle_readings(R(70, uint64_t{0}), &n, true).error(),
            "file did not settle within 30s");
  EXPECT_EQ(n, 60);
  EXPECT_EQ(settle_readings(R{}, &n, true).error(), "file did not settle within 30s");
  EXPECT_EQ(n, 60);
}

// Written on without a second of quiet past the first 60 readings, a file is still being
// written: the check goes on with the longer quiet and settles on the whole file, rather
// than ending with "did not settle" and taking the file again at its next change.
TEST(WatchSettle, AFileStillGrowingAfterSixtyReadingsIsWaitedForWhole) {
  using R = std::vector<std::optional<uint64_t>>;
  R growing;
  for (int i = 0; i < 100; ++i) growing.push_back(uint64_t(1000 + 100 * i));
  const uint64_t whole = *growing.back();
  for (int i = 0; i < 20; ++i) growing.push_back(whole);
  int n = 0;
  EXPECT_EQ(settle_readings(growing, &n).value().size, whole);
  EXPECT_EQ(n, 100 + 10);
  // Changed once, then gone: it ends 60 readings after its last change.
  EXPECT_EQ(settle_readings(R{5, 6}, &n).error(), kNotSettled);
  EXPECT_EQ(n, 2 + 60);
  // Unchanged (empty, or never readable): 60 readings, as before.
  EXPECT_EQ(settle_readings(R(70, uint64_t{0}), &n).error(), kNotSettled);
  EXPECT_EQ(n, 60);
}

TEST(WatchPipelineNames, AnnouncedNameAndContentType) {
  EXPECT_EQ(announced_filename("/w/Talk.MP3"), "Talk.MP3");
  // A name that is not valid UTF-8 is announced as the user reads it, never "upload.bin".
  EXPECT_EQ(announced_filename("/w/caf\xFF.mp3"), "caf\xEF\xBF\xBD.mp3");
  EXPECT_EQ(announced_filename("/w/\xFF\xFE.wav"), "\xEF\xBF\xBD\xEF\xBF\xBD.wav");
  EXPECT_EQ(content_type_for_watched("/w/caf\xFF.mp3"), "audio/mpeg");
  EXPECT_EQ(announced_filename("/w/.."), "upload.bin");
}

TEST(WatchPipelinePayload, JobDocumentFirstThenResult) {
  struct Case {
    const char* job;
    const char* result;
    std::optional<double> duration;
    std::optional<std::string> language;
  };
  std::vector<Case> cases = {
      {R"({"duration_seconds":"12"})", R"({"duration_seconds":30})", 30.0, std::nullopt},
      {R"({"duration_seconds":12.5})", R"({"duration_seconds":30})", 12.5, std::nullopt},
      {R"({"language":"de"})", R"({"language":"en"})", std::nullopt, "de"},
      {R"({"language":5})", R"({"language":"en"})", std::nullopt, "en"},
      {R"({})", R"({})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = watched_payload("j", "f.mp3", Json::parse(c.job), Json::parse(c.result));
    EXPECT_EQ(p.duration_seconds, c.duration) << c.job;
    EXPECT_EQ(p.language, c.language) << c.job;
    EXPECT_EQ(p.source, "watch");
    EXPECT_EQ(p.job_id, "j");
    EXPECT_EQ(p.filename, "f.mp3");
  }
  auto p =
      watched_payload("j", "f", Json::object(),
                      Json::parse(R"({"transcript":{"segments":[{"text":"a"},{"text":"b"}]}})"));
  EXPECT_EQ(p.transcript_text, "a b");
  EXPECT_EQ(p.segments.size(), 2u);
}
