// The folder watcher: watches the folder named by `watch.folder` while `watch.enabled`,
// and hands every media file created or changed directly in it to the watched-file
// pipeline, through the settle timer and the pool of watch/queue.h. A path is taken once
// until its run ends: a file that was delivered is taken again when it changed since (a
// recording still being written; at the delivered size, only when its content differs
// from what was delivered, whatever its times say), one that did not settle or could not
// be sent when it changes next (or at once when it changed since its last reading), one that could
// not be sent because nobody was signed in at the next sign-in; after any other failure it stays
// taken until the watcher restarts.
//
// One process-wide slot holds the watched folder, its watcher, the paths taken and not
// released (`seen`) and the released ones as their run last saw them, behind one lock.
// `restart_watcher` holds the lock for its whole run; the event loop holds it only to test
// and record one path. The watcher's own thread only forwards events into an unbounded
// channel and never takes the lock.
//
// The folder is the path the user chose, which may be a link (or lead through one): when
// the path leads to another folder than the one watched (the link retargeted, another
// folder put at its name), the run watches that folder instead, hands on the files that
// arrived in it meanwhile and emits "watch-status" {"folder", "running": true}. The event
// loop looks where the path leads whenever the file watcher reports a change of the folder
// itself, and every `kFolderLookMs`; `restart_watcher` looks at every save of the settings.
//
// When the path leads nowhere (the folder removed, moved or unmounted, a link left
// dangling), "watch-error" {"error": "watch folder is not a directory: {folder}", "phase":
// "watch"} says so and the run waits for it:
// the event loop looks for the folder every `kFolderLookMs` (and `restart_watcher` at
// once) and watches it again when it is back, with the same `seen`, emitting
// "watch-status" {"folder", "running": true}.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_watcher.h"
#include "core/result.h"
#include "core/runtime.h"
#include "watch/pipeline.h"
#include "watch/queue.h"

namespace tallow::watch {

// The accepted extensions (compared after ASCII lower-casing) and the content type each
// is announced with.
struct MediaType {
  std::string_view extension;
  std::string_view content_type;
};
inline constexpr std::array<MediaType, 16> kMediaTypes{{
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/m4a"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"aiff", "audio/aiff"},
    {"wma", "audio/x-ms-wma"},
    {"amr", "application/octet-stream"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"m4v", "video/x-m4v"},
}};

// ---- paths, compared as their components --------------------------------------------

// The components of a path: "/" for the root, then the names; empty and "." components
// do not count (except a leading "." of a relative path), so "a//b/" equals "a/b".
std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// True when the components of `folder` begin the components of `path`.
bool path_starts_with(std::string_view path, std::string_view folder);
// The last component when it is a name ("" for none, or for one ending in "..").
std::string_view last_component(std::string_view path);
// The text after the last "." of the last component (a leading dot does not count); "" for
// none.
std::string_view path_extension(std::string_view path);

// The content type for the path's extension (case ignored); "application/octet-stream"
// for one that is not in the table.
std::string content_type_for_watched(std::string_view path);

// True when the path passes the name rules of the watch: under `folder`, not a dot-name,
// an accepted extension.
bool accepts_path(std::string_view path, std::string_view folder);

// ---- the watcher ------------------------------------------------------------------------

// Pause between two looks at where the watched folder's path leads (and for a folder that
// went away, whether it is back).
inline constexpr int kFolderLookMs = 2000;

// Makes the running watcher match the saved settings (start, keep, replace or stop it).
// Emits "watch-status" {"folder", "running": true} on a start and {"running": false} on a
// stop by the settings. Failures: the settings error text, "watch folder is not a
// directory: {folder}", or the file watcher's error text. With the same folder, the path
// is looked at: when it leads to another folder than the one watched (or to the folder
// that went away, back), that folder is watched; when it leads nowhere, "watch folder is
// not a directory: {folder}", and the run waits for it.
Status restart_watcher();

// The watcher's callback: forwards an event into the channel; drops errors.
void on_watch_event(const rt::Channel<WatchEvent>& channel, Result<WatchEvent> event);

// Reads the channel until it is closed and empty; hands on each accepted path that is not
// taken already (nor released unchanged).
// An event about the folder itself is not about a file: "other" means the watch of the
// folder ended (it went away), any other kind that its path may lead elsewhere now; either
// way the loop looks where the path leads. `run` names the watcher run whose `seen` set the
// paths go into.
void watch_event_loop(rt::Channel<WatchEvent> channel, std::string folder, uint64_t run);

// Releases a path of watcher run `run` whose run ended as `ended.end` (nothing happens
// when another run has started meanwhile): its next change is taken again, and at once
// when what is at the path now differs from `ended.last` (the file as delivered, or as its
// last settle reading found it). After `RunEnd::NotSettled` its next run asks for the
// longer quiet, until a run delivers it. After `RunEnd::NotSignedIn` it stays taken until
// the next sign-in (`take_files_held_for_sign_in`), or is taken at once when one came
// since its run began.
void release_watched_path(const std::string& path, uint64_t run, const RunEnded& ended);

// Delivered files whose bytes a worker is comparing with what was delivered (a file of the
// delivered size changed again: touched, copied over), off the event loop.
size_t comparing_watched_files();

// The bytes last delivered from `path` in watcher run `run` (a run that found the file
// unchanged counts), if any.
std::optional<DeliveredBytes> delivered_bytes(const std::string& path, uint64_t run);

// Forgets a path of watcher run `run`, so its next change is taken again.
void forget_watched_path(const std::string& path, uint64_t run);

// Someone signed in: every file of the running watcher that could not be sent for want of
// a sign-in is taken again (those no longer at their path are forgotten). Called from the
// session's sign-in hook (shell/tray_menu.h).
void take_files_held_for_sign_in();

// The sign-ins `take_files_held_for_sign_in` has heard of, a run's mark of when it began.
uint64_t sign_ins_heard();

// Files waiting for a sign-in (tests and diagnostics).
size_t files_held_for_sign_in();

// True when the last run of `path` in watcher run `run` did not settle.
bool wants_longer_quiet(const std::string& path, uint64_t run);

// What the event loop does with each accepted path: by default `take_watched_file`.
// Tests replace it (nullptr restores the default).
using FileTaskStarter = std::function<void(const std::string& path, uint64_t run)>;
void set_file_task_starter(FileTaskStarter starter);

// Tests: runs on a comparison's worker before it reads the delivered file at `path`
// (nullptr: nothing).
using ComparisonHook = std::function<void(const std::string& path)>;
void set_comparison_hook(ComparisonHook hook);

// The folder being watched, if any (tests and diagnostics).
std::optional<std::string> watched_folder();

// Stops the watcher without an event and empties the slot (tests).
void stop_watcher_for_tests();

// `restart_watcher` behind the settings store's hook, so `set_settings` re-applies the
// watcher after each save.
void install_watcher_restart_hook();

// The start-up task: `restart_watcher`, and "watch-error" {"error", "phase": "boot"} when
// it fails.
void boot_watch_task();

}  // namespace tallow::watch
