#include "recorder/capture.h"

#include <unistd.h>

#include <cstdio>

#include "core/json.h"
#include "core/services.h"
#include "core/text_util.h"
#include "recorder/devices.h"
#include "recorder/mixdown.h"

namespace tallow::recorder {

Meters& meters() {
  static Meters* m = new Meters();  // shared with audio threads until exit
  return *m;
}

uint64_t now_millis() {
  if (Clock* c = services().clock) {
    int64_t s = c->now_secs();
    return s > 0 ? static_cast<uint64_t>(s) * 1000 : 0;
  }
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void WriterSlot::fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lk(m);
    if (failure) return;
    failure = reason;
  }
  (void)wake.send(rt::Unit{});
}

const char* start_failure_kind_name(StartFailureKind kind) {
  switch (kind) {
    case StartFailureKind::DeviceGone:
      return "device-gone";
    case StartFailureKind::AccessRefused:
      return "access-refused";
    case StartFailureKind::FolderUnwritable:
      return "folder-unwritable";
    case StartFailureKind::SoundServer:
      return "sound-server";
    case StartFailureKind::Other:
      return "other";
  }
  return "other";
}

void SampleCallback::operator()(const void* samples, size_t count) {
  std::lock_guard<std::mutex> lk(slot_->m);
  if (!slot_->writer || slot_->failure) return;
  slot_->heard_at_ms = now_millis();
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
  WavWriter& w = *slot_->writer;
  uint64_t before = w.data_bytes();
  Status written = w.write(mono_);
  Meters& m = meters();
  m.frames.fetch_add((w.data_bytes() - before) / 2, std::memory_order_relaxed);
  m.peak.store(next_peak(m.peak.load(std::memory_order_relaxed), level), std::memory_order_relaxed);
  if (!written) {
    // The recording cannot go on: the capture thread ends it and keeps what reached the file.
    slot_->failure = "write wav: " + written.error();
    (void)slot_->wake.send(rt::Unit{});
  }
}

namespace {

// A stream that fails (the device gone, the sound server lost) ends the recording.
void on_stream_error(WriterSlot& slot, const std::string& error) {
  std::fprintf(stderr, "[tallowmere-recording] capture stream error: %s\n",
               lossy_utf8(error).c_str());
  slot.fail(lossy_utf8(error));
}

// The kind of a failure of a question the audio system was just asked: how it found its
// server then.
StartFailureKind audio_failure_kind(AudioBackend* backend) {
  switch (backend ? backend->server_state() : ServerState::Unknown) {
    case ServerState::NotRunning:
    case ServerState::NotAnswering:
      return StartFailureKind::SoundServer;
    case ServerState::Refused:
      return StartFailureKind::AccessRefused;
    default:
      return StartFailureKind::Other;
  }
}

StartFailure audio_failure(AudioBackend* backend, std::string text) {
  return StartFailure{audio_failure_kind(backend), std::move(text)};
}

Result<std::shared_ptr<AudioDevice>, StartFailure> choose_device(
    AudioBackend* backend, const std::optional<std::string>& name) {
  const StartFailure none{StartFailureKind::DeviceGone, "no default input device"};
  if (!name) {
    if (!backend) return none;
    // An audio system that cannot be reached says so once.
    auto def = backend->default_input_device();
    if (!def) return audio_failure(backend, "enumerate: " + def.error());
    if (*def) return *def;
    return none;
  }
  if (!backend)
    return StartFailure{StartFailureKind::Other, std::string("enumerate: ") + kNoAudioSystem};
  auto all = backend->devices();
  if (!all) return audio_failure(backend, "enumerate: " + all.error());
  for (const auto& d : *all) {
    if (!d || !d->has_input()) continue;
    if (readable_name(*d) == *name) return d;
  }
  return StartFailure{StartFailureKind::DeviceGone,
                      "input device not found: " + quote_input(*name)};
}

// Empties the slot and removes the file this thread created: a capture that never ran
// leaves no empty recording behind.
void release_writer(WriterSlot& slot, const std::filesystem::path& path) {
  std::unique_ptr<WavWriter> w;
  {
    std::lock_guard<std::mutex> lk(slot.m);
    w = std::move(slot.writer);
  }
  w.reset();
  ::unlink(path.c_str());
}

// The check once a sync interval, under the slot's lock: whether the recording goes on.
// It ends after a failure the callback or the stream reported, when no sound has come for
// `stall_ms` (a stream that has gone quiet: its server stopped), or when the file's header
// cannot be brought up to date; `slot.failure` then says why (it stays as it was after an
// earlier failure). While it goes on, `to_disk` is the writer whose data the caller
// flushes to disk outside the lock (none without a writer).
bool keep_recording(WriterSlot& slot, uint64_t stall_ms, WavWriter*& to_disk) {
  std::lock_guard<std::mutex> lk(slot.m);
  if (slot.failure) return false;
  uint64_t now = now_millis();
  if (now >= slot.heard_at_ms && now - slot.heard_at_ms >= stall_ms) {
    slot.failure = kInputStopped;
    return false;
  }
  if (slot.writer) {
    if (Status synced = slot.writer->sync(); !synced) {
      slot.failure = "write wav: " + synced.error();
      return false;
    }
    to_disk = slot.writer.get();
  }
  return true;
}

}  // namespace

