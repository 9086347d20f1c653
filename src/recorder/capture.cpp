#include "recorder/capture.h"

#include <cstdio>

#include "core/json.h"
#include "core/text_util.h"
#include "recorder/devices.h"
#include "recorder/mixdown.h"

namespace tallow::recorder {

Meters& meters() {
  static Meters* m = new Meters();  // shared with audio threads until exit
  return *m;
}

void SampleCallback::operator()(const void* samples, size_t count) {
  std::lock_guard<std::mutex> lk(slot_->m);
  if (!slot_->writer) return;
  mono_.clear();
  float level = 0.0f;
  switch (format_) {
    case SampleFormat::F32:
      level = mix_down_f32(static_cast<const float*>(samples), count, channels_, mono_);
      break;
    case SampleFormat::I16:
      level = mix_down_i16(static_cast<const int16_t*>(samples), count, channels_, mono_);
      break;
    case SampleFormat::U16:
      level = mix_down_u16(static_cast<const uint16_t*>(samples), count, channels_, mono_);
      break;
    default:
      return;
  }
  (void)slot_->writer->write(mono_);  // a failed write loses these samples only
  Meters& m = meters();
  m.frames.fetch_add(mono_.size(), std::memory_order_relaxed);
  m.peak.store(next_peak(m.peak.load(std::memory_order_relaxed), level), std::memory_order_relaxed);
}

namespace {

void on_stream_error(const std::string& error) {
  std::fprintf(stderr, "[tallowmere-recording] capture stream error: %s\n",
               lossy_utf8(error).c_str());
}

Result<std::shared_ptr<AudioDevice>> choose_device(AudioBackend* backend,
                                                   const std::optional<std::string>& name) {
  if (!name) {
    std::shared_ptr<AudioDevice> def = backend ? backend->default_input_device() : nullptr;
    if (!def) return err("no default input device");
    return def;
  }
  if (!backend) return err(std::string("enumerate: ") + kNoAudioSystem);
  auto all = backend->devices();
  if (!all) return err("enumerate: " + all.error());
  for (const auto& d : *all) {
    if (!d || !d->has_input()) continue;
    if (readable_name(*d) == *name) return d;
  }
  return err("input device not found: " + quote_input(*name));
}

// Empties the slot; the writer it held completes its header as it is released.
void release_writer(WriterSlot& slot) {
  std::unique_ptr<WavWriter> w;
  {
    std::lock_guard<std::mutex> lk(slot.m);
    w = std::move(slot.writer);
  }
}

}  // namespace

Result<std::string> run_recorder(AudioBackend* backend,
                                 const std::optional<std::string>& device_name,
                                 const std::filesystem::path& path, const std::string& path_text,
                                 const StopChannel& stop) {
  // 1. The device.
  auto device = choose_device(backend, device_name);
  if (!device) return err(device.error());
  // 2. Its own input configuration.
  auto config = (*device)->default_input_config();
  if (!config) return err("default_input_config: " + config.error());
  // 3. The file.
  auto writer = WavWriter::create(path, config->sample_rate);
  if (!writer) return err("create wav: " + writer.error());
  auto slot = std::make_shared<WriterSlot>();
  slot->writer = std::move(*writer);
  // 4. The stream, with the callback of the device's sample format.
  const char* build_step = nullptr;
  switch (config->format) {
    case SampleFormat::F32:
      build_step = "build f32 stream: ";
      break;
    case SampleFormat::I16:
      build_step = "build i16 stream: ";
      break;
    case SampleFormat::U16:
      build_step = "build u16 stream: ";
      break;
    default:
      release_writer(*slot);
      return err(std::string("unsupported sample format: ") + sample_format_name(config->format));
  }
  auto stream = (*device)->build_input_stream(
      *config, SampleCallback(config->format, config->channels, slot), on_stream_error);
  if (!stream) {
    release_writer(*slot);
    return err(build_step + stream.error());
  }
  // 5. Start it.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    release_writer(*slot);
    return err("stream.play: " + played.error());
  }
  // 6. Record until told to stop (or the channel closes).
  (void)stop.recv();
  // 7. Stop and release the stream: no callback runs afterwards.
  stream->reset();
  // 8. Take the writer out and finalise the file.
  std::unique_ptr<WavWriter> w;
  {
    std::lock_guard<std::mutex> lk(slot->m);
    w = std::move(slot->writer);
  }
  if (!w) return err("finalize wav: the writer is gone");
  if (auto done = w->finalize(); !done) return err("finalize wav: " + done.error());
  return path_text;
}

}  // namespace tallow::recorder
