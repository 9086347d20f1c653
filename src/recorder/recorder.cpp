#include "recorder/recorder.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/app_paths.h"
#include "core/path_handle.h"
#include "core/services.h"
#include "recorder/capture.h"
#include "recorder/recordings_path.h"
#include "settings/settings_store.h"

namespace tallow::recorder {

namespace fs = std::filesystem;

namespace {

// What the capture thread ended with; `result` and `panicked` are read only after it has
// been joined. A recording that ended by itself (a failed write, the device gone) says so
// under the lock as soon as its file is complete.
struct Outcome {
  std::optional<Result<CaptureEnd>> result;
  bool panicked = false;
  std::mutex m;
  std::optional<std::string> ended_by;
  uint64_t ended_at_ms = 0;

  std::optional<std::string> ended() {
    std::lock_guard<std::mutex> lk(m);
    return ended_by;
  }
};

struct ActiveRecording {
  StopChannel stop;
  std::string source;
  std::string device;
  fs::path file;
  std::string path;
  std::thread thread;
  std::shared_ptr<Outcome> outcome;
  uint64_t started_at_ms = 0;
};

// Why a start failed, for the page: its kind, and the input device or the folder that its
// sentence names.
struct LastStartFailure {
  StartFailureKind kind = StartFailureKind::Other;
  std::optional<std::string> device;
  std::optional<std::string> folder;
};

struct Slot {
  std::mutex m;
  std::optional<ActiveRecording> active;
  CaptureTiming timing;
};

// Kept until exit: the process's end stops a running recording through `stop`, and a
// task may still ask for the state meanwhile.
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

std::mutex g_tray_mutex;
TrayRefresh g_tray_refresh;

void refresh_tray() {
  TrayRefresh fn;
  {
    std::lock_guard<std::mutex> lk(g_tray_mutex);
    fn = g_tray_refresh;
  }
  if (fn) fn();
}

// The shortest decimal that reads back as the same 32-bit float; null when not finite.
Json peak_json(float peak) {
  if (!std::isfinite(peak)) return Json(nullptr);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, peak);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eE") == std::string::npos) return Json::parse(text);
  return Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace

bool recording_flag() {
  return meters().recording.load(std::memory_order_relaxed);
}

void set_tray_refresh(TrayRefresh refresh) {
  std::lock_guard<std::mutex> lk(g_tray_mutex);
  g_tray_refresh = std::move(refresh);
}

namespace {

// Waits for and forgets a recording whose capture already ended by itself; its file stays.
void discard_ended(ActiveRecording& a) {
  if (a.thread.joinable()) a.thread.join();
}

// What the capture thread runs with, copied to it when it starts.
struct CaptureJob {
  AudioBackend* backend = nullptr;
  std::optional<std::string> device_name;
  fs::path file;
  std::string path_text;
  StopChannel stop;
  std::shared_ptr<Outcome> outcome;
  // Told once whether the capture opened: the start waits for it.
  std::shared_ptr<std::promise<std::optional<StartFailure>>> opened;
  CaptureTiming timing;
};

// The capture thread: records until it is stopped or the recording ends by itself, and
// leaves in the outcome how it ended. The start is told once whether the capture opened
// (also when it panics). A recording that ended by itself (a failed write, the device gone)
// says so at once: the recording flag goes down and the tray is refreshed.
void run_capture_thread(const CaptureJob& job) {
  const std::shared_ptr<Outcome>& outcome = job.outcome;
  bool told = false;
  auto tell = [&](const std::optional<StartFailure>& failure) {
    if (told) return;
    told = true;
    job.opened->set_value(failure);
  };
  try {
    outcome->result = run_recorder(job.backend, job.device_name, job.file, job.path_text, job.stop,
                                   tell, job.timing);
  } catch (...) {
    outcome->panicked = true;
  }
  tell(StartFailure{StartFailureKind::Other, "recorder thread panicked"});
  if (outcome->result && *outcome->result && (*outcome->result)->failure) {
    const std::string& why = *(*outcome->result)->failure;
    std::fprintf(stderr, "[tallowmere-recording] recording ended: %s\n", why.c_str());
    {
      std::lock_guard<std::mutex> olk(outcome->m);
      outcome->ended_by = why;
      outcome->ended_at_ms = now_millis();
    }
    meters().recording.store(false, std::memory_order_relaxed);
    meters().peak.store(0.0f, std::memory_order_relaxed);
    refresh_tray();
  }
}

// The start itself; `failure` is why it failed, decided where it failed (unset when it did
// not, or failed as "already recording").
Result<std::string> open_recording(const std::optional<std::string>& device_name,
                                   const std::optional<std::string>& source,
                                   std::optional<LastStartFailure>& failure) {
  std::string source_label = source.value_or("mic");
  std::string device_label = device_name.value_or("default");
  std::string path_text;
  {
    Slot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    if (s.active) {
      if (!s.active->outcome->ended()) return err("already recording");
      discard_ended(*s.active);
      s.active.reset();
    }

    fs::path dir = resolve_recordings_dir();
    std::string dir_text = lossy_utf8(dir.native());
    auto failed = [&](StartFailure f) -> Result<std::string> {
      LastStartFailure last{f.kind, std::nullopt, std::nullopt};
      if (f.kind == StartFailureKind::DeviceGone) last.device = device_name;
      if (f.kind == StartFailureKind::FolderUnwritable) last.folder = dir_text;
      failure = std::move(last);
      return err(std::move(f.text));
    };
    bool private_folder = dir == default_recordings_dir();
    if (auto made = ensure_recordings_dir(dir, private_folder); !made)
      return failed({StartFailureKind::FolderUnwritable, made.error()});

    std::string stamp = recording_time_stamp(now_secs());
    fs::path file = next_recording_path(dir, safe_source_label(source_label), stamp);
    path_text = path_handle(file.native());  // the page passes it on to transcribe it

    StopChannel stop;
    Meters& m = meters();
    m.frames.store(0, std::memory_order_relaxed);
    m.peak.store(0.0f, std::memory_order_relaxed);

    // The thread tells once whether the capture opened; the start answers that.
    auto opened = std::make_shared<std::promise<std::optional<StartFailure>>>();
    std::future<std::optional<StartFailure>> opened_answer = opened->get_future();
    auto outcome = std::make_shared<Outcome>();
    std::thread thread;
    try {
      thread =
          std::thread(run_capture_thread, CaptureJob{audio_backend(), device_name, file, path_text,
                                                     stop, outcome, opened, s.timing});
    } catch (const std::system_error& e) {
      return failed({StartFailureKind::Other, "start recorder thread: " + lossy_utf8(e.what())});
    }
    // A capture that cannot open (no device, no sound server, a refused format) fails the
    // start instead of a recording that runs without sound.
    std::optional<StartFailure> refused = opened_answer.get();
    if (refused) {
      thread.join();
      return failed(std::move(*refused));
    }

    s.active.emplace();
    ActiveRecording& a = *s.active;
    a.stop = stop;
    a.source = source_label;
    a.device = device_label;
    a.file = file;
    a.path = path_text;
    a.thread = std::move(thread);
    a.outcome = outcome;
    a.started_at_ms = now_millis();
    // Unless the capture already ended by itself in the meantime.
    if (!outcome->ended()) m.recording.store(true, std::memory_order_relaxed);
  }
  Json event = Json::object();
  event["path"] = path_text;
  event["source"] = source_label;
  emit_event("recording-started", event);
  refresh_tray();
  return path_text;
}

// How the sound server was found when last asked, or null. Asked without the slot's lock:
// the backend keeps its own.
Json sound_server_json() {
  const char* server = nullptr;
  if (AudioBackend* backend = audio_backend()) server = server_state_name(backend->server_state());
  return server ? Json(server) : Json(nullptr);
}

// `recording-start-failed`: {device, folder, kind, sound_server}.
Json start_failure_json(const LastStartFailure& f) {
  Json j = Json::object();
  j["device"] = f.device ? Json(*f.device) : Json(nullptr);
  j["folder"] = f.folder ? Json(*f.folder) : Json(nullptr);
  j["kind"] = start_failure_kind_name(f.kind);
  j["sound_server"] = sound_server_json();
  return j;
}

}  // namespace

Result<std::string> start(const std::optional<std::string>& device_name,
                          const std::optional<std::string>& source) {
  std::optional<LastStartFailure> failure;
  auto started = open_recording(device_name, source, failure);
  // Told with the failed start's answer, ahead of it in the page's queue.
  if (failure) emit_event("recording-start-failed", start_failure_json(*failure));
  return started;
}

Result<std::string> stop() {
  std::optional<ActiveRecording> taken;
  {
    Slot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    taken.swap(s.active);
  }
  if (!taken) return err(kNotRecording);

  (void)taken->stop.send(rt::Unit{});  // a thread that already ended ignores it
  if (taken->thread.joinable()) taken->thread.join();

  Meters& m = meters();
  m.recording.store(false, std::memory_order_relaxed);
  m.peak.store(0.0f, std::memory_order_relaxed);

  Result<std::string> answer = err("recorder thread panicked");
  const Outcome& o = *taken->outcome;
  if (!o.panicked && o.result) {
    if (!*o.result) {
      answer = err(o.result->error());
    } else if (m.frames.load(std::memory_order_relaxed) == 0) {
      ::unlink(taken->file.c_str());
      const auto& failure = (*o.result)->failure;
      answer = err(failure ? *failure : std::string(kNoAudioCaptured));
    } else {
      // Also after a failed write or a lost device: what reached the file is readable.
      Json event = Json::object();
      event["path"] = (*o.result)->path;
      emit_event("recording-stopped", event);
      answer = (*o.result)->path;
    }
  }
  refresh_tray();
  return answer;
}

Json state() {
  Json j = Json::object();
  Json sound_server = sound_server_json();
  Slot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  if (!s.active) {
    j["recording"] = false;
    j["source"] = nullptr;
    j["device"] = nullptr;
    j["duration_ms"] = 0;
    j["peak"] = 0;
    j["path"] = nullptr;
    j["error"] = nullptr;
    j["sound_server"] = std::move(sound_server);
    return j;
  }
  const ActiveRecording& a = *s.active;
  std::optional<std::string> ended;
  uint64_t now = now_millis();
  {
    std::lock_guard<std::mutex> olk(a.outcome->m);
    ended = a.outcome->ended_by;
    if (ended) now = a.outcome->ended_at_ms;
  }
  j["recording"] = ended ? false : recording_flag();
  j["source"] = a.source;
  j["device"] = a.device;
  j["duration_ms"] = now > a.started_at_ms ? now - a.started_at_ms : 0;
  j["peak"] = ended ? Json(0) : peak_json(meters().peak.load(std::memory_order_relaxed));
  j["path"] = a.path;
  j["error"] = ended ? Json(*ended) : Json(nullptr);
  j["sound_server"] = std::move(sound_server);
  return j;
}

void set_capture_timing_for_tests(const CaptureTiming& timing) {
  std::lock_guard<std::mutex> lk(slot().m);
  slot().timing = timing;
}

void reset_for_tests() {
  bool active = false;
  {
    std::lock_guard<std::mutex> lk(slot().m);
    active = slot().active.has_value();
  }
  if (active) (void)stop();
  set_tray_refresh(nullptr);
  std::lock_guard<std::mutex> lk(slot().m);
  slot().timing = CaptureTiming{};
}

}  // namespace tallow::recorder
