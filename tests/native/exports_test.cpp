// Native exports: the transcript reader, the DOCX package (exact XML against golden files,
// and what LibreOffice reads from it), text files, and the two commands.
// UPDATE_GOLDEN=1 rewrites the golden parts after a deliberate change.
#include "exports/exports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/atomic_file.h"
#include "core/command_table.h"
#include "core/path_handle.h"
#include "core/text_util.h"
#include "exports/export_transcript.h"
#include "shell/command_registry.h"
#include "support/fakes.h"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// Found from the path the compiler recorded for this source file, so the golden files are read
// from, and with UPDATE_GOLDEN written to, the source tree.
fs::path golden_dir() {
  return fs::path(__FILE__).parent_path() / "golden" / "docx";
}

// Some tests compare the whole listing of this folder, so they need TMPDIR to name a folder that
// starts out empty. The system's temporary folder is the fallback when the variable is unset.
fs::path tmp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? fs::path(t) : fs::temp_directory_path();
}

// A file that cannot be opened reads as empty, so a missing golden file shows up as a mismatch in
// the comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The fixture: markup characters and quotes, a blank segment between two of the same
// speaker, line breaks inside texts, a title with leading spaces, and a speaker label
// that differs from another only by a trailing space.
Json fixture() {
  return Json::parse(R"({
    "jobId": "job_42",
    "title": "  Q&A <Board> \"Review\" 'draft'",
    "segments": [
      {"start": 0, "end": 4, "speaker": "Ben", "text": "Welcome."},
      {"start": 65, "end": 66, "speaker": "Ana", "text": "  Hi  ", "id": 7},
      {"start": 66, "end": 67, "speaker": "Ben", "text": " \t\n "},
      {"start": 68, "end": 70, "speaker": "Ana", "text": "there &co.\r\n"},
      {"start": 70.5, "end": 72, "speaker": "Ben", "text": "It's \"fine\" <ok>"},
      {"start": 3725.2, "end": 3727, "speaker": "Ana", "text": "one\ntwo"},
      {"start": 3800, "end": 3801, "speaker": "Ana ", "text": "\u00a0different speaker\u3000"}
    ]
  })");
}

// A failure is recorded without stopping the test; the caller then goes on with an empty
// transcript and needs no check of its own.
ExportTranscript read_ok(const Json& j) {
  auto t = read_export_transcript(j);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : ExportTranscript{};
}

// name -> bytes of every entry of the archive.
std::map<std::string, std::string> unzip(const fs::path& p) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    ADD_FAILURE() << "zip_open failed with " << code;
    return out;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer has the entry's uncompressed size, so a single zip_fread must fill it whole; a
    // short or failed read breaks the equality below.
    std::string bytes(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (!f) continue;
    EXPECT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[st.name] = bytes;
  }
  zip_close(za);
  return out;
}

// Limits the size of files this process writes, so a write fails part way.
class FileSizeLimit {
 public:
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored first, the write fails with EFBIG instead, which the exports can report.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // The hard limit stays as it was, so that an unprivileged process may raise the soft one again
    // in the destructor.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back before the handler, so the signal's default action does not return while
  // the low limit still holds. Both settings belong to the whole process: other files written
  // during the object's life are limited too.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// directory_iterator gives no fixed order, hence the sort. Dot files are listed as well, so a
// hidden temporary file would show in a comparison.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- the transcript reader ---------------------------------------------------------------

TEST(ExportTranscriptReader, ReadsKnownKeysAndIgnoresOthers) {
  auto t = read_ok(Json::parse(
      R"({"jobId":"j","title":"T","segments":[{"id":3,"start":0,"end":2,"speaker":"A","text":"x"}],"more":[1]})"));
  EXPECT_EQ(t.title, "T");
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_EQ(t.segments[0].start, 0.0);
  EXPECT_EQ(t.segments[0].end, 2.0);
  EXPECT_EQ(t.segments[0].speaker, "A");
  EXPECT_EQ(t.segments[0].text, "x");
  // Times may be negative, and integers beyond the signed 64-bit range are accepted.
  // 18446744073709551615 has no exact double; it and the literal in the check both round to 2^64,
  // so they compare equal.
  auto big = read_ok(Json::parse(R"({"title":"","segments":[
      {"start":-1.5,"end":18446744073709551615,"speaker":"","text":""}]})"));
  EXPECT_EQ(big.segments[0].start, -1.5);
  EXPECT_EQ(big.segments[0].end, 18446744073709551615.0);
}

