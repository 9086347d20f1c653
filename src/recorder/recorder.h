// The recorder: one recording at a time, from an input device to a WAV file. The
// commands start, stop and observe it; the tray menu reads the recording flag.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace tallow::recorder {

// The answer of a stop whose device delivered nothing (the file is deleted).
inline constexpr const char* kNoAudioCaptured =
    "No audio was captured \u2014 check that the input device is connected and microphone "
    "permission is granted in System Settings.";

// Starts recording `device_name` (the default input device when absent) into a new file
// named after `source` ("mic" when absent); answers the file's path handle
// (core/path_handle.h) once the capture plays. Fails with "already recording" while a recording
// runs, "mkdir {}: {}" when the folder cannot be made, or the capture's own text when it cannot
// open (no device, no sound server, a refused format; no file is left). A recording that already
// ended by itself is forgotten first (its file stays). Emits "recording-started"; a start that
// fails (but for "already recording") emits "recording-start-failed" first, with why it
// failed as decided where it failed: {device, folder, kind, sound_server}, `kind` one of
// start_failure_kind_name's, `device` the input asked for when it is gone (null: the
// default input), `folder` the recordings folder when it cannot be written (null
// otherwise), `sound_server` as in state().
Result<std::string> start(const std::optional<std::string>& device_name,
                          const std::optional<std::string>& source);

// The whole text of a stop with no recording running (the page reads it as its kind).
inline constexpr const char* kNotRecording = "not recording";

// Stops the recording, waits for the capture thread and answers the finished file's
// path text; emits "recording-stopped". A recording that ended by itself (a failed write,
// the device gone) answers its file as well. Fails with kNotRecording, "recorder thread
// panicked", the capture thread's text, or, when the file holds no audio (it is deleted),
// the reason the recording ended or kNoAudioCaptured. Idle afterwards, always. Also run
// when the process ends, so a running recording's file is complete.
Result<std::string> stop();

// {recording, source, device, duration_ms, peak, path, error, sound_server}, in that
// order. `error` is null, or the reason a recording ended by
// itself (then `recording` is false, the duration stops at the end and `path` names the
// file, until `stop` collects it). `sound_server` is how the audio system's server was
// found when last asked ("running", "not-running", "not-answering", "refused"), or null
// before it was asked: the page tells a listing that failed for want of a server by it.
Json state();

// The recording flag: set while a recording is stored.
bool recording_flag();

// The tray menu's refresh, run after every start and stop so that its recording items
// follow the flag. Nothing runs until the tray installs one (null clears it).
using TrayRefresh = std::function<void()>;
void set_tray_refresh(TrayRefresh refresh);

// Tests only: waits for and forgets a recording still stored (used between tests), and
// puts back the capture's timing and the last start failure.
void reset_for_tests();

// Tests only: the capture timing of the recordings started from now on.
struct CaptureTiming;
void set_capture_timing_for_tests(const CaptureTiming& timing);

}  // namespace tallow::recorder
