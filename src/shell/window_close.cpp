/*
 * Weighs a request to close the main window against the work under way, words the question for it,
 * and ends that work at exit. current_work leaves tray_shown false, so the caller sets it before
 * decide_window_close, and close_question fits only an Ask decision.
 */
#include "shell/window_close.h"

#include <cstdio>

#include "cloud/inflight.h"
#include "recorder/recorder.h"

namespace tallow {

CloseAction decide_window_close(const CloseSituation& s) {
  // A shown tray wins even during a recording, since hiding ends no work.
  if (s.tray_shown) return CloseAction::Hide;
  if (s.recording || s.service_requests) return CloseAction::Ask;
  return CloseAction::Quit;
}

CloseQuestion close_question(const CloseSituation& s) {
  CloseQuestion q;
  q.title = "Quit Tallowmere?";
  if (s.recording && s.service_requests) {
    q.detail =
        "A recording is running and an upload is under way. Quitting stops the recording, "
        "keeps what was recorded, and cancels the upload.";
  } else if (s.recording) {
    q.detail = "A recording is running. Quitting stops it and keeps what was recorded.";
  } else {
    q.detail = "An upload is under way. Quitting cancels it.";
  }
  return q;
}

namespace {

bool service_requests_running() {
  auto reg = cloud::lock_in_flight();
  // Finished handles can still be in the registry, so its size alone does not tell.
  for (const auto& h : reg->handles)
    if (!h.is_finished()) return true;
  return false;
}

}  // namespace

CloseSituation current_work() {
  CloseSituation s;
  s.recording = recorder::recording_flag();
  s.service_requests = service_requests_running();
  return s;
}

void finish_work_for_exit() {
  // No tray menu to follow the recording any more.
  recorder::set_tray_refresh(nullptr);
  auto stopped = recorder::stop();
  // kNotRecording is the normal result of an idle exit, and of a second call, and prints nothing.
  if (stopped) {
    std::fprintf(stderr, "[tallowmere-recording] stopped at exit; the file is complete\n");
  } else if (stopped.error() != recorder::kNotRecording) {
    std::fprintf(stderr, "[tallowmere-recording] stopped at exit: %s\n", stopped.error().c_str());
  }
  if (uint64_t n = cloud::cancel_all_in_flight(); n > 0)
    std::fprintf(stderr, "[api] cancelled %llu request(s) at exit\n",
                 static_cast<unsigned long long>(n));
}

}  // namespace tallow