TEST(ExportTranscriptReader, FailuresNameTheFault) {
  // Errors below the root end with the place of the fault, segments counted from 0:
  // segments[1].start is in the second segment. A wrong type names the path of the value itself, a
  // missing field the object that lacks it. A null speaker counts as a wrong type, not as missing.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"title":"T"})", "missing field `segments`"},
      {R"({"segments":[]})", "missing field `title`"},
      {R"("T")", "invalid type: string \"T\", expected struct ExportTranscript"},
      {R"(null)", "invalid type: null, expected struct ExportTranscript"},
      {R"({"title":5,"segments":[]})", "invalid type: integer `5`, expected a string at title"},
      {R"({"title":"T","segments":{}})", "invalid type: map, expected a sequence at segments"},
      {R"({"title":"T","segments":[1]})",
       "invalid type: integer `1`, expected struct ExportSegment at segments[0]"},
      {R"({"title":"T","segments":[{"start":0,"end":1,"speaker":null,"text":""}]})",
       "invalid type: null, expected a string at segments[0].speaker"},
      {R"({"title":"T","segments":[{"start":0,"end":1,"speaker":"A","text":"x"},{"start":"0","end":1,"speaker":"A","text":"x"}]})",
       "invalid type: string \"0\", expected f64 at segments[1].start"},
      {R"({"title":"T","segments":[{"start":0,"end":1,"speaker":"A"}]})",
       "missing field `text` at segments[0]"},
      {R"({"title":"T","segments":[{"start":0,"speaker":"A","text":""}]})",
       "missing field `end` at segments[0]"},
  };
  for (const auto& [input, message] : cases) {
    auto t = read_export_transcript(Json::parse(input));
    ASSERT_FALSE(t.ok()) << input;
    EXPECT_EQ(t.error(), message) << input;
  }
}

// ---- the document ------------------------------------------------------------------------

TEST(DocxExport, TimeLabels) {
  // Seconds are cut, not rounded (59.9 gives 00:59), and minutes run on past the hour: 4505 = 75 *
  // 60 + 5. Negative times and NaN give 00:00. For 1e300 the count stops at 2^64 - 1 =
  // 18446744073709551615, which is 307445734561825860 * 60 + 15.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.999, "00:00"},
      {59.9, "00:59"},
      {60, "01:00"},
      {65, "01:05"},
      {3725.2, "62:05"},
      {4505, "75:05"},
      {6000, "100:00"},
      {-3, "00:00"},
      {-0.5, "00:00"},
      {std::nan(""), "00:00"},
      {1e300, "307445734561825860:15"},  // saturates at the 64-bit count
  };
  for (const auto& [start, label] : cases) EXPECT_EQ(turn_time_label(start), label) << start;
}

TEST(DocxExport, TurnsJoinSameSpeakerAndSkipBlankSegments) {
  auto seg = [](const char* speaker, double start, const char* text) {
    // Fields are set by position, so this depends on their order in ExportSegment.
    return ExportSegment{start, start + 1, speaker, text};
  };
  auto summary = [](const std::vector<SpeakerTurn>& turns) {
    std::string out;
    for (const auto& t : turns)
      out += "[" + t.speaker + "@" + std::to_string(int(t.start)) + ":" + t.text + "]";
    return out;
  };
  EXPECT_EQ(summary(build_speaker_turns({seg("A", 1, "Hi"), seg("A", 2, "there")})),
            "[A@1:Hi there]");
  // B's text is blank, so it neither makes a turn nor separates the two A segments. The joined
  // turn keeps the start of its first segment, 1.
  EXPECT_EQ(
      summary(build_speaker_turns({seg("A", 1, "Hi"), seg("B", 2, "   "), seg("A", 3, "there")})),
      "[A@1:Hi there]");
  EXPECT_EQ(
      summary(build_speaker_turns({seg("A", 1, "Hi"), seg("B", 2, "x"), seg("A", 3, "there")})),
      "[A@1:Hi][B@2:x][A@3:there]");
  // Speakers are compared exactly: another case or a trailing space starts a new turn.
  EXPECT_EQ(summary(build_speaker_turns(
                {seg("Speaker 1", 1, "a"), seg("speaker 1", 2, "b"), seg("Speaker 1 ", 3, "c")})),
            "[Speaker 1@1:a][speaker 1@2:b][Speaker 1 @3:c]");
  // The escaped bytes are U+2003 and U+0085, so trimming has to cover Unicode white space, not
  // just ASCII. The trimmed texts are joined by one space.
  EXPECT_EQ(summary(build_speaker_turns(
                {seg("A", 1, " hello \n"), seg("A", 2, "\xe2\x80\x83w\xc2\x85")})),
            "[A@1:hello w]");
  EXPECT_EQ(summary(build_speaker_turns({seg("A", 1, ""), seg("B", 2, " \t\r\n")})), "");
}

