// The WAV writer: exact header bytes, sizes completed on every ending, no replaced files,
// no followed links, and the 4 GiB limit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(slurp(p), expected_header(bytes({0, 0, 0, 0}), bytes({0, 0, 0, 0})));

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

}  // namespace
}  // namespace tallow::recorder
