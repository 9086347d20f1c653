// Consent file forms, the anonymous id's rules, and the identified id.
#include <sys/stat.h>

#include <set>

#include "config/app_paths.h"

#include "telemetry_fixture.h"

using namespace tallow::telemetry;
using TelemetryConsent = telemetrytest::TelemetryFiles;
namespace fs = std::filesystem;

namespace {

using ConsentCase = std::tuple<const char*, std::optional<bool>, std::optional<int64_t>>;

}  // namespace

TEST_F(TelemetryConsent, NoConsentFileIsUndecidedAndTheFolderIsMadeOnTheWay) {
  fs::path dir = *tallow::app_data_dir();
  // Guards the test's own premise: if the folder already existed, the last check would prove
  // nothing.
  ASSERT_FALSE(fs::exists(dir));
  auto c = load_consent();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(tallow::to_compact(c->to_answer()), R"({"decided_at":null,"opted_in":null})");
  EXPECT_FALSE(c->given());
  EXPECT_TRUE(fs::is_directory(dir));
}

// One bad known field spoils the whole file: with decided_at 1.5, even a valid opted_in of true is
// dropped. A known field given twice is refused too, while unknown fields may hold anything and
// may repeat.
TEST_F(TelemetryConsent, ConsentFileFormsAreReadLeniently) {
  const std::vector<ConsentCase> cases = {
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"({"opted_in": "yes", "decided_at": 5})", std::nullopt, std::nullopt},
      {R"({"opted_in": true, "decided_at": 1.5})", std::nullopt, std::nullopt},
      {R"({"opted_in": true, "opted_in": false})", std::nullopt, std::nullopt},
      {R"([true])", std::nullopt, std::nullopt},
      {R"({"opted_in": true} x)", std::nullopt, std::nullopt},
      {R"({"opted_in": true})", true, std::nullopt},
      {R"({"opted_in": null, "decided_at": 7})", std::nullopt, 7},
      {R"({"decided_at": -3, "opted_in": false, "other": {"a": [1, 2]}, "other": 1})", false, -3},
      {"{\n  \"opted_in\": true,\n  \"decided_at\": 1700000000\n}", true, 1700000000},
  };
  for (const auto& [text, opted, decided] : cases) {
    write(kConsentFile, text);
    auto c = load_consent();
    ASSERT_TRUE(c.ok()) << text << ": " << c.error();
    EXPECT_EQ(c->opted_in, opted) << text;
    EXPECT_EQ(c->decided_at, decided) << text;
    // Only an explicit true counts as consent; undecided and no both give false.
    EXPECT_EQ(c->given(), opted.value_or(false)) << text;
  }
}

TEST_F(TelemetryConsent, AnUnreadableConsentFileIsAReadErrorAndCountsAsNo) {
  // The byte 0xff cannot occur in UTF-8, so the file is not readable as text. That is an error,
  // unlike malformed JSON, which reads as undecided.
  write(kConsentFile, "{\"opted_in\": true, \"x\": \"\xff\"}");
  auto c = load_consent();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("read: ", 0), 0u) << c.error();
  // This call has no way to return the error, so a failed read has to count as no consent.
  EXPECT_FALSE(consent_given());

  fs::remove(data_dir() / kConsentFile);
  fs::create_directory(data_dir() / kConsentFile);
  c = load_consent();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "read: Is a directory (os error 21)");

  // A FIFO is refused without waiting for a writer.
  fs::remove(data_dir() / kConsentFile);
  ASSERT_EQ(::mkfifo((data_dir() / kConsentFile).c_str(), 0600), 0);
  c = load_consent();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("read: ", 0), 0u);
}

TEST_F(TelemetryConsent, SavedConsentHasItsFixedFormWithTheTimeOfTheDecision) {
  svc.clock.now = 1700000123;
  ASSERT_TRUE(save_consent(true).ok());
  EXPECT_EQ(read(kConsentFile), "{\n  \"opted_in\": true,\n  \"decided_at\": 1700000123\n}");
  svc.clock.now = -5;  // a clock before 1970 gives 0
  ASSERT_TRUE(save_consent(false).ok());
  EXPECT_EQ(read(kConsentFile), "{\n  \"opted_in\": false,\n  \"decided_at\": 0\n}");
  auto c = load_consent();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(tallow::to_compact(c->to_answer()), R"({"decided_at":0,"opted_in":false})");
}

