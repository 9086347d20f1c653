// Turns one buffer of interleaved input samples into mono signed 16-bit samples and
// measures its level, and the level meter's decay between buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tallow::recorder {

// Each function mixes the buffer's whole frames (`count` samples, `channels` per frame,
// at least 1; the samples of a trailing incomplete frame are ignored) down to one
// channel, appends one sample per frame to `out` and answers the buffer's level: the
// largest frame level, 1.0 for a full-scale frame, 0 when the buffer holds no frame.
// Not-a-number levels never count.
//
// 32-bit float: the frame's mean, clamped to -1..1 and scaled by 32767 (truncated toward
// zero; a NaN mean gives 0); its level is the unclamped absolute mean, so a frame beyond
// full scale measures above 1.
float mix_down_f32(const float* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out);
// Signed 16-bit: the frame's sum divided by the channel count, truncated toward zero;
// level |mean| / 32767.
float mix_down_i16(const int16_t* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out);
// Unsigned 16-bit (32768 is silence): as signed after subtracting 32768 from each sample.
float mix_down_u16(const uint16_t* samples, size_t count, uint16_t channels,
                   std::vector<int16_t>& out);

// The meter after one buffer of level `buffer_level`: that level when above 0, else the
// previous one fallen by 15 %.
float next_peak(float previous, float buffer_level);

}  // namespace tallow::recorder
