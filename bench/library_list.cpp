// Time and peak memory of listing a large local library.
//
//   bench_library_list [--files N[,N...]] [--segments M] [--keep DIR]
//
// For each N (default 10,000 and 40,000) builds N transcripts of M segments (default
// 200) each under a temporary application data folder (or DIR/N, kept for the next run),
// then lists them with `list_local_transcript_rows` (what the page command calls): the
// first listing of the process (every file read and parsed, from the disk: the files are
// written back and dropped from the page cache first, as a library is after a restart),
// then three repeated listings (nothing changed, and the folder's watch vouches for every
// file but links) and three answers of the page command `list_local_transcripts` (the
// rows as JSON as the bridge hands them over, from the command's task; the first is
// written, the others are the text kept while no row changed). Reference in the same
// process: reading every file's bytes and nothing else, also from the disk (dropped from
// the page cache before it too), so the ratio shows what parsing costs over the I/O floor.
// The share of the files' pages still cached after each drop is printed (mincore over a
// sample). The peak resident memory of each step is measured after resetting the kernel's
// high-water mark, beside the library's total size; each size runs in a fresh process of
// its own. Then the index file: its whole write, and five saves each followed by a listing
// with the index written after each (as the listing did before) against the same with the
// write waiting for its time (one write for the five). Goals: first listing of 10,000 under 0.5 s,
// repeated listing of 40,000 under 100 ms, memory under 64 MiB at 40,000.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/command_table.h"
#include "library/listing.h"
#include "library/transcript_store.h"
#include "platform/inotify_watcher.h"
#include "shell/bridge.h"
#include "shell/command_registry.h"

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

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double cpu_secs() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes `files` transcripts of `segments` segments into `dir` unless it holds that many.
void build_library(const fs::path& dir, int files, int segments) {
  size_t existing = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  if (existing == static_cast<size_t>(files)) return;
  auto t_build = std::chrono::steady_clock::now();
  std::mt19937 gen(7);
  const char* words[] = {"the",  "meeting", "starts",      "at",     "nine",  "and",
                         "we",   "will",    "discuss",     "budget", "plans", "for",
                         "next", "quarter", "caf\xC3\xA9", "okay"};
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

// Writes the files' pages back and drops them from the page cache, so the next read of
// each comes from the disk.
void drop_from_page_cache(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);  // a dirty page cannot be dropped
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The share of the pages of a sample of about 200 of the files that is in the page cache.
double cached_share(const fs::path& dir) {
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  const size_t step = std::max<size_t>(1, files.size() / 200);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t in = 0, all = 0;
  for (size_t k = 0; k < files.size(); k += step) {
    int fd = ::open(files[k].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_t size = static_cast<size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        std::vector<unsigned char> vec((size + page - 1) / page);
        if (::mincore(map, size, vec.data()) == 0) {
          for (unsigned char v : vec) in += v & 1;
          all += vec.size();
        }
        ::munmap(map, size);
      }
    }
    ::close(fd);
  }
  return all ? static_cast<double>(in) / static_cast<double>(all) : 0.0;
}

// Calls the page command as the bridge does and waits for its one answer, which comes
// from the command's task through the page queue (drained where it is posted: no window
// thread here).
void call_listing(const CommandTable& table, const std::function<void(Reply)>& take) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> got;
  table.dispatch("list_local_transcripts", Json::object(), [&](Reply r) {
    std::lock_guard<std::mutex> lk(m);
    got = std::move(r);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return got.has_value(); });
  take(std::move(*got));
}

struct Step {
  double secs = 0, cpu = 0;
  long peak_kib = 0;
};

