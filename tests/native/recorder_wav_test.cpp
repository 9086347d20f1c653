// The WAV writer: exact header bytes, sizes kept true as the file grows and completed on
// every ending (a killed process, a failed write), no replaced files, no followed links,
// and the 4 GiB limit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recorder/wav_writer.h"

namespace tallow::recorder {
namespace {

namespace fs = std::filesystem;

fs::path tmp() {
  return fs::path(std::getenv("TMPDIR"));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The header of a 48 kHz file, byte by byte, with `riff` and `data` as the two sizes.
std::string expected_header(std::string riff, std::string data) {
  return "RIFF" + riff + "WAVE" + "fmt " + bytes({16, 0, 0, 0}) + bytes({1, 0}) + bytes({1, 0}) +
         bytes({0x80, 0xBB, 0, 0}) + bytes({0x00, 0x77, 0x01, 0}) + bytes({2, 0}) + bytes({16, 0}) +
         "data" + data;
}

TEST(WavWriter, HeaderIsExactBeforeAndAfterFinalising) {
  fs::path p = tmp() / "a.wav";
  auto w = WavWriter::create(p, 48000);
  ASSERT_TRUE(w) << w.error();
  // A new file is already a valid, empty WAV.
  EXPECT_EQ(slurp(p), expected_header(bytes({36, 0, 0, 0}), bytes({0, 0, 0, 0})));

  std::vector<int16_t> samples = {0, 1, -1, 32767, -32768};
  ASSERT_TRUE((*w)->write(samples));
  ASSERT_TRUE((*w)->finalize());
  std::string file = slurp(p);
  ASSERT_EQ(file.size(), 44u + 10u);
  EXPECT_EQ(file.substr(0, 44), expected_header(bytes({46, 0, 0, 0}), bytes({10, 0, 0, 0})));
  EXPECT_EQ(file.substr(44), bytes({0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
}

TEST(WavWriter, ReleasingWithoutFinalisingCompletesTheHeader) {
  fs::path p = tmp() / "released.wav";
  {
    auto w = WavWriter::create(p, 48000);
    ASSERT_TRUE(w);
    std::vector<int16_t> samples(5000, 7);  // more than the 8 KiB buffer holds
    ASSERT_TRUE((*w)->write(samples));
  }
  std::string file = slurp(p);
  ASSERT_EQ(file.size(), 44u + 10000u);
  EXPECT_EQ(file.substr(0, 44),
            expected_header(bytes({0x34, 0x27, 0, 0}), bytes({0x10, 0x27, 0, 0})));

  // Released before any sample: a complete, empty file.
  fs::path e = tmp() / "empty.wav";
  { ASSERT_TRUE(WavWriter::create(e, 48000)); }
  EXPECT_EQ(slurp(e), expected_header(bytes({36, 0, 0, 0}), bytes({0, 0, 0, 0})));
}

TEST(WavWriter, LibsndfileReadsWhatItWrote) {
  fs::path p = tmp() / "read.wav";
  auto w = WavWriter::create(p, 16000);
  ASSERT_TRUE(w);
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  ASSERT_TRUE((*w)->write(samples));
  ASSERT_TRUE((*w)->finalize());

  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.frames, 16000);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<int16_t> back(16000);
  EXPECT_EQ(sf_read_short(f, back.data(), 16000), 16000);
  sf_close(f);
  EXPECT_EQ(back, samples);
}

TEST(WavWriter, NeverReplacesAFileNorFollowsALink) {
  fs::path existing = tmp() / "existing.wav";
  std::ofstream(existing) << "keep me";
  auto w = WavWriter::create(existing, 48000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(existing), "keep me");

  // A link planted where the recording goes, even a dangling one, is not followed.
  fs::path target = tmp() / "target";
  fs::path link = tmp() / "link.wav";
  fs::create_symlink(target, link);
  auto l = WavWriter::create(link, 48000);
  ASSERT_FALSE(l);
  EXPECT_FALSE(fs::exists(target));

  auto missing = WavWriter::create(tmp() / "no" / "such" / "x.wav", 48000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(WavWriter, CreatedWithModeBeforeTheMask) {
  mode_t old = ::umask(027);
  fs::path p = tmp() / "mode.wav";
  { ASSERT_TRUE(WavWriter::create(p, 48000)); }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WavWriter, StopsWritingAtTheSizeLimitWithAConsistentHeader) {
  fs::path p = tmp() / "limit.wav";
  auto w = WavWriter::create(p, 48000, /*max_data_bytes=*/9);  // rounds down to 4 samples
  ASSERT_TRUE(w);
  std::vector<int16_t> three = {1, 2, 3};
  EXPECT_TRUE((*w)->write(three));
  auto over = (*w)->write(three);
  EXPECT_FALSE(over);
  EXPECT_EQ(over.error(), "the recording reached the largest size a WAV file can hold");
  EXPECT_FALSE((*w)->write(three));
  EXPECT_EQ((*w)->data_bytes(), 8u);
  ASSERT_TRUE((*w)->finalize());
  std::string file = slurp(p);
  ASSERT_EQ(file.size(), 44u + 8u);
  EXPECT_EQ(file.substr(4, 4), bytes({44, 0, 0, 0}));
  EXPECT_EQ(file.substr(40, 4), bytes({8, 0, 0, 0}));
  // The real limit leaves room for the RIFF size.
  EXPECT_EQ(kWavMaxDataBytes, 4294967258ull);
  EXPECT_LE(kWavMaxDataBytes + 36, 0xFFFFFFFFull);
}

uint32_t u32_at(const std::string& file, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[offset + i]);
  return v;
}

TEST(WavWriter, HeaderStaysTrueAsTheFileGrows) {
  // At a low rate a full buffer would hold more than a second: the writer goes to the file
  // once per second of audio all the same. At a common rate the 8 KiB buffer is the bound.
  for (uint32_t rate : {1000u, 2000u, 16000u, 48000u}) {
    SCOPED_TRACE(rate);
    fs::path p = tmp() / ("grow-" + std::to_string(rate) + ".wav");
    auto w = WavWriter::create(p, rate);
    ASSERT_TRUE(w);
    std::vector<int16_t> chunk(rate / 10, 123);  // a tenth of a second
    uint64_t on_disk_before = 0;
    int header_moves = 0;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE((*w)->write(chunk));
      std::string file = slurp(p);
      uint32_t data = u32_at(file, 40);
      ASSERT_EQ(data, file.size() - 44) << "after " << i + 1 << " tenths";
      ASSERT_EQ(u32_at(file, 4), data + 36);
      // What is still only in memory is never more than a second of audio.
      ASSERT_LE((*w)->data_bytes() - data, 2ull * rate);
      if (data != on_disk_before) ++header_moves;
      on_disk_before = data;
    }
    EXPECT_GE(header_moves, 4);  // five seconds of audio: at least once a second
    ASSERT_TRUE((*w)->sync());
    EXPECT_EQ(u32_at(slurp(p), 40), (*w)->data_bytes());
    ASSERT_TRUE((*w)->sync_to_disk());
  }
}

TEST(WavWriter, KilledMidRecordingLeavesAReadableFile) {
  fs::path p = tmp() / "killed.wav";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The recording process: 2.5 s of audio in 20 ms buffers, then it waits to be killed.
    auto w = WavWriter::create(p, 16000);
    if (!w) ::_exit(1);
    std::vector<int16_t> buffer(320);
    for (int i = 0; i < 125; ++i) {
      for (size_t k = 0; k < buffer.size(); ++k) buffer[k] = static_cast<int16_t>(i * 100 + k);
      if (!(*w)->write(buffer)) ::_exit(2);
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  // All but what the buffer held: within a second of the 40000 samples written.
  EXPECT_GT(info.frames, 40000 - 16000);
  EXPECT_LE(info.frames, 40000);
  std::vector<int16_t> back(static_cast<size_t>(info.frames));
  EXPECT_EQ(sf_read_short(f, back.data(), info.frames), info.frames);
  sf_close(f);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[320], 100);
  EXPECT_EQ(fs::file_size(p), 44 + 2 * static_cast<uintmax_t>(info.frames));
}

TEST(WavWriter, FailedWriteKeepsTheHeaderTrue) {
  fs::path p = tmp() / "full.wav";
  auto w = WavWriter::create(p, 48000);
  ASSERT_TRUE(w);
  Status failed;
  {
    // Writes past 44 + 3001 bytes fail, as on a full disk.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto old = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = saved;
    r.rlim_cur = 44 + 3001;
    ::setrlimit(RLIMIT_FSIZE, &r);
    std::vector<int16_t> samples(5000, 9);
    failed = (*w)->write(samples);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ((*w)->data_bytes(), 3000u);  // whole samples only
  std::string file = slurp(p);
  EXPECT_EQ(u32_at(file, 40), 3000u);
  EXPECT_EQ(u32_at(file, 4), 3036u);
  ASSERT_TRUE((*w)->finalize());
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, 1500);
  sf_close(f);
}

}  // namespace
}  // namespace tallow::recorder