TEST_F(TelemetryConsent, ConsentCannotBeSavedWhenTheFolderCannotBeMade) {
  // HOME's data folder is a file: the folder cannot be created.
  std::string base = getenv("XDG_DATA_HOME");
  // The path must be emptied first, because a plain file cannot take the place of a folder.
  fs::remove_all(base);
  ASSERT_TRUE(tallow::write_file_atomic(base, "x").ok());
  auto st = save_consent(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("mkdir: ", 0), 0u) << st.error();
  auto c = load_consent();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("mkdir: ", 0), 0u);
  // With no folder there is neither a stored identity nor an anonymous id, so a fixed word is used
  // instead of an error.
  EXPECT_EQ(current_distinct_id(), "unknown");
}

TEST_F(TelemetryConsent, NewAnonymousIdsAreVersion4UuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
      }
    }
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the two fixed variant bits leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 200 means that no two ids were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(TelemetryConsent, AnonIdIsMadeOnceAndKeptWhenItsTrimmedContentFits) {
  auto first = get_anon_id();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read(kAnonIdFile), *first);  // no newline
  // The second call must find the stored id and not make another.
  EXPECT_EQ(*get_anon_id(), *first);

  struct Case {
    std::string content;
    std::string kept;  // empty: replaced by a new id
  };
  // The limit of 64 applies after trimming: the third text is 67 bytes long but is kept, while 65
  // letters are one too many. Blank content counts as no id.
  const std::vector<Case> cases = {
      {"  short-id\n", "short-id"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"\t" + std::string(64, 'b') + " \n", std::string(64, 'b')},
      {std::string(65, 'c'), ""},
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    write(kAnonIdFile, c.content);
    auto id = get_anon_id();
    ASSERT_TRUE(id.ok()) << id.error();
    if (!c.kept.empty()) {
      EXPECT_EQ(*id, c.kept);
      EXPECT_EQ(read(kAnonIdFile), c.content) << "the file is not rewritten";
    } else {
      EXPECT_EQ(id->size(), 36u) << "[" << c.content << "] -> " << *id;
      // The replacement must reach the file as well, or every call would answer a different id.
      EXPECT_EQ(read(kAnonIdFile), *id);
    }
  }
}

TEST_F(TelemetryConsent, AnUnreadableAnonIdIsAnErrorAndNoNewIdIsMade) {
  fs::create_directory(data_dir() / kAnonIdFile);
  auto id = get_anon_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "read: Is a directory (os error 21)");
  // The directory is left as it was, so a failed read never leads to overwriting what is there.
  EXPECT_TRUE(fs::is_directory(data_dir() / kAnonIdFile));
  EXPECT_EQ(current_distinct_id(), "unknown");
}

TEST_F(TelemetryConsent, IdentityReplacesTheAnonymousIdUntilCleared) {
  std::string anon = *get_anon_id();
  EXPECT_EQ(current_distinct_id(), anon);

  // The call hands back the anonymous id, which an identify event needs in order to link the two.
  EXPECT_EQ(store_identity("user@example.com"), anon);
  EXPECT_EQ(read(kDistinctIdFile), "user@example.com");
  EXPECT_EQ(current_distinct_id(), "user@example.com");
  // It holds the signed-in e-mail: the user's alone, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / kDistinctIdFile).c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // After a restart the file fills the cache again, trimmed.
  write(kDistinctIdFile, " someone@example.com\n");
  reset_identity_cache_for_tests();
  EXPECT_EQ(current_distinct_id(), "someone@example.com");
  // The cache, not the file, answers from then on.
  write(kDistinctIdFile, "changed");
  EXPECT_EQ(current_distinct_id(), "someone@example.com");

  clear_identity();
  EXPECT_FALSE(fs::exists(data_dir() / kDistinctIdFile));
  // Clearing must empty the cache along with the file, or the old e-mail would still be answered
  // here.
  EXPECT_EQ(current_distinct_id(), anon);
  clear_identity();  // no file: still fine
  EXPECT_EQ(current_distinct_id(), anon);
}

TEST_F(TelemetryConsent, AnEmptyIdentityHoldsForThisRunOnly) {
  std::string anon = *get_anon_id();
  store_identity("");
  // An empty identity in the cache still counts as set, so it does not fall back to the anonymous
  // id.
  EXPECT_EQ(current_distinct_id(), "");
  EXPECT_EQ(read(kDistinctIdFile), "");
  reset_identity_cache_for_tests();  // a restart
  // Read back from the file, empty content means no identity, so the anonymous id returns.
  EXPECT_EQ(current_distinct_id(), anon);
}