template <class F>
Step measure(F&& f) {
  reset_peak();
  double c0 = cpu_secs();
  auto t0 = std::chrono::steady_clock::now();
  f();
  Step s{secs_since(t0), cpu_secs() - c0, vm_kib("VmHWM:")};
  return s;
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One library of `files` transcripts; answers false when a listing fails or misses rows.
bool run_size(const fs::path& root, int files, int segments) {
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  fs::path dir = *transcripts_dir();
  build_library(dir, files, segments);
  uint64_t total = 0;
  for (auto& e : fs::directory_iterator(dir)) total += e.file_size();

  // Reference: the bytes alone, from the disk.
  drop_from_page_cache(dir);
  double ref_cached = cached_share(dir);
  auto t_ref = std::chrono::steady_clock::now();
  std::string buf;
  FileError fe;
  uint64_t read_bytes = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (read_whole_file(e.path(), buf, fe)) read_bytes += buf.size();
  std::string().swap(buf);
  double ref = secs_since(t_ref);

  long rss_before = vm_kib("VmRSS:");
  bool ok = true;
  auto check = [&](size_t rows) {
    if (rows != static_cast<size_t>(files)) {
      std::fprintf(stderr, "listed %zu rows of %d\n", rows, files);
      ok = false;
    }
  };
  drop_from_page_cache(dir);
  double first_cached = cached_share(dir);
  uint64_t parses0 = listing_stats().parses;
  Step first = measure([&] { check(list_local_transcript_rows()->size()); });
  uint64_t first_parses = listing_stats().parses - parses0;
  long rss_kept = vm_kib("VmRSS:");

  std::vector<double> again_t, answer_t;
  long again_peak = 0, answer_peak = 0;
  double again_cpu = 0;
  parses0 = listing_stats().parses;
  for (int i = 0; i < 3; ++i) {
    Step s = measure([&] { check(list_local_transcript_rows()->size()); });
    again_t.push_back(s.secs);
    again_cpu = std::max(again_cpu, s.cpu);
    again_peak = std::max(again_peak, s.peak_kib);
  }
  uint64_t again_parses = listing_stats().parses - parses0;
  CommandTable table;
  register_library_commands(table);
  size_t answer_bytes = 0;
  std::string envelope;     // the last answer, checked once the answers are measured
  EncodedJson long_answer;  // or the last one handed over as it is
  for (int i = 0; i < 3; ++i) {
    Step s = measure([&] {
      call_listing(table, [&](Reply r) {
        if (!r.ok()) {
          std::fprintf(stderr, "listing failed: %s\n", r.error().c_str());
          ok = false;
          return;
        }
        // As the page bridge hands it over: a long answer as it is (the page fetches it),
        // a short one in its envelope.
        if (r.encoded() && r.encoded()->view().size() >= kFetchedAnswerBytes) {
          answer_bytes = r.encoded()->view().size();
          if (i == 2) long_answer = std::move(*r.encoded());
          return;
        }
        std::string text = r.encoded() ? encode_bridge_ok(std::move(*r.encoded()))
                                       : encode_bridge_ok(r.plain()->value());
        answer_bytes = text.size();
        if (i == 2)
          envelope = std::move(text);
        else
          EncodedJson::recycle(std::move(text));  // as the page bridge does once it is sent
      });
    });
    answer_t.push_back(s.secs);
    answer_peak = std::max(answer_peak, s.peak_kib);
  }
  if (!long_answer.view().empty()) envelope = encode_bridge_ok(std::move(long_answer));
  if (!envelope.empty()) {
    Json parsed = Json::parse(envelope, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value")) {
      std::fprintf(stderr, "the answer is not a bridge envelope\n");
      ok = false;
    } else {
      check(parsed["value"].size());
    }
  }

  // The index file: the first listing's write (waiting for its time) made now, whole; then
  // five saves, each followed by a listing, as the listing wrote the index before (again
  // after each: the reference, made here by asking for the write at once) and as it does
  // now (the write waits for its time, then one write holds the five).
  const fs::path index = dir / ".listing-index";
  Step index_whole = measure([] { wait_for_listing_index(); });
  const uint64_t index_bytes = fs::exists(index) ? fs::file_size(index) : 0;
  constexpr int kSaves = 5;
  int saved = 0;
  auto save_and_list = [&] {
    std::string id = "job_" + std::to_string(saved++ % files);
    auto t = modify_local_transcript(id, [](LocalTranscript& t) { t.title += " (renamed)"; });
    if (!t) {
      std::fprintf(stderr, "save failed: %s\n", t.error().c_str());
      ok = false;
    }
    check(list_local_transcript_rows()->size());
  };
  uint64_t writes0 = listing_stats().index_writes;
  Step index_before = measure([&] {
    for (int i = 0; i < kSaves; ++i) {
      save_and_list();
      wait_for_listing_index();
    }
  });
  const uint64_t writes_before = listing_stats().index_writes - writes0;
  writes0 = listing_stats().index_writes;
  Step index_now = measure([&] {
    for (int i = 0; i < kSaves; ++i) save_and_list();
  });
  const uint64_t writes_meanwhile = listing_stats().index_writes - writes0;
  Step index_due = measure([] { wait_for_listing_index(); });
  const uint64_t writes_now = listing_stats().index_writes - writes0;

  std::printf(
      "%d files, %.1f MiB of JSON; reading the bytes alone, from the disk: %.3f s (%.1f MiB; "
      "%.0f%% of the pages cached before)\n",
      files, total / 1048576.0, ref, read_bytes / 1048576.0, ref_cached * 100);
  std::printf(
      "  first listing:    %7.3f s from the disk (%.0f%% of the pages cached before; %.2fx the "
      "byte read), %.3f s of CPU over its threads, %llu files parsed; "
      "peak resident %.1f MiB (%.1f MiB before, %.1f MiB after)\n",
      first.secs, first_cached * 100, first.secs / ref, first.cpu,
      static_cast<unsigned long long>(first_parses), first.peak_kib / 1024.0, rss_before / 1024.0,
      rss_kept / 1024.0);
  std::printf(
      "  repeated listing: %7.3f s median of 3 (%.3f s of CPU), %llu files parsed; peak resident "
      "%.1f MiB\n",
      median3(again_t), again_cpu, static_cast<unsigned long long>(again_parses),
      again_peak / 1024.0);
  std::printf(
      "  command answer:   %7.3f s first, %.3f s repeated (rows as JSON and encoded, %.1f MiB, "
      "kept while no row changes); peak resident %.1f MiB\n",
      answer_t[0], std::max(answer_t[1], answer_t[2]), answer_bytes / 1048576.0,
      answer_peak / 1024.0);
  std::printf(
      "  index file:       %.1f MiB, written whole in %.3f s (%.3f s of CPU); %d saves, each "
      "followed by a listing: written after each, as before, %.3f s (%.3f s of CPU, %llu writes, "
      "%.1f MiB); now %.3f s (%.3f s of CPU, %llu writes while they ran), then one write when "
      "due %.3f s (%.3f s of CPU; %llu in all)\n",
      index_bytes / 1048576.0, index_whole.secs, index_whole.cpu, kSaves, index_before.secs,
      index_before.cpu, static_cast<unsigned long long>(writes_before),
      writes_before * index_bytes / 1048576.0, index_now.secs, index_now.cpu,
      static_cast<unsigned long long>(writes_meanwhile), index_due.secs, index_due.cpu,
      static_cast<unsigned long long>(writes_now));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The listing hears of changes through the machine's watcher, as in the application.
  set_file_watcher_factory(platform::start_inotify_watcher);
  // The index is written when the benchmark asks for it (`wait_for_listing_index`), never
  // because its delay passed during another step.
  set_listing_index_delay_for_tests(std::chrono::hours(1));
  std::vector<int> sizes = {10000, 40000};
  int segments = 200;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string item;
      while (std::getline(ss, item, ',')) sizes.push_back(std::atoi(item.c_str()));
    } else if (!std::strcmp(argv[i], "--segments")) {
      segments = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--keep")) {
      // Absolute: a relative XDG_DATA_HOME is ignored, and the files would go to the home folder.
      keep = fs::absolute(argv[i + 1]).string();
    }
  }
  bool ok = true;
  if (sizes.size() > 1) {
    // Each size in a fresh process of its own: what one size left in the allocator's
    // pools must not count against the next.
    for (int files : sizes) {
      std::fflush(stdout);
      std::vector<std::string> words = {argv[0], "--files", std::to_string(files), "--segments",
                                        std::to_string(segments)};
      if (!keep.empty()) words.insert(words.end(), {"--keep", keep});
      std::vector<char*> args;
      for (auto& w : words) args.push_back(w.data());
      args.push_back(nullptr);
      pid_t child = fork();
      if (child == 0) {
        execv("/proc/self/exe", args.data());
        _exit(127);
      }
      int status = 0;
      ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0 && ok;
    }
    return ok ? 0 : 1;
  }
  for (int files : sizes) {
    fs::path root;
    if (keep.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "bench-library-XXXXXX").string();
      root = mkdtemp(tmpl.data());
    } else {
      root = fs::path(keep) / std::to_string(files);
      fs::create_directories(root);
    }
    ok = run_size(root, files, segments) && ok;
    if (keep.empty()) fs::remove_all(root);
  }
  return ok ? 0 : 1;
}
