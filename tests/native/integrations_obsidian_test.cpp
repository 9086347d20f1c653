/*
 * Checks how a transcript becomes a Markdown note in an Obsidian vault, from the pieces of its
 * name to the file on disk. The title gives a stem, the stem a slug, and the UTC date goes in
 * front; the note itself is front matter, a heading and the transcript. The first tests call these
 * text helpers directly, and the fixture tests run the whole export with a fixed clock and stored
 * settings. Exports must not overwrite an existing file, even when several run at once.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "golden_files.h"
#include "integrations/obsidian.h"
#include "settings/settings_store.h"
#include "support/fakes.h"

using namespace tallow;
using namespace tallow::integrations;
namespace fs = std::filesystem;

namespace {

// 2024-03-01 22:30:00 UTC: 00:30 on 2 March two hours east of UTC.
constexpr int64_t kLateEvening = 1709332200;

// The quotes in the title exercise both rules at once: they separate words in the slug, giving
// "team-sync", and need escaping in the front matter.
IntegrationPayload note_payload() {
  IntegrationPayload p;
  p.job_id = "job_000042";
  p.filename = "Team \"sync\".m4a";
  p.transcript_text = "Hello there. General Kenobi.";
  p.duration_seconds = 93.5;
  p.language = "en";
  p.source = "watch";
  return p;
}

class Obsidian : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.clock.now = kLateEvening;
    // The vault is only named here, not created, so the tests also show that the export makes
    // missing folders and that a refused one leaves none behind.
    vault = fs::path(getenv("HOME")) / "Vault";
    configure([&](Settings& s) {
      s.obsidian.enabled = true;
      s.obsidian.vault_path = vault.string();
    });
  }
  void configure(const std::function<void(Settings&)>& change) {
    auto r = modify_settings(change);
    ASSERT_TRUE(r) << r.error();
  }
  std::string read(const fs::path& p) { return golden::read_path(p); }

  tallow::testing::ServicesScope svc;
  fs::path vault;
};

}  // namespace

TEST(ObsidianNames, StemOfTheTitle) {
  struct Case {
    const char* title;
    const char* stem;
  };
  // Only the last extension goes, and a leading dot does not start one. Folders and a trailing
  // slash are ignored, while "..", "/" and "" come back unchanged.
  for (const Case& c : std::vector<Case>{{"Talk.final.mp3", "Talk.final"},
                                         {".hidden", ".hidden"},
                                         {"notes/Talk.mp3", "Talk"},
                                         {"Talk.mp3/", "Talk"},
                                         {"a.", "a"},
                                         {"plain", "plain"},
                                         {"", ""},
                                         {"..", ".."},
                                         {"/", "/"}})
    EXPECT_EQ(note_stem(c.title), c.stem) << c.title;
}

TEST(ObsidianNames, SlugOfTheStem) {
  struct Case {
    std::string stem, slug;
  };
  // Text is lower-cased first, then each run of characters other than ASCII letters and digits
  // becomes one hyphen, with none at either end. That order lets the Kelvin sign survive as "k".
  // The cut to 60 comes last: 59 letters, a hyphen and "tail" are cut right after the hyphen. If
  // nothing is left, the slug is "transcript".
  std::vector<Case> cases = {
      {"My Talk (final)", "my-talk-final"},
      {"\xC3\x9C"
       "ber Caf\xC3\xA9",
       "ber-caf"},  // Über Café: non-ASCII letters separate
      {"???", "transcript"},
      {"", "transcript"},
      {"--a--b--", "a-b"},
      {"Q3 2024: Plan & Budget", "q3-2024-plan-budget"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},                        // KELVIN SIGN lower-cases to "k"
      {"\xC4\xB0stanbul", "i-stanbul"},  // İ lower-cases to "i" and a combining dot
      {std::string(80, 'x'), std::string(60, 'x')},
      {std::string(59, 'a') + " tail", std::string(59, 'a') + "-"},  // the cut may end in "-"
  };
  for (const Case& c : cases) EXPECT_EQ(obsidian_slug(c.stem), c.slug) << c.stem;
}

TEST(ObsidianNames, DateIsUtcWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX zone names count the other way round, so "GMT-2" lies east of Greenwich. Local time is
  // then already 2 March, and a date taken from it would fail the first check.
  setenv("TZ", "Etc/GMT-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(utc_date(kLateEvening), "2024-03-01");
  EXPECT_EQ(utc_date(0), "1970-01-01");
  EXPECT_EQ(utc_date(951782400), "2000-02-29");
  // The zone belongs to the whole process, so it is put back for later tests, with an unset
  // variable kept apart from an empty one.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ObsidianNote, FrontMatterEscapingTable) {
  struct Case {
    std::string text, quoted, plain;
  };
  // The quoted form always has quotes. The plain form takes them only for control characters and
  // line breaks, so a quote mark or backslash alone stays bare. The length 5 is given explicitly
  // because the text would otherwise end at its NUL.
  std::vector<Case> cases = {
      {"plain", "\"plain\"", "plain"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"back\\slash", "\"back\\\\slash\"", "back\\slash"},
      {"two\nlines", "\"two\\nlines\"", "\"two\\nlines\""},
      {"cr\r", "\"cr\\r\"", "\"cr\\r\""},
      {"tab\there", "\"tab\\there\"", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\"", "\"nul\\x00x\""},
      {"bell\x07", "\"bell\\x07\"", "\"bell\\x07\""},
      {"del\x7F", "\"del\\x7F\"", "\"del\\x7F\""},
      {"nel\xC2\x85", "\"nel\\N\"", "\"nel\\N\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\Lps\\P\"", "\"ls\\Lps\\P\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA7", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA7\"",
       "caf\xC3\xA9 \xF0\x9F\x8E\xA7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yaml_quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(yaml_plain(c.text), c.plain) << c.text;
  }
}

TEST(ObsidianNote, DurationInShortestDecimalForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Large and tiny values are written out in full, without an exponent, and a whole number has no
  // decimal point. Values that are not finite still get a text.
  for (const Case& c : std::vector<Case>{{5.0, "5"},
                                         {93.5, "93.5"},
                                         {0.1, "0.1"},
                                         {1e21, "1000000000000000000000"},
                                         {1.5e-7, "0.00000015"},
                                         {-2.25, "-2.25"},
                                         {NAN, "NaN"},
                                         {INFINITY, "inf"},
                                         {-INFINITY, "-inf"}})
    EXPECT_EQ(format_duration(c.value), c.text) << c.value;
}

TEST(ObsidianNote, ContentExactly) {
  EXPECT_EQ(obsidian_note(note_payload(), "2024-03-01"), golden::read("obsidian_note.md"));

  // Absent optional values leave out their whole line instead of writing an empty one. Line breaks
  // turn into spaces before quoting, so the filename shows a space and not an escaped \n.
  IntegrationPayload p = note_payload();
  p.duration_seconds.reset();
  p.language.reset();
  p.source = "odd\nsource";
  p.job_id = "id: \"x\"";
  p.filename = "line\nbreak";
  EXPECT_EQ(obsidian_note(p, "2024-03-01"),
            "---\ndate: 2024-03-01\nsource: odd source\nfilename: \"line break\"\n"
            "job_id: id: \"x\"\n---\n\n# line break\n\nHello there. General Kenobi.\n");
}

TEST(ObsidianNote, EveryValueAndTheHeadingStayOnOneLine) {
  struct Case {
    std::string text, line;
  };
  // Each break becomes one space, and CR LF counts as a single break. Two newlines therefore give
  // two spaces, and "---" can no longer stand alone on a line and close the front matter early.
  std::vector<Case> cases = {
      {"two\nlines", "two lines"},
      {"crlf\r\nend", "crlf end"},
      {"cr\rend", "cr end"},
      {"\n\n---\n", "  --- "},
      {"vt\vff\f", "vt ff "},
      {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel ls ps "},
      {"tab\tstays", "tab\tstays"},
      {"caf\xC3\xA9\xFF\nx", "caf\xC3\xA9\xFF x"},  // an invalid byte is left to the quoting
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one_line(c.text), c.line) << c.text;
    IntegrationPayload p = note_payload();
    p.filename = c.text + ".m4a";
    // emplace returns the new value, so this one statement sets both the language and the source.
    p.source = p.language.emplace(c.text);
    p.job_id = c.text;
    const std::string note = obsidian_note(p, "2024-03-01");
    // The sample transcript has no blank line, so the last one in the note is the one just before
    // it.
    const std::string head = note.substr(0, note.rfind("\n\n") + 2);  // all but the transcript
    std::vector<std::string> lines;
    for (size_t b = 0, e; (e = head.find('\n', b)) != std::string::npos; b = e + 1)
      lines.push_back(head.substr(b, e - b));
    // Two fences, six fields, the heading and two blank lines make eleven. A break that slipped
    // through from any value would raise the count.
    ASSERT_EQ(lines.size(), 11u) << c.text;
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[3], "filename: " + yaml_quoted(c.line + ".m4a")) << c.text;
    EXPECT_EQ(lines[5], "language: " + yaml_plain(c.line)) << c.text;
    EXPECT_EQ(lines[7], "---");
    EXPECT_EQ(lines[9], "# " + c.line + ".m4a") << c.text;
    // The split above knows only \n, so the other characters that may count as line breaks are
    // searched for separately.
    for (const char* brk : {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      EXPECT_EQ(head.find(brk), std::string::npos) << c.text;
  }
}

TEST_F(Obsidian, WritesANewNoteDatedInUtc) {
  auto r = export_to_obsidian(note_payload());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  const fs::path expected = vault / "Transcripts" / "2024-03-01-team-sync.md";
  EXPECT_EQ(**r, expected.string());
  EXPECT_EQ(read(expected), golden::read("obsidian_note.md"));
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and restored at once. A mask of
  // 022, for example, makes the expected mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(vault / "Transcripts"), fs::directory_iterator()),
            1);
}

TEST_F(Obsidian, TakenNamesGetTheNextNumberAndNothingIsOverwritten) {
  const fs::path dir = vault / "Transcripts";
  fs::create_directories(dir);
  std::ofstream(dir / "2024-03-01-team-sync.md") << "mine";
  std::ofstream(dir / "2024-03-01-team-sync-1.md") << "mine too";
  // The bare name and number 1 are taken, so the search goes on to 2.
  auto r = export_to_obsidian(note_payload());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(**r, (dir / "2024-03-01-team-sync-2.md").string());
  EXPECT_EQ(read(dir / "2024-03-01-team-sync.md"), "mine");
  EXPECT_EQ(read(dir / "2024-03-01-team-sync-1.md"), "mine too");

  // A link at the name, even a dangling one, takes it: nothing is written through it.
  const fs::path outside = fs::path(getenv("HOME")) / "outside.md";
  fs::create_symlink(outside, dir / "2024-03-01-team-sync-3.md");
  r = export_to_obsidian(note_payload());
  EXPECT_EQ(**r, (dir / "2024-03-01-team-sync-4.md").string());
  // The link's target would exist if the note had been written through the link.
  EXPECT_FALSE(fs::exists(outside));

  // Together with the files already there this takes the bare name and numbers 1 to 99. Since 99
  // is the last number tried, the export gives up instead of reusing a name.
  for (int n = 5; n <= 99; ++n)
    std::ofstream(dir / ("2024-03-01-team-sync-" + std::to_string(n) + ".md")) << n;
  r = export_to_obsidian(note_payload());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many name collisions");
  EXPECT_EQ(read(dir / "2024-03-01-team-sync-99.md"), "99");
}

TEST_F(Obsidian, NotesWrittenAtTheSameMomentNeverShareAFile) {
  constexpr int kWriters = 8;
  // Each thread writes only its own slot, so no lock is needed. A failed export leaves its slot
  // empty, which the loop below reports.
  std::vector<std::string> paths(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, because the loop changes its own copy while the threads run.
    threads.emplace_back([&, i] {
      IntegrationPayload p = note_payload();
      p.transcript_text = "writer " + std::to_string(i);
      auto r = export_to_obsidian(p);
      if (r && *r) paths[i] = **r;
    });
  }
  for (auto& t : threads) t.join();
  // Two writers given the same path would collapse into one entry and make the set smaller than
  // the number of writers.
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(paths[i].empty());
    std::string note = read(paths[i]);
    // "writer " plus one digit and the newline is nine bytes, which holds for up to ten writers.
    // Each file must end with its own writer's text.
    EXPECT_EQ(note.substr(note.size() - 9), "writer " + std::to_string(i) + "\n");
  }
}

TEST_F(Obsidian, FolderRules) {
  // An absolute subfolder replaces the vault; an empty one is the vault itself.
  const fs::path elsewhere = fs::path(getenv("HOME")) / "Elsewhere" / "Deep";
  // Neither "Elsewhere" nor "Deep" exists yet, so all missing levels have to be made.
  configure([&](Settings& s) { s.obsidian.subfolder = elsewhere.string(); });
  auto r = export_to_obsidian(note_payload());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(**r).parent_path(), elsewhere);

  configure([&](Settings& s) { s.obsidian.subfolder = ""; });
  r = export_to_obsidian(note_payload());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(**r).parent_path(), vault);
}

TEST_F(Obsidian, FailuresAndNothingToDo) {
  configure([](Settings& s) { s.obsidian.enabled = false; });
  auto r = export_to_obsidian(note_payload());
  ASSERT_TRUE(r);
  // Disabled is a success without a path, so callers must look at the inner optional before using
  // it.
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(vault));

  configure([](Settings& s) {
    s.obsidian.enabled = true;
    s.obsidian.vault_path.reset();
  });
  EXPECT_EQ(export_to_obsidian(note_payload()).error(), "Obsidian vault_path missing");

  // The vault is a file: the folder cannot be made.
  const fs::path file = fs::path(getenv("HOME")) / "not-a-folder";
  std::ofstream(file) << "x";
  configure([&](Settings& s) { s.obsidian.vault_path = file.string(); });
  // The text is that of the system error ENOTDIR, number 20, which arises because a folder cannot
  // be made below a regular file.
  EXPECT_EQ(export_to_obsidian(note_payload()).error(), "Not a directory (os error 20)");

  // The length 2 keeps the NUL, which a C string would end at. The path must be refused whole: cut
  // at the NUL it would name the vault itself, and the last check shows that no such folder was
  // made.
  configure([&](Settings& s) { s.obsidian.vault_path = vault.string() + std::string("\0x", 2); });
  EXPECT_EQ(export_to_obsidian(note_payload()).error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(vault));
}
