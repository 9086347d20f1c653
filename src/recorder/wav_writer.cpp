#include "recorder/wav_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/atomic_file.h"

namespace tallow::recorder {

namespace {

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes all of `data` at `offset`; on failure answers the errno and how much was written.
int pwrite_all(int fd, const unsigned char* data, size_t size, off_t offset, size_t& done) {
  done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string wav_header(uint32_t sample_rate, std::optional<uint32_t> data_bytes) {
  std::string h;
  h.reserve(kWavHeaderBytes);
  h += "RIFF";
  put_u32(h, data_bytes ? 36 + *data_bytes : 0);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 16);               // size of the format chunk
  put_u16(h, 1);                // integer PCM
  put_u16(h, 1);                // channels
  put_u32(h, sample_rate);      // frames per second
  put_u32(h, sample_rate * 2);  // bytes per second
  put_u16(h, 2);                // block align
  put_u16(h, 16);               // bits per sample
  h += "data";
  put_u32(h, data_bytes.value_or(0));
  return h;
}

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     uint32_t sample_rate,
                                                     uint64_t max_data_bytes) {
  if (path.native().find('\0') != std::string::npos) return err(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  std::unique_ptr<WavWriter> w(new WavWriter(fd, sample_rate, max_data_bytes & ~1ull));
  std::string header = wav_header(sample_rate, 0u);
  size_t done = 0;
  if (int e = pwrite_all(fd, reinterpret_cast<const unsigned char*>(header.data()), header.size(),
                         0, done)) {
    w->fd_.reset();
    ::unlink(path.c_str());
    return err(os_error_text(e));
  }
  return w;
}

WavWriter::~WavWriter() {
  if (!fd_) return;
  (void)flush_buffer();
  (void)write_sizes();
}

Status WavWriter::write(std::span<const int16_t> samples) {
  if (!fd_) return err(os_error_text(EBADF));
  for (int16_t s : samples) {
    if (data_bytes() + 2 > max_data_)
      return err("the recording reached the largest size a WAV file can hold");
    auto u = static_cast<uint16_t>(s);
    buf_[fill_++] = static_cast<unsigned char>(u & 0xFF);
    buf_[fill_++] = static_cast<unsigned char>(u >> 8);
    if (fill_ >= flush_at_) {
      if (Status f = flush_buffer(); !f) return f;
    }
  }
  return {};
}

Status WavWriter::sync() {
  if (!fd_) return err(os_error_text(EBADF));
  return flush_buffer();
}

Status WavWriter::sync_to_disk() const {
  if (!fd_) return err(os_error_text(EBADF));
  if (::fdatasync(fd_.get()) != 0) return err(os_error_text(errno));
  return {};
}

// Writes the buffer after the samples already in the file, then both sizes into the
// header, so the header always describes what the file holds. Bytes that could not be
// written are dropped, keeping whole samples only, so the data stays aligned; the sizes
// are still brought up to date (rewriting them needs no new room on the disk).
Status WavWriter::flush_buffer() {
  if (fill_ == 0) return {};
  size_t done = 0;
  int e = pwrite_all(fd_.get(), buf_, fill_, static_cast<off_t>(kWavHeaderBytes + written_), done);
  written_ += e == 0 ? done : (done & ~size_t{1});
  fill_ = 0;
  Status sized = write_sizes();
  if (e) return err(os_error_text(e));
  return sized;
}

Status WavWriter::write_sizes() {
  auto data = static_cast<uint32_t>(written_);
  std::string header = wav_header(0, data);  // only the two sizes are used
  unsigned char riff[4], size[4];
  std::memcpy(riff, header.data() + 4, 4);
  std::memcpy(size, header.data() + 40, 4);
  size_t done = 0;
  if (int e = pwrite_all(fd_.get(), riff, 4, 4, done)) return err(os_error_text(e));
  if (int e = pwrite_all(fd_.get(), size, 4, 40, done)) return err(os_error_text(e));
  return {};
}

Status WavWriter::finalize() {
  if (!fd_) return err(os_error_text(EBADF));
  Status flushed = flush_buffer();
  Status sized = write_sizes();
  const int closed = fd_.close();
  if (!flushed) return flushed;
  if (!sized) return sized;
  if (closed) return err(os_error_text(closed));
  return {};
}

}  // namespace tallow::recorder
