// Mono 16-bit PCM WAV files: a 44-byte header, then the samples, little-endian, through
// an 8 KiB buffer. The header's two sizes are kept true as the file grows: every time the
// buffer reaches the file (when it is full, and at least once per second of audio) both
// sizes are rewritten, so a process killed mid-recording leaves a file that readers take
// whole, short of what was still buffered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace tallow::recorder {

inline constexpr size_t kWavHeaderBytes = 44;
// The most sample bytes a WAV file can describe: the RIFF size (36 + data) must fit
// 32 bits, and the data holds whole 16-bit samples.
inline constexpr uint64_t kWavMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;

// The 44-byte header of a mono 16-bit file at `sample_rate` holding `data_bytes` of
// samples; without a size both sizes read 0.
std::string wav_header(uint32_t sample_rate, std::optional<uint32_t> data_bytes);

class WavWriter {
 public:
  // Creates the file with the header of an empty file. Never follows a link and never replaces
  // an existing file. Permission bits 0666 before the file-creation mask. The error is
  // the operating system's text.
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                   uint32_t sample_rate,
                                                   uint64_t max_data_bytes = kWavMaxDataBytes);

  // Releasing an unfinalised writer completes the header and flushes, ignoring failures.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends samples. Samples that would take the data past the size limit are dropped,
  // and so are the samples of a write that failed and all that follow in this call;
  // either way the file stays well-formed (its header describes the whole samples that
  // reached it) and the error says why.
  Status write(std::span<const int16_t> samples);

  // Writes the buffered samples and both sizes into the header now.
  Status sync();

  // Asks the system to put what was written on the disk (fdatasync); the file's data
  // only, without touching the buffer, so it may run while another thread writes.
  Status sync_to_disk() const;

  // Writes the buffered samples and both sizes into the header, and closes the file.
  Status finalize();

  // Sample bytes accepted so far (written or buffered).
  uint64_t data_bytes() const { return written_ + fill_; }

 private:
  WavWriter(int fd, uint32_t sample_rate, uint64_t max_data_bytes)
      : fd_(fd),
        max_data_(max_data_bytes),
        flush_at_(std::min<size_t>(sizeof buf_, std::max<size_t>(2, size_t{sample_rate} * 2))) {}
  Status flush_buffer();
  Status write_sizes();

  UniqueFd fd_;
  uint64_t max_data_;
  size_t flush_at_;       // buffered bytes that go to the file: a full buffer or a second
  uint64_t written_ = 0;  // sample bytes in the file after the header
  size_t fill_ = 0;
  unsigned char buf_[8192];
};

}  // namespace tallow::recorder
