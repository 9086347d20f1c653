// DOCX export of a 4-hour transcript with 5,000 segments (goal: under 1 s).
// Reports the best and median of several runs, and, as a reference measured in the same
// process, the plain-text export of a text of the same size as the document's XML.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "exports/exports.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fixed seed and the plain remainders of `rng()` give the same transcript on every run, so
// timings can be compared between builds. The word list mixes in `<ok>` and `&`, which XML must
// escape, and multi-byte UTF-8 such as `café`.
tallow::ExportTranscript four_hours() {
  static const char* kWords[] = {"the",     "budget", "review", "we",   "should",
                                 "ship",    "next",   "week",   "and",  "café",
                                 "numbers", "look",   "fine",   "<ok>", "&",
                                 "quarter", "plan",   "agreed", "team", "“quoted”"};
  std::mt19937 rng(42);
  tallow::ExportTranscript t;
  t.title = "Four-hour planning session.mp4";
  const int n = 5000;
  // 14,400 s over 5,000 segments is 2.88 s each. With the 0.1 s gap below, the first segment runs
  // from 0 to 2.78 and the second starts at 2.88.
  const double span = 4 * 3600.0 / n;
  int speaker = 0;
  for (int i = 0; i < n; ++i) {
    // A new speaker is drawn for about one segment in three and may be the same one again, so
    // neighbouring segments often share a speaker.
    if (rng() % 3 == 0) speaker = static_cast<int>(rng() % 4);
    std::string text;
    int words = 8 + static_cast<int>(rng() % 30);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    }
    t.segments.push_back(
        {i * span, (i + 1) * span - 0.1, "Speaker " + std::to_string(speaker + 1), text});
  }
  return t;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / "tallowmere-bench-docx";
  fs::create_directories(dir);
  auto transcript = four_hours();
  // Relies on the document's XML being the third part that `docx_parts` returns; another order
  // there would give the reference text the wrong size.
  size_t xml_size = tallow::docx_parts(transcript)[2].second.size();
  std::string text(xml_size, 'x');

  const int runs = 7;
  std::vector<double> docx, txt;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = tallow::write_transcript_docx((dir / "bench.docx").string(), transcript);
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "[bench] docx export failed: %s\n", r.error().c_str());
      return 1;
    }
    auto s = tallow::write_text_export((dir / "bench.txt").string(), text);
    auto t2 = Clock::now();
    if (!s) {
      std::fprintf(stderr, "[bench] text export failed: %s\n", s.error().c_str());
      return 1;
    }
    docx.push_back(ms(t1 - t0));
    txt.push_back(ms(t2 - t1));
  }
  // Sorting puts the best run at the front and the median at index 3 of 7; an even `runs` would
  // have no single middle element.
  std::sort(docx.begin(), docx.end());
  std::sort(txt.begin(), txt.end());
  auto size = fs::file_size(dir / "bench.docx");
  std::printf("docx export, 5000 segments / 4 h: best %.1f ms, median %.1f ms (goal < 1000 ms)\n",
              docx.front(), docx[runs / 2]);
  std::printf("  document.xml %zu bytes, package %ju bytes\n", xml_size,
              static_cast<uintmax_t>(size));
  // The 0.001 ms floor keeps the ratio from dividing by zero.
  std::printf("reference: text export of %zu bytes: median %.1f ms; ratio docx/text %.1f\n",
              xml_size, txt[runs / 2], docx[runs / 2] / std::max(txt[runs / 2], 0.001));
  fs::remove_all(dir);
  // Exit status 2 means the median missed the goal, while 1 means an export failed.
  return docx[runs / 2] < 1000.0 ? 0 : 2;
}