Result<CaptureEnd> run_recorder(AudioBackend* backend,
                                const std::optional<std::string>& device_name,
                                const std::filesystem::path& path, const std::string& path_text,
                                const StopChannel& stop, const OpenedFn& opened,
                                const CaptureTiming& timing) {
  auto fail_open = [&](StartFailure failure) -> Result<CaptureEnd> {
    if (opened) opened(failure);
    return err(std::move(failure.text));
  };
  auto other = [](std::string text) {
    return StartFailure{StartFailureKind::Other, std::move(text)};
  };
  // 1. The device.
  auto device = choose_device(backend, device_name);
  if (!device) return fail_open(device.error());
  // 2. Its own input configuration.
  auto config = (*device)->default_input_config();
  if (!config) return fail_open(other("default_input_config: " + config.error()));
  // 3. The file.
  auto writer = WavWriter::create(path, config->sample_rate);
  if (!writer)
    return fail_open({StartFailureKind::FolderUnwritable, "create wav: " + writer.error()});
  auto slot = std::make_shared<WriterSlot>();
  slot->writer = std::move(*writer);
  slot->wake = stop;
  slot->heard_at_ms = now_millis();  // the input's silence counts from here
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
      release_writer(*slot, path);
      return fail_open(
          other(std::string("unsupported sample format: ") + sample_format_name(config->format)));
  }
  auto stream =
      (*device)->build_input_stream(*config, SampleCallback(config->format, config->channels, slot),
                                    [slot](const std::string& e) { on_stream_error(*slot, e); });
  if (!stream) {
    release_writer(*slot, path);
    return fail_open(audio_failure(backend, build_step + stream.error()));
  }
  // 5. Start it.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    release_writer(*slot, path);
    return fail_open(audio_failure(backend, "stream.play: " + played.error()));
  }
  if (opened) opened(std::nullopt);
  // 6. Record until told to stop (or the channel closes), or until the recording cannot go
  //    on. Meanwhile the file is brought up to date every second, so that a process that
  //    dies keeps all but the last second, and a stream that has gone quiet (its server
  //    stopped) ends the recording rather than letting it run on without sound.
  const uint64_t stall_ms = static_cast<uint64_t>(timing.input_stall.count());
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    if (stop.recv_for(timing.sync_interval)) break;  // the stop message, or a failure's wake
    // Woken early without a message: the channel is closed.
    if (std::chrono::steady_clock::now() - began < timing.sync_interval) break;
    WavWriter* w = nullptr;
    if (!keep_recording(*slot, stall_ms, w)) break;
    // Only this thread takes the writer out, so it outlives the call; the callback may
    // write meanwhile.
    if (w) (void)w->sync_to_disk();
  }
  // 7. Stop and release the stream: no callback runs afterwards.
  stream->reset();
  // 8. Take the writer out and finalise the file.
  std::unique_ptr<WavWriter> w;
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lk(slot->m);
    w = std::move(slot->writer);
    failure = slot->failure;
  }
  if (!w) return err("finalize wav: the writer is gone");
  if (auto done = w->finalize(); !done) {
    // After a failed write the header already describes what reached the file; the first
    // reason is the one to tell.
    if (!failure) return err("finalize wav: " + done.error());
  }
  return CaptureEnd{path_text, failure};
}

}  // namespace tallow::recorder
