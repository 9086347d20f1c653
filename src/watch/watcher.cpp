#include "watch/watcher.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/services.h"
#include "settings/settings_store.h"
#include "watch/pipeline.h"

namespace tallow::watch {

// ---- paths ----------------------------------------------------------------------------

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(i, end - i);
    // Only a relative path's leading "." stays.
    if (!part.empty() && (part != "." || out.empty())) out.push_back(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool path_starts_with(std::string_view path, std::string_view folder) {
  auto p = path_components(path);
  auto f = path_components(folder);
  if (f.size() > p.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

std::string_view last_component(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty()) return {};
  std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return {};
  return last;
}

std::string_view path_extension(std::string_view path) {
  std::string_view name = last_component(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const MediaType* media_type_of(std::string_view path) {
  std::string_view ext = path_extension(path);
  if (ext.empty() || !is_valid_utf8(ext)) return nullptr;
  const std::string lower = ascii_lower(ext);
  for (const MediaType& m : kMediaTypes)
    if (m.extension == lower) return &m;
  return nullptr;
}

}  // namespace

std::string content_type_for_watched(std::string_view path) {
  const MediaType* m = media_type_of(path);
  return m ? std::string(m->content_type) : std::string("application/octet-stream");
}

bool accepts_path(std::string_view path, std::string_view folder) {
  if (!path_starts_with(path, folder)) return false;
  std::string_view name = last_component(path);
  if (!name.empty() && is_valid_utf8(name) && name[0] == '.') return false;
  return media_type_of(path) != nullptr;
}

// ---- the slot -------------------------------------------------------------------------

namespace {

struct WatcherSlot {
  std::mutex m;
  std::optional<std::string> folder;
  std::set<std::string> seen;
  std::unique_ptr<FileWatcher> watcher;
  std::optional<rt::Channel<WatchEvent>> channel;
  uint64_t run = 0;           // bumped at every start
  std::atomic<int> loops{0};  // event loops still draining
};

WatcherSlot& slot() {
  static WatcherSlot* s = new WatcherSlot();  // lives until exit, past static destruction
  return *s;
}

struct Starter {
  std::mutex m;
  FileTaskStarter fn;
};

Starter& starter() {
  static Starter* s = new Starter();
  return *s;
}

// Destroys the watcher (waiting for its thread), lets the loop drain and end, and forgets
// what was seen. Caller holds the slot lock.
void stop_locked(WatcherSlot& s) {
  s.watcher.reset();
  if (s.channel) s.channel->close();
  s.channel.reset();
  s.folder.reset();
  s.seen.clear();
}

bool is_directory(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_entry(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void start_file_task(const std::string& path, uint64_t run) {
  FileTaskStarter fn;
  {
    std::lock_guard<std::mutex> lk(starter().m);
    fn = starter().fn;
  }
  if (fn) {
    fn(path, run);
    return;
  }
  (void)rt::spawn([path, run] { watch_file_task(path, run); }, "watch");
}

bool keeps_event(const WatchEvent& e) {
  if (e.kind == EventKind::Modify) return true;
  return e.kind == EventKind::Create && (e.item == ItemKind::File || e.item == ItemKind::Unknown);
}

}  // namespace

Status restart_watcher() {
  Result<Settings> settings = load_settings();
  if (!settings) return err(settings.error());
  const WatchSettings& w = settings->watch;

  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  if (w.enabled && w.folder) {
    const std::string& folder = *w.folder;
    if (s.folder && same_path(*s.folder, folder)) return {};
    stop_locked(s);
    if (!is_directory(folder)) return err("watch folder is not a directory: " + folder);

    rt::Channel<WatchEvent> channel;
    FileWatcherFactory factory = file_watcher_factory();
    if (!factory) return err("no file watcher available");
    Result<std::unique_ptr<FileWatcher>> made =
        factory(folder, [channel](Result<WatchEvent> e) { on_watch_event(channel, std::move(e)); });
    if (!made) {
      channel.close();
      return err(made.error());
    }
    s.watcher = std::move(made).value();
    s.channel = channel;
    s.folder = folder;
    const uint64_t run = ++s.run;
    ++s.loops;
    (void)rt::spawn([channel, folder, run] { watch_event_loop(channel, folder, run); }, "watch");
    SortedJson status;
    status["folder"] = lossy_utf8(folder);
    status["running"] = true;
    emit_event("watch-status", Json(status));
    return {};
  }
  if (!s.folder) return {};
  stop_locked(s);
  SortedJson status;
  status["running"] = false;
  emit_event("watch-status", Json(status));
  return {};
}

void on_watch_event(const rt::Channel<WatchEvent>& channel, Result<WatchEvent> event) {
  if (!event) return;
  (void)channel.send(std::move(event).value());
}

void watch_event_loop(rt::Channel<WatchEvent> channel, std::string folder, uint64_t run) {
  WatcherSlot& s = slot();
  struct Ended {
    std::atomic<int>& loops;
    ~Ended() { --loops; }
  } ended{s.loops};
  while (std::optional<WatchEvent> event = channel.recv()) {
    if (!keeps_event(*event)) continue;
    for (const std::string& path : event->paths) {
      if (!accepts_path(path, folder)) continue;
      // Folders, links, FIFOs and devices are never taken (and a path that is gone
      // already is not either).
      if (!is_regular_entry(path)) continue;
      {
        std::lock_guard<std::mutex> lk(s.m);
        if (!s.seen.insert(path).second) continue;
      }
      start_file_task(path, run);
    }
  }
}

void forget_watched_path(const std::string& path, uint64_t run) {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.run == run && s.folder) s.seen.erase(path);
}

void set_file_task_starter(FileTaskStarter fn) {
  std::lock_guard<std::mutex> lk(starter().m);
  starter().fn = std::move(fn);
}

std::optional<std::string> watched_folder() {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.folder;
}

void stop_watcher_for_tests() {
  WatcherSlot& s = slot();
  {
    std::lock_guard<std::mutex> lk(s.m);
    stop_locked(s);
  }
  // Every loop has drained its channel and will start no further task.
  while (s.loops.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void install_watcher_restart_hook() {
  set_watcher_restart_hook([] { return restart_watcher(); });
}

void boot_watch_task() {
  Status s = restart_watcher();
  if (s) return;
  SortedJson payload;
  payload["error"] = s.error();
  payload["phase"] = "boot";
  emit_event("watch-error", Json(payload));
}

// ---- the machine's watcher ------------------------------------------------------------

namespace {

struct FactorySlot {
  std::mutex m;
  FileWatcherFactory fn;
};

FactorySlot& factory_slot() {
  static FactorySlot* f = new FactorySlot();
  return *f;
}

}  // namespace

void set_file_watcher_factory(FileWatcherFactory factory) {
  std::lock_guard<std::mutex> lk(factory_slot().m);
  factory_slot().fn = std::move(factory);
}

FileWatcherFactory file_watcher_factory() {
  std::lock_guard<std::mutex> lk(factory_slot().m);
  return factory_slot().fn;
}

}  // namespace tallow::watch