TEST(DocxExport, PartsMatchTheGoldenFilesExactly) {
  fs::path out = tmp_dir() / "fixture.docx";
  ASSERT_TRUE(write_transcript_docx(out.string(), read_ok(fixture())).ok());
  auto parts = unzip(out);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : parts) names.push_back(name);
  // The map sorts by name, so this checks which parts exist, not their order in the archive.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "word/_rels/document.xml.rels", "word/document.xml",
                                             "word/styles.xml"}));
  for (const auto& [name, bytes] : parts) {
    fs::path golden = golden_dir() / name;
    // Setting the variable to anything, even an empty value, rewrites the golden files. The
    // comparison below then reads back what was just written, so such a run says nothing about
    // whether the content is right.
    if (std::getenv("UPDATE_GOLDEN")) spit(golden, bytes);
    EXPECT_EQ(bytes, slurp(golden)) << name;
  }
  // The heading style is a reference only.
  EXPECT_EQ(parts["word/styles.xml"].find("Heading2"), std::string::npos);
  // The same transcript packs to the same bytes.
  fs::path again = tmp_dir() / "again.docx";
  ASSERT_TRUE(write_transcript_docx(again.string(), read_ok(fixture())).ok());
  EXPECT_EQ(slurp(out), slurp(again));
}

TEST(DocxExport, EmptyOrBlankTranscriptHoldsTheTitleAlone) {
  for (const char* input :
       {R"({"title":"","segments":[]})",
        R"({"title":"","segments":[{"start":1,"end":2,"speaker":"A","text":" \n"}]})"}) {
    // The document is taken by position, as the third part; the next line guards that order, on
    // which the two tests below rely without a check.
    auto doc = docx_parts(read_ok(Json::parse(input)))[2];
    ASSERT_EQ(doc.first, "word/document.xml");
    // The section properties follow the title paragraph directly, which leaves no room for a
    // speaker heading from the blank segment. Sizes are in half-points, so 36 means 18 pt.
    EXPECT_NE(
        doc.second.find(
            "<w:body>\n<w:p><w:r><w:rPr><w:b/><w:bCs/><w:sz w:val=\"36\"/><w:szCs w:val=\"36\"/>"
            "</w:rPr><w:t xml:space=\"preserve\"></w:t></w:r></w:p>\n<w:sectPr>"),
        std::string::npos)
        << doc.second;
  }
}

TEST(DocxExport, ControlCharactersNeverMakeTheXmlInvalid) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be one escape, not a control character and a b.
  Json j = {{"title", std::string("a\x01"
                                  "b\x1f"
                                  "c\td")},
            {"segments",
             Json::array({Json{
                 {"start", 1}, {"end", 2}, {"speaker", "S\x0b"}, {"text", "x\xef\xbf\xbfy"}}})}};
  std::string doc = docx_parts(read_ok(j))[2].second;
  // XML 1.0 allows the tab but not \x01, \x1f or \x0b, nor U+FFFF, which is what the three bytes
  // in the text encode. The tab stays, and the others vanish with nothing put in their place.
  EXPECT_NE(doc.find(">abc\td</w:t>"), std::string::npos);
  EXPECT_NE(doc.find(">S    [00:01]</w:t>"), std::string::npos);
  EXPECT_NE(doc.find(">xy</w:t>"), std::string::npos);
}

