// Time and peak memory of listing a large local library.
//
//   bench_library_list [--files N] [--segments M] [--keep DIR]
//
// Builds N transcripts of M segments each under a temporary application data folder
// (or DIR), then lists them with `list_local_transcript_files`, twice (the second run
// with the files in the page cache). Reference in the same process: reading every file's
// bytes and nothing else, so the ratio shows what parsing costs over the I/O floor. The
// peak resident memory of the listing is measured after resetting the kernel's
// high-water mark, beside the library's total size.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/atomic_file.h"
#include "library/transcript_store.h"
#include "shell/app_paths.h"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

long vm_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_secs() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, segments = 200;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--segments")) segments = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--keep")) keep = argv[i + 1];
  }
  fs::path root;
  if (keep.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "bench-library-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  } else {
    root = keep;
    fs::create_directories(root);
  }
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  fs::path dir = *transcripts_dir();

  uint64_t total = 0;
  size_t existing = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  auto t_build = std::chrono::steady_clock::now();
  if (existing != static_cast<size_t>(files)) {
    std::mt19937 gen(7);
    const char* words[] = {"the", "meeting", "starts", "at", "nine", "and", "we", "will", "discuss",
                           "budget", "plans", "for", "next", "quarter", "caf\xC3\xA9", "okay"};
    for (int f = 0; f < files; ++f) {
      LocalTranscript t;
      t.id = "job_" + std::to_string(f);
      t.title = "Recording " + std::to_string(f);
      t.created_at = 1'700'000'000 + static_cast<int64_t>(gen() % 1'000'000);
      t.source = "cloud";
      t.duration_seconds = segments * 4.2;
      t.segments.reserve(segments);
      for (int s = 0; s < segments; ++s) {
        std::string text;
        int n = 8 + static_cast<int>(gen() % 16);
        for (int w = 0; w < n; ++w) {
          if (w) text += ' ';
          text += words[gen() % 16];
        }
        t.segments.push_back({s * 4.2, s * 4.2 + 3.9, "Speaker " + std::to_string(s % 3), text});
      }
      std::ofstream(dir / (t.id + ".json"), std::ios::binary) << write_local_transcript(t);
    }
    std::printf("built %d files of %d segments in %.1f s\n", files, segments, secs_since(t_build));
  }
  for (auto& e : fs::directory_iterator(dir)) total += e.file_size();

  // Reference: the bytes alone.
  auto t_ref = std::chrono::steady_clock::now();
  std::string buf;
  FileError fe;
  uint64_t read_bytes = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (read_whole_file(e.path(), buf, fe)) read_bytes += buf.size();
  double ref = secs_since(t_ref);

  long rss_before = vm_kib("VmRSS:");
  double best = 1e9;
  size_t rows = 0;
  long peak = 0;
  for (int run = 0; run < 2; ++run) {
    reset_peak();
    double c0 = cpu_secs();
    auto t0 = std::chrono::steady_clock::now();
    auto list = list_local_transcript_files();
    double dt = secs_since(t0);
    double cpu = cpu_secs() - c0;
    peak = std::max(peak, vm_kib("VmHWM:"));
    if (!list) {
      std::fprintf(stderr, "listing failed: %s\n", list.error().c_str());
      return 1;
    }
    rows = list->size();
    best = std::min(best, dt);
    std::printf("run %d: listed %zu rows in %.3f s (%.3f s of CPU over its threads)\n", run + 1,
                rows, dt, cpu);
  }
  std::printf("library: %.1f MiB in %d files; reading the bytes alone: %.3f s (%.1f MiB)\n",
              total / 1048576.0, files, ref, read_bytes / 1048576.0);
  std::printf("listing: %.3f s (%.2fx the byte read); peak resident %.1f MiB (%.1f MiB before the listing)\n",
              best, best / ref, peak / 1024.0, rss_before / 1024.0);
  if (keep.empty()) fs::remove_all(root);
  return rows == static_cast<size_t>(files) ? 0 : 1;
}
