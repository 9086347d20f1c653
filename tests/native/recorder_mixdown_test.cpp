// Mixdown of input buffers to mono 16-bit, and the level meter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recorder/mixdown.h"

namespace tallow::recorder {
namespace {

// NaN fails every ordered comparison, so a maximum taken by comparing can skip it or get stuck on
// it depending on how the comparison is written. The NaN rows below pin the skipping.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A row for mix_down_f32: interleaved samples, channel count, expected mono samples and expected
// level. The level is the largest absolute frame average on a scale where 1.0 is full, and it is
// not clamped.
struct F32Case {
  std::string name;
  std::vector<float> in;
  uint16_t channels;
  std::vector<int16_t> out;
  float level;
};

// A frame is averaged, scaled by 32767 and cut toward zero: (0.25 + 0.75) / 2 = 0.5, and 0.5 *
// 32767 = 16383.5 is stored as 16383. The same cut turns -16383.5 into -16383, so rounding to
// nearest would break these rows.
TEST(Mixdown, Float32) {
  const std::vector<F32Case> cases = {
      {"stereo frame averages, truncated toward zero", {0.25f, 0.75f}, 2, {16383}, 0.5f},
      {"beyond full scale clamps the sample, not the level", {1.5f}, 1, {32767}, 1.5f},
      {"negative full scale is -32767", {-1.0f}, 1, {-32767}, 1.0f},
      {"negative fraction truncates toward zero", {-0.5f}, 1, {-16383}, 0.5f},
      {"a NaN frame writes 0 and never counts as the level", {kNaN, 0.1f}, 1, {0, 3276}, 0.1f},
      {"only NaN leaves the level at 0", {kNaN}, 1, {0}, 0.0f},
      {"a trailing incomplete frame is ignored", {0.5f, 0.5f, 0.9f}, 2, {16383}, 0.5f},
      {"fewer samples than channels: no frame", {0.9f}, 2, {}, 0.0f},
      {"zero channels count as one", {0.5f, -0.25f}, 0, {16383, -8191}, 0.5f},
      {"the largest frame level wins", {0.1f, -0.6f, 0.3f}, 1, {3276, -19660, 9830}, 0.6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> out;
    // The size passed counts samples, not frames, which is why three samples with two channels
    // give one frame and a leftover.
    float level = mix_down_f32(c.in.data(), c.in.size(), c.channels, out);
    EXPECT_EQ(out, c.out);
    EXPECT_FLOAT_EQ(level, c.level);
  }
}

// The average is an integer division that cuts toward zero, and the level is taken from its
// result: (1, 2) sums to 3, gives 1, and measures 1/32767 rather than 1.5/32767.
TEST(Mixdown, Signed16) {
  struct Case {
    std::string name;
    std::vector<int16_t> in;
    uint16_t channels;
    std::vector<int16_t> out;
    float level;
  };
  // The sum needs more than 16 bits: eight channels at 32767 add up to 262136 before the division.
  const std::vector<Case> cases = {
      {"sum -65535 halves toward zero", {-32768, -32767}, 2, {-32767}, 1.0f},
      {"(1, 2) gives 1", {1, 2}, 2, {1}, 1.0f / 32767},
      {"mono most negative sample measures above 1", {-32768}, 1, {-32768}, 32768.0f / 32767},
      {"many channels do not overflow", std::vector<int16_t>(8, 32767), 8, {32767}, 1.0f},
      {"trailing sample ignored", {100, 100, 5000}, 2, {100}, 100.0f / 32767},
      {"silence", {0, 0, 0, 0}, 2, {0, 0}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> out;
    float level = mix_down_i16(c.in.data(), c.in.size(), c.channels, out);
    EXPECT_EQ(out, c.out);
    EXPECT_FLOAT_EQ(level, c.level);
  }
}

// Unsigned samples are centred on 32768, so each is shifted down by that much before it is
// averaged: 40000 becomes 7232, and 0 becomes -32768.
TEST(Mixdown, Unsigned16) {
  struct Case {
    std::string name;
    std::vector<uint16_t> in;
    uint16_t channels;
    std::vector<int16_t> out;
    float level;
  };
  const std::vector<Case> cases = {
      {"0 is the most negative sample", {0}, 1, {-32768}, 32768.0f / 32767},
      {"32768 is silence", {32768}, 1, {0}, 0.0f},
      {"65535 is full scale", {65535}, 1, {32767}, 1.0f},
      {"stereo average", {32768 + 100, 32768 + 300}, 2, {200}, 200.0f / 32767},
      {"odd sample of a stereo buffer ignored", {40000, 40000, 0}, 2, {7232}, 7232.0f / 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> out;
    // The level divides by 32767, as for signed input, so the lowest sample measures slightly
    // above 1.
    float level = mix_down_u16(c.in.data(), c.in.size(), c.channels, out);
    EXPECT_EQ(out, c.out);
    EXPECT_FLOAT_EQ(level, c.level);
  }
}

TEST(Mixdown, PeakFallsFifteenPercentPerSilentBuffer) {
  // A silent buffer multiplies the shown peak by 0.85: 0.8 * 0.85 = 0.68.
  EXPECT_FLOAT_EQ(next_peak(0.8f, 0.0f), 0.68f);
  float p = 0.8f;
  for (int i = 0; i < 10; ++i) p = next_peak(p, 0.0f);
  // Ten silent buffers leave 0.8 * 0.85^10, about 0.1575. The tolerance is there for the error
  // that repeated float products gather.
  EXPECT_NEAR(p, 0.157, 0.001);
  // A louder or quieter buffer replaces the level outright.
  EXPECT_FLOAT_EQ(next_peak(0.9f, 0.2f), 0.2f);
  EXPECT_FLOAT_EQ(next_peak(0.1f, 1.5f), 1.5f);
  // A peak of zero stays at zero, so an idle meter does not move.
  EXPECT_FLOAT_EQ(next_peak(0.0f, 0.0f), 0.0f);
}

}  // namespace
}  // namespace tallow::recorder