// A paragraph takes its direction from its first strong letter, as a reader (and HTML's
// dir="auto") would: Arabic and Hebrew paragraphs are laid out right to left (w:bidi, w:rtl),
// every other one as before. The whole document is held against a golden file.
TEST(DocxExport, RightToLeftParagraphsAreMarked) {
  struct Case {
    const char* text;
    bool rtl;
  } cases[] = {
      {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 Q3 15%.", true},  // Arabic, then Latin and digits
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", true},                  // Hebrew
      {"15% \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", true},      // digits are weak
      {"Q3 \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", false},  // the first strong letter is Latin
      {"\xe2\x80\x8b\"\xd7\xa9\"", true},                      // invisible and neutral first
      {"1,250,000", false},
      {"", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_right_to_left(c.text), c.rtl) << c.text;

  // One document mixes both directions: Ben's text holds an Arabic word but begins with a Latin
  // one, so its first strong letter makes the paragraph left to right.
  Json j = Json::parse(R"({
    "title": "\u0627\u062c\u062a\u0645\u0627\u0639 Q3",
    "segments": [
      {"start": 0, "end": 4, "speaker": "\u0623\u062d\u0645\u062f", "text": "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645 \u0641\u064a \u0627\u062c\u062a\u0645\u0627\u0639 Q3\u060c \u0627\u0644\u0625\u064a\u0631\u0627\u062f\u0627\u062a 1,250,000 \u062f\u0648\u0644\u0627\u0631 \u0628\u0632\u064a\u0627\u062f\u0629 15%."},
      {"start": 5, "end": 6, "speaker": "Ben", "text": "Thanks, \u0623\u062d\u0645\u062f."}
    ]
  })");
  std::string doc = docx_parts(read_ok(j))[2].second;
  fs::path golden = golden_dir().parent_path() / "docx_rtl" / "document.xml";
  if (std::getenv("UPDATE_GOLDEN")) spit(golden, doc);
  EXPECT_EQ(doc, slurp(golden));
}

// LibreOffice reads the package as a document with the title, the labelled turns and
// their texts.
TEST(DocxExport, LibreOfficeReadsTheDocument) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "soffice is not installed (Debian package libreoffice-writer-nogui); "
                    "the LibreOffice check of the DOCX export is skipped";
  fs::path dir = tmp_dir() / "lo";
  fs::create_directories(dir / "out");
  fs::path docx = dir / "fixture.docx";
  ASSERT_TRUE(write_transcript_docx(docx.string(), read_ok(fixture())).ok());
  // A profile inside the test folder keeps the run apart from the user's LibreOffice settings and
  // from an instance already running. If the conversion hangs, timeout ends it after 180 seconds
  // with a non-zero status, and the check on rc then prints the log.
  std::string cmd = "timeout 180 soffice --headless --norestore -env:UserInstallation=file://" +
                    (dir / "profile").string() + " --convert-to txt:Text --outdir " +
                    (dir / "out").string() + " " + docx.string() + " >" + (dir / "log").string() +
                    " 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << slurp(dir / "log");
  std::string text = slurp(dir / "out" / "fixture.txt");
  // A leading UTF-8 byte order mark would otherwise become part of the title line.
  if (text.rfind("\xef\xbb\xbf", 0) == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  // The last label has five spaces: the one that ends "Ana " and the four before each time; 3800
  // seconds are 63 * 60 + 20. The line break between one and two does not reach the text read
  // here, hence "onetwo".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  Q&A <Board> \"Review\" 'draft'",
                       "Ben    [00:00]",
                       "Welcome.",
                       "Ana    [01:05]",
                       "Hi there &co.",
                       "Ben    [01:10]",
                       "It's \"fine\" <ok>",
                       "Ana    [62:05]",
                       "onetwo",
                       "Ana     [63:20]",
                       "different speaker",
                   }))
      << text;
}

// ---- files and commands ------------------------------------------------------------------

class ExportCommands : public ::testing::Test {
 protected:
  // Each test registers the exports commands in a new table. The scope member is built with the
  // fixture object, before SetUp runs, so it is already in place at registration.
  void SetUp() override { register_exports_commands(tallow::testing::fresh_command_table()); }
  tallow::testing::ServicesScope scope;
};

