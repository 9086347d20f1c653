/*
 * Averages each interleaved frame into one 16-bit sample and reports the loudest frame's level,
 * from which the meter's next value follows. The three mixers share the frame count and the
 * maximum, and differ in how they centre, scale and limit samples. They append to the output
 * without clearing it, so a caller reusing the vector must empty it first.
 */
#include "recorder/mixdown.h"

#include <algorithm>
#include <cmath>

namespace tallow::recorder {

namespace {

// Keeps the largest level; NaN never wins.
void keep_max(float& best, float level) {
  if (level > best) best = level;
}

size_t whole_frames(size_t count, uint16_t& channels) {
  // Taken by reference so the caller's own stride and divisor become 1 too, avoiding a division by
  // zero.
  if (channels == 0) channels = 1;
  return count / channels;
}

}  // namespace

float mix_down_f32(const float* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out) {
  size_t frames = whole_frames(count, channels);
  float best = 0.0f;
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = samples + f * channels;
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += frame[c];
    float m = sum / static_cast<float>(channels);
    keep_max(best, std::fabs(m));
    int16_t s = 0;
    // NaN passes through clamp, and converting it to an integer is undefined, hence the check. A
    // mean of 0.5 gives 16383, and -1 gives -32767.
    if (!std::isnan(m)) s = static_cast<int16_t>(std::clamp(m, -1.0f, 1.0f) * 32767.0f);
    out.push_back(s);
  }
  return best;
}

float mix_down_i16(const int16_t* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out) {
  size_t frames = whole_frames(count, channels);
  float best = 0.0f;
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* frame = samples + f * channels;
    int64_t sum = 0;  // wide enough for any channel count
    for (uint16_t c = 0; c < channels; ++c) sum += frame[c];
    auto m = static_cast<int32_t>(sum / channels);
    // The 32-bit mean lets abs(-32768) fit; that level is slightly above 1.
    keep_max(best, static_cast<float>(std::abs(m)) / 32767.0f);
    out.push_back(static_cast<int16_t>(m));
  }
  return best;
}

float mix_down_u16(const uint16_t* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out) {
  size_t frames = whole_frames(count, channels);
  float best = 0.0f;
  for (size_t f = 0; f < frames; ++f) {
    const uint16_t* frame = samples + f * channels;
    int64_t sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += static_cast<int64_t>(frame[c]) - 32768;
    auto m = static_cast<int32_t>(std::clamp<int64_t>(sum / channels, -32768, 32767));
    keep_max(best, static_cast<float>(std::abs(m)) / 32767.0f);
    out.push_back(static_cast<int16_t>(m));
  }
  return best;
}

float next_peak(float previous, float buffer_level) {
  if (buffer_level > 0.0f) return buffer_level;
  return std::max(previous * 0.85f, 0.0f);
}

}  // namespace tallow::recorder