TEST_F(ExportCommands, TextFileIsWrittenByteForByte) {
  fs::path p = tmp_dir() / "out.srt";
  std::string contents = "1\r\n00:00:00,000 --> 00:00:01,000\nA: caf\xc3\xa9 \xe2\x80\x94\n";
  auto r = tallow::testing::call_command("export_text_file",
                                         {{"filePath", p.string()}, {"contents", contents}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(slurp(p), contents);
  // umask can be read only by setting it, so it is set to 0 and put back at once. A new file must
  // get the mode a plain open would give: with a mask of 022, 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(dir_entries(tmp_dir()), std::vector<std::string>{"out.srt"});  // no temporary left

  // Replacing keeps the file's mode; empty contents leave an empty file.
  fs::permissions(p, static_cast<fs::perms>(0640));
  r = tallow::testing::call_command("export_text_file",
                                    {{"filePath", p.string()}, {"contents", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0640));
}

TEST_F(ExportCommands, TextFileWritesThroughASymlink) {
  fs::path real = tmp_dir() / "real.txt";
  fs::path link = tmp_dir() / "link.txt";
  spit(real, "old");
  fs::create_symlink(real, link);
  // Renaming a new file onto the link's own path would replace the link, so the write has to go to
  // the file it points to.
  ASSERT_TRUE(write_text_export(link.string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
}

TEST_F(ExportCommands, WriteFailuresNameThePathAndTheSystemError) {
  fs::path folder = tmp_dir() / "a folder";
  fs::create_directories(folder);
  const std::string missing = (tmp_dir() / "no such dir" / "out.txt").string();
  // The last path is built with its length, so the NUL byte stays inside it. A system call would
  // end the path there and see just "a"; the export must refuse it instead, and the message
  // repeats the path in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "write " + missing + ": No such file or directory (os error 2)"},
      {folder.string(), "write " + folder.string() + ": Is a directory (os error 21)"},
      {"", "write : No such file or directory (os error 2)"},
      {std::string("a\0b", 3), std::string("write a") + '\0' + "b: Invalid argument (os error 22)"},
  };
  for (const auto& [path, message] : cases) {
    auto r =
        tallow::testing::call_command("export_text_file", {{"filePath", path}, {"contents", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_FALSE(fs::exists(tmp_dir() / "no such dir"));
  EXPECT_FALSE(fs::exists(tmp_dir() / "a"));
  auto r = tallow::testing::call_command("export_text_file", {{"filePath", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "invalid args `contents` for command `export_text_file`: missing required key contents");
}

// A write that fails part way leaves the previous file as it was and no temporary file.
TEST_F(ExportCommands, FailedWritesLeaveTheOldFileIntact) {
  fs::path txt = tmp_dir() / "old.txt";
  fs::path docx = tmp_dir() / "old.docx";
  spit(txt, "the good export");
  spit(docx, "the good document");
  Json big = fixture();
  std::string text(64 * 1024, 'x');
  // The speakers alternate between S0 and S1, so these segments cannot join into one turn, and the
  // number changes each text. Together they keep the packed document above the 4096 bytes allowed
  // below.
  for (int i = 0; i < 2000; ++i)
    big["segments"].push_back(
        {{"start", i},
         {"end", i + 1},
         {"speaker", "S" + std::to_string(i % 2)},
         {"text", "some words that do not compress away " + std::to_string(i * 7919)}});
  {
    // Leaving this block restores the limit and the signal handler, even when an ASSERT returns
    // early from the test.
    FileSizeLimit limit(4096);
    Status t = write_text_export(txt.string(), text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "write " + txt.string() + ": File too large (os error 27)");
    Status d = write_transcript_docx(docx.string(), read_ok(big));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "pack docx: File too large (os error 27)");
  }
  EXPECT_EQ(slurp(txt), "the good export");
  EXPECT_EQ(slurp(docx), "the good document");
  EXPECT_EQ(dir_entries(tmp_dir()), (std::vector<std::string>{"old.docx", "old.txt"}));
}

TEST_F(ExportCommands, DocxCommand) {
  fs::path p = tmp_dir() / "t.docx";
  Json args = {{"filePath", p.string()}, {"transcript", fixture()}};
  auto r = tallow::testing::call_command("export_docx", args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(unzip(p)["word/document.xml"], slurp(golden_dir() / "word" / "document.xml"));

  // An unreadable transcript touches no file.
  fs::path q = tmp_dir() / "bad.docx";
  args = {{"filePath", q.string()}, {"transcript", {{"title", "T"}, {"jobId", "j"}}}};
  r = tallow::testing::call_command("export_docx", args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad transcript: missing field `segments`");
  // The extra braces make `segments` a list of one object. Its speaker is present but null, so the
  // type is at fault here, not a missing key.
  args["transcript"] = {
      {"title", "T"},
      {"segments", {{{"start", 0}, {"end", 1}, {"speaker", nullptr}, {"text", ""}}}}};
  r = tallow::testing::call_command("export_docx", args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "bad transcript: invalid type: null, expected a string at segments[0].speaker");
  // Covers both refusals above: the transcript has to be read before the target is created.
  EXPECT_FALSE(fs::exists(q));

  // A path inside a missing folder, or a folder at the path.
  const std::string missing = (tmp_dir() / "gone" / "t.docx").string();
  r = tallow::testing::call_command("export_docx",
                                    {{"filePath", missing}, {"transcript", fixture()}});
  ASSERT_FALSE(r.ok());
  // The prefix tells the stages apart: "create" when the target cannot be opened, "pack docx" when
  // writing the archive fails.
  EXPECT_EQ(r.error(), "create " + missing + ": No such file or directory (os error 2)");
  r = tallow::testing::call_command("export_docx",
                                    {{"filePath", tmp_dir().string()}, {"transcript", fixture()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create " + tmp_dir().string() + ": Is a directory (os error 21)");

  r = tallow::testing::call_command("export_docx", {{"filePath", 5}, {"transcript", fixture()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `filePath` for command `export_docx`: invalid type: integer, expected a "
            "string");
}

TEST_F(ExportCommands, APipeIsRefusedAndADeviceIsWrittenWithoutWaiting) {
  fs::path pipe = tmp_dir() / "pipe.txt";
  fs::path link = tmp_dir() / "to-pipe.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, link);
  Json transcript = fixture();
  // The link is tried as well, because a check of the link itself rather than its target would
  // miss the pipe.
  for (const fs::path& p : {pipe, link}) {
    SCOPED_TRACE(p.string());
    // Nobody reads the pipe: an export that opened it would wait for ever.
    auto text = tallow::testing::call_command(
        "export_text_file", {{"filePath", p.string()}, {"contents", "x"}}, std::chrono::seconds(5));
    EXPECT_EQ(text.ok() ? "" : text.error(),
              "write " + p.string() + ": not a regular file or device");
    auto docx = tallow::testing::call_command(
        "export_docx", {{"filePath", p.string()}, {"transcript", transcript}},
        std::chrono::seconds(5));
    EXPECT_EQ(docx.ok() ? "" : docx.error(),
              "create " + p.string() + ": not a regular file or device");
    // status follows the link, so both rounds look at the pipe itself: it must not have been
    // replaced by a regular file.
    EXPECT_EQ(fs::status(p).type(), fs::file_type::fifo);
  }
  // A device the user chose is written in place.
  auto null = tallow::testing::call_command("export_text_file",
                                            {{"filePath", "/dev/null"}, {"contents", "x"}});
  ASSERT_TRUE(null.ok()) << null.error();
  // A rename over the path would have left a regular file here.
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
  // The atomic writer never waits on a pipe either, whoever asks.
  AtomicWriteOptions in_place;
  // A non-blocking open for writing fails with ENXIO when a pipe has no reader, where a blocking
  // one would wait. The code comes back through `cause`, which therefore has to outlive the call.
  in_place.in_place_fallback = true;
  FileError cause;
  in_place.cause = &cause;
  EXPECT_FALSE(write_file_atomic(pipe, "x", in_place).ok());
  EXPECT_EQ(cause.code, ENXIO);
}

// The save dialog answers a path whose name is not UTF-8 as its handle (a file URI): both
// exports write to the path it names, byte for byte, into a folder of that kind too.
TEST_F(ExportCommands, TakeThePathAsTheSaveDialogAnswersIt) {
  // The bytes ff and fe occur in no UTF-8 text, and a JSON string has to be UTF-8, so this path
  // cannot be passed as it is. Its folder alone is enough to give plain.docx a handle too.
  const fs::path folder = tmp_dir() / "Exporte \xff\xfe";
  fs::create_directories(folder);
  struct Case {
    const char* command;
    std::string name;
  } cases[] = {{"export_text_file", "t\xe9.txt"}, {"export_docx", "plain.docx"}};
  for (const auto& c : cases) {
    const fs::path target = folder / c.name;
    const std::string handle = tallow::path_handle(target.string());
    ASSERT_EQ(handle.rfind("file://", 0), 0u);
    Json args = {{"filePath", handle}};
    if (std::string(c.command) == "export_docx")
      args["transcript"] = fixture();
    else
      args["contents"] = "words";
    auto r = tallow::testing::call_command(c.command, args);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
    EXPECT_TRUE(fs::is_regular_file(target)) << c.command;
  }
  EXPECT_EQ(slurp(folder / "t\xe9.txt"), "words");
  // The listing shows the files under their raw bytes, with none named after the escaped form of
  // the handle.
  EXPECT_EQ(dir_entries(folder), (std::vector<std::string>{"plain.docx", "t\xe9.txt"}));
  // A plain path is its own handle.
  auto r = tallow::testing::call_command(
      "export_text_file", {{"filePath", (tmp_dir() / "plain.txt").string()}, {"contents", "x"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(tmp_dir() / "plain.txt"), "x");
}
