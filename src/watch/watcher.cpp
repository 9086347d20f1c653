#include "watch/watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/path_handle.h"
#include "core/runtime.h"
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
  std::set<std::string> seen;  // taken, and their run not ended (or ended and kept)
  // Released paths, as their run last saw them: taken again only when changed since.
  std::map<std::string, FileIdentity> released;
  // The bytes last delivered from each path: a file of their size is sent again only when
  // it holds other bytes, whatever its times say (touched, copied over with `cp -p`).
  std::map<std::string, DeliveredBytes> delivered;
  // Delivered files whose bytes a worker compares (`offer_path`), with whether an
  // event of the path came meanwhile: the path is looked at again once the comparison ends.
  struct Comparing {
    uint64_t run = 0;  // the run whose event loop asked for it
    bool heard_again = false;
  };
  std::map<std::string, Comparing> comparing;
  std::set<std::string> unsettled;  // their last run did not settle
  // Not sent for want of a sign-in: still in `seen`, taken again at the next sign-in.
  std::set<std::string> held;
  uint64_t sign_ins = 0;  // heard since the process started; never reset
  std::unique_ptr<FileWatcher> watcher;
  std::optional<rt::Channel<WatchEvent>> channel;
  uint64_t run = 0;           // bumped at every start
  std::atomic<int> loops{0};  // event loops still draining
  // The folder went away while watched: `folder`, `seen` and the channel stay, `watcher`
  // is gone until the folder is back.
  bool lost = false;
  // The folder being watched, as the path led to it when its watch started.
  dev_t dev = 0;
  ino_t ino = 0;
  // When the run started, by the clock the file system stamps changes with.
  struct timespec started {};
};

WatcherSlot& slot() {
  static WatcherSlot* s = new WatcherSlot();  // lives until exit, past static destruction
  return *s;
}

struct Starter {
  std::mutex m;
  FileTaskStarter fn;
  ComparisonHook before_comparison;
};

Starter& starter() {
  static Starter* s = new Starter();
  return *s;
}

// What a path that leads nowhere (or to no folder) is reported with, whoever notices.
std::string not_a_directory(const std::string& folder) {
  return "watch folder is not a directory: " + lossy_utf8(folder);
}

// Destroys the watcher (waiting for its thread), lets the loop drain and end, and forgets
// what was seen. Caller holds the slot lock.
void stop_locked(WatcherSlot& s) {
  s.watcher.reset();
  if (s.channel) s.channel->close();
  s.channel.reset();
  s.folder.reset();
  s.seen.clear();
  s.released.clear();
  s.delivered.clear();
  s.comparing.clear();
  s.unsettled.clear();
  s.held.clear();
  s.lost = false;
}

// The folder's status when it is a directory (links followed).
std::optional<struct stat> directory_status(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

enum class Verdict {
  Take,     // taken: hand it on
  Skip,     // taken already, or released unchanged
  Compare,  // delivered, and of the delivered size again: its bytes decide
};

// True when the bytes of what is at `path` now, found as `now`, decide whether it is
// sent: something was delivered from the path, and it has the delivered size again.
bool bytes_decide(const WatcherSlot& s, const std::string& path, const FileIdentity& now) {
  auto delivered = s.delivered.find(path);
  return delivered != s.delivered.end() && delivered->second.size == now.size;
}

// Takes `path`, found as `now`, unless it is taken already or was released with the same
// content. A path something was delivered from, found at the delivered size, is compared
// by its bytes whatever its times say (a chmod, a `touch`, the same file copied over
// with `cp -p`: not sent, and charged, again): `Compare` asks for its content to be read,
// without the lock, and compared with what was delivered (`take_if_other_bytes`). One
// found at another size is taken (it may be a rewrite seen half-way: the send compares
// it again once it settles). Caller holds the slot lock.
Verdict take_locked(WatcherSlot& s, const std::string& path, const FileIdentity& now) {
  if (s.seen.count(path)) return Verdict::Skip;
  auto released = s.released.find(path);
  if (bytes_decide(s, path, now)) {
    if (released != s.released.end() && released->second == now) return Verdict::Skip;
    return Verdict::Compare;
  }
  if (released != s.released.end() && released->second.same_content(now)) return Verdict::Skip;
  s.seen.insert(path);
  if (released != s.released.end()) s.released.erase(released);
  return Verdict::Take;
}

// What a comparison of a delivered file's bytes decided.
struct Compared {
  bool take = false;         // other bytes: hand it on
  bool heard_again = false;  // an event of the path came while it was compared
};

// The content of the delivered file at `path` compared with what was delivered from it
// (run `run`, found as `now` before): taken when it differs; when the same, it is kept as
// it is now, so that the next look at it reads nothing while its size, inode and times
// stay. Ends the path's comparison in the slot.
Compared take_if_other_bytes(const std::string& path, uint64_t run, const FileIdentity& now) {
  ComparisonHook hook;
  {
    std::lock_guard<std::mutex> lk(starter().m);
    hook = starter().before_comparison;
  }
  if (hook) hook(path);
  std::optional<ContentHash> hash;
  if (Result<WatchedFile> file = WatchedFile::open(path)) {
    const std::optional<FileIdentity> opened = file->identity();
    if (opened && *opened == now)
      if (Result<ContentHash> h = content_hash(file->fd())) hash = *h;
  }
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  Compared out;
  if (auto it = s.comparing.find(path); it != s.comparing.end() && it->second.run == run) {
    out.heard_again = it->second.heard_again;
    s.comparing.erase(it);
  }
  if (s.run != run || !s.folder || s.seen.count(path)) return out;
  // Another run of it came meanwhile, or a delivery of other bytes: that one decided.
  if (!bytes_decide(s, path, now)) return out;
  if (hash && *hash == s.delivered.at(path).hash) {
    s.released[path] = now;
    return out;
  }
  // Other bytes, or bytes that cannot be read now: sent again, as any other change is.
  s.released.erase(path);
  s.seen.insert(path);
  out.take = true;
  return out;
}

// Comparisons of delivered files under way, counted from before they are handed to their
// worker until what they decided is handed on.
std::atomic<size_t> comparisons{0};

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
  take_watched_file(path, run);
}

// Hands on `path` when it is a regular file to take. `current_only`: only while run
// `run` is the slot's; an event loop whose watcher was replaced still hands on what its
// channel held, into the new run's `seen`.
void offer_path(const std::string& path, uint64_t run, bool current_only) {
  // Folders, links, FIFOs and devices are never taken (and a path that is gone already is
  // not either).
  Result<std::optional<FileIdentity>> now = read_watched_path(path);
  if (!now || !*now) return;
  Verdict verdict = Verdict::Skip;
  {
    WatcherSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    if (current_only && (s.run != run || !s.folder)) return;
    verdict = take_locked(s, path, **now);
    if (verdict == Verdict::Compare) {
      // One comparison of a path at a time: an event that comes meanwhile has the path
      // looked at again once it ends.
      auto [it, first] = s.comparing.try_emplace(path, WatcherSlot::Comparing{run, false});
      if (!first && it->second.run == run) {
        it->second.heard_again = true;
        verdict = Verdict::Skip;
      } else {
        it->second = WatcherSlot::Comparing{run, false};
      }
    }
  }
  if (verdict == Verdict::Compare) {
    // Reading a large file whole takes seconds: never on the event loop, whose other files
    // wait behind it.
    comparisons.fetch_add(1);
    (void)rt::spawn_blocking(
        [path, run, now = **now] {
          const Compared c = take_if_other_bytes(path, run, now);
          if (c.take)
            start_file_task(path, run);
          else if (c.heard_again)
            offer_path(path, run, true);
          comparisons.fetch_sub(1);
        },
        "watch");
    return;
  }
  if (verdict == Verdict::Take) start_file_task(path, run);
}

// Starts the file-system watcher of the slot's folder, sending into the slot's channel.
// `st` is where the path led just before: the folder the path leads to while it is the
// same. Caller holds the slot lock; the slot has a folder and a channel.
Status start_watcher_locked(WatcherSlot& s, const struct stat& st) {
  FileWatcherFactory factory = file_watcher_factory();
  if (!factory) return err("no file watcher available");
  rt::Channel<WatchEvent> channel = *s.channel;
  Result<std::unique_ptr<FileWatcher>> made = factory(
      *s.folder, [channel](Result<WatchEvent> e) { on_watch_event(channel, std::move(e)); });
  if (!made) return err(made.error());
  s.watcher = std::move(made).value();
  // Taken before the watch started: if the path changed meanwhile, the next look finds it
  // leading elsewhere and watches again.
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return {};
}

void emit_running(const std::string& folder) {
  SortedJson status;
  status["folder"] = lossy_utf8(folder);
  status["running"] = true;
  emit_event("watch-status", Json(status));
}

// What a look at the folder found: files taken, and delivered files whose content decides.
struct Unseen {
  std::vector<std::string> taken;
  std::vector<std::string> to_compare;
};

// The accepted regular files directly in `folder` that changed since the run started and
// are not taken (nor released unchanged), taken. Caller holds the slot lock.
Unseen unseen_files_locked(WatcherSlot& s, const std::string& folder) {
  Unseen out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += e->d_name;
    if (!accepts_path(path, folder)) continue;
    Result<std::optional<FileIdentity>> now = read_watched_path(path);
    if (!now || !*now) continue;
    const FileIdentity& id = **now;
    const bool changed_since_start =
        id.ctime_sec > s.started.tv_sec ||
        (id.ctime_sec == s.started.tv_sec && id.ctime_nsec >= s.started.tv_nsec);
    if (!changed_since_start) continue;
    switch (take_locked(s, path, id)) {
      case Verdict::Take:
        out.taken.push_back(path);
        break;
      case Verdict::Compare:
        out.to_compare.push_back(path);
        break;
      case Verdict::Skip:
        break;
    }
  }
  ::closedir(d);
  return out;
}

struct Rewatched {
  bool started = false;
  std::string error;  // why not, when not started
  Unseen found;       // files to hand on, or to compare, once the lock is released
};

// Watches the lost folder of run `run` again when it is back (a directory again). Every
// file changed while the run watched was seen, so one changed since the run started and
// not seen came while the folder was away: it is handed on. A file untouched since before
// the start counts from its next change, as it would have. Caller holds the slot lock.
Rewatched rewatch_locked(WatcherSlot& s, uint64_t run) {
  Rewatched out;
  if (s.run != run || !s.folder || !s.lost || !s.channel) return out;
  std::optional<struct stat> st = directory_status(*s.folder);
  if (!st) {
    out.error = not_a_directory(*s.folder);
    return out;
  }
  if (Status started = start_watcher_locked(s, *st); !started) {
    out.error = started.error();  // tried again at the next look
    return out;
  }
  s.lost = false;
  out.found = unseen_files_locked(s, *s.folder);
  out.started = true;
  return out;
}

// Hands on what a rewatch found, after the lock is released.
void after_rewatch(const Rewatched& r, const std::string& folder, uint64_t run) {
  if (!r.started) return;
  emit_running(folder);
  for (const std::string& path : r.found.taken) start_file_task(path, run);
  for (const std::string& path : r.found.to_compare) offer_path(path, run, true);
}

// What a look at where the watched folder's path leads found, acted on once the slot
// lock is released.
struct Look {
  std::unique_ptr<FileWatcher> ended;  // the watch that no longer watches the folder
  Rewatched rewatched;                 // the watch of the folder the path leads to now
  std::optional<std::string> gone;     // the path leads nowhere (or cannot be watched): why
  bool nowhere = false;                // the path leads to no folder
};

// Looks where the path of run `run` leads. The same folder: nothing to do (unless its
// watch `ended`, when it is watched anew). Another folder: that one is watched, as a
// folder that was away and is back. Nowhere: the run waits for it. `seen` stays, so a
// file already taken is not taken again. Caller holds the slot lock.
Look look_at_path_locked(WatcherSlot& s, uint64_t run, bool ended) {
  Look out;
  if (s.run != run || !s.folder || s.lost) return out;
  std::optional<struct stat> st = directory_status(*s.folder);
  if (st && !ended && st->st_dev == s.dev && st->st_ino == s.ino) return out;
  out.ended = std::move(s.watcher);
  s.lost = true;
  if (!st) {
    out.gone = not_a_directory(*s.folder);
    out.nowhere = true;
    return out;
  }
  out.rewatched = rewatch_locked(s, run);
  if (!out.rewatched.started) out.gone = out.rewatched.error;
  return out;
}

// Acts on a look, after the lock is released: the old watch ends, then either the new one
// is announced with the files that arrived, or "watch-error" says the folder went away.
void after_look(Look& look, const std::string& folder, uint64_t run) {
  look.ended.reset();
  if (look.gone) {
    std::fprintf(stderr, look.nowhere
                             ? "[watch] the watched folder went away; watching for its return\n"
                             : "[watch] the watched folder cannot be watched; trying again\n");
    SortedJson payload;
    payload["error"] = *look.gone;
    payload["phase"] = "watch";
    emit_event("watch-error", Json(payload));
    return;
  }
  if (look.rewatched.started)
    std::fprintf(stderr,
                 "[watch] the watched folder's path leads to another folder now; "
                 "watching that one\n");
  after_rewatch(look.rewatched, folder, run);
}

void look_at_path(const std::string& folder, uint64_t run, bool ended) {
  WatcherSlot& s = slot();
  Look look;
  {
    std::lock_guard<std::mutex> lk(s.m);
    look = look_at_path_locked(s, run, ended);
  }
  after_look(look, folder, run);
}

bool is_lost(uint64_t run) {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.run == run && s.folder && s.lost;
}

// True while run `run` is the one in the slot.
bool is_current(uint64_t run) {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.run == run && s.folder;
}

// An event about the watched folder itself, not an item in it.
bool is_about_folder(const WatchEvent& e, const std::string& folder) {
  return e.paths.size() == 1 && same_path(e.paths[0], folder);
}

bool keeps_event(const WatchEvent& e) {
  if (e.kind == EventKind::Modify) return true;
  return e.kind == EventKind::Create && (e.item == ItemKind::File || e.item == ItemKind::Unknown);
}

// ---- the steps of `restart_watcher`, each with the slot lock held -------------------------

// The same folder as the running run's: a folder that went away is watched again if it is
// back; else the path may lead to another folder than the one watched now, or nowhere.
Status look_again(std::unique_lock<std::mutex>& lk, WatcherSlot& s) {
  const std::string running = *s.folder;
  const uint64_t run = s.run;
  if (s.lost) {
    Rewatched r = rewatch_locked(s, run);
    lk.unlock();
    after_rewatch(r, running, run);
    if (!r.started) return err(r.error);
    return {};
  }
  Look look = look_at_path_locked(s, run, false);
  lk.unlock();
  const std::optional<std::string> gone = look.gone;
  after_look(look, running, run);
  if (gone) return err(*gone);
  return {};
}

// Another folder: the running run (if any) stops without an event and a new run starts
// on `folder`, announced with "watch-status".
Status start_run(WatcherSlot& s, const std::string& folder) {
  stop_locked(s);
  std::optional<struct stat> st = directory_status(folder);
  if (!st) return err(not_a_directory(folder));

  s.channel.emplace();
  s.folder = folder;
  if (Status started = start_watcher_locked(s, *st); !started) {
    s.channel->close();
    s.channel.reset();
    s.folder.reset();
    return started;
  }
  // The coarse clock is the one file times come from, so a file changed right after
  // this moment never carries an earlier time.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &s.started);
  rt::Channel<WatchEvent> channel = *s.channel;
  const uint64_t run = ++s.run;
  ++s.loops;
  (void)rt::spawn([channel, folder, run] { watch_event_loop(channel, folder, run); }, "watch");
  emit_running(folder);
  return {};
}

// Disabled, or no folder: the running run (if any) stops, announced with "watch-status".
Status stop_run(WatcherSlot& s) {
  if (!s.folder) return {};
  stop_locked(s);
  SortedJson status;
  status["running"] = false;
  emit_event("watch-status", Json(status));
  return {};
}

}  // namespace

Status restart_watcher() {
  Result<Settings> settings = load_settings();
  if (!settings) return err(settings.error());
  const WatchSettings& w = settings->watch;

  WatcherSlot& s = slot();
  std::unique_lock<std::mutex> lk(s.m);
  if (!w.enabled || !w.folder) return stop_run(s);
  const std::string folder = path_from_handle(*w.folder);  // kept as a handle (settings.h)
  if (s.folder && same_path(*s.folder, folder)) return look_again(lk, s);
  return start_run(s, folder);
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
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::milliseconds(kFolderLookMs);
  Clock::time_point last_look = Clock::now();
  // Where the path leads now and then, however busy the folder (a lost folder: whether it
  // is back). A stop closes the channel, which ends the wait at once.
  auto look_now_and_then = [&] {
    if (Clock::now() - last_look < every) return;
    last_look = Clock::now();
    if (is_lost(run)) {
      Rewatched r;
      {
        std::lock_guard<std::mutex> lk(s.m);
        r = rewatch_locked(s, run);
      }
      after_rewatch(r, folder, run);
    } else {
      look_at_path(folder, run, false);
    }
  };
  for (;;) {
    std::optional<WatchEvent> event = channel.recv_for(every);
    if (!event) {
      // Closed and drained (the run was stopped or replaced), or the task is ending.
      if (!is_current(run) || rt::current_stop_token().stop_requested()) break;
      look_now_and_then();
      continue;
    }
    if (is_about_folder(*event, folder)) {
      last_look = Clock::now();
      look_at_path(folder, run, event->kind == EventKind::Other);
      continue;
    }
    look_now_and_then();
    if (!keeps_event(*event)) continue;
    for (const std::string& path : event->paths)
      if (accepts_path(path, folder)) offer_path(path, run, false);
  }
}

void release_watched_path(const std::string& path, uint64_t run, const RunEnded& ended) {
  const std::optional<FileIdentity>& last = ended.last;
  bool look = last.has_value();
  {
    WatcherSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    if (s.run != run || !s.folder) return;
    s.released.erase(path);
    if (ended.end == RunEnd::NotSignedIn) {
      // Held, taken, until the next sign-in; one that came since the run began did not see
      // it: taken again now.
      if (s.sign_ins == ended.sign_ins) {
        s.held.insert(path);
        return;
      }
      look = true;
    } else if (last) {
      s.released[path] = *last;
    }
    const bool delivered = ended.end == RunEnd::Delivered || ended.end == RunEnd::Unchanged;
    if (delivered && last && ended.hash) s.delivered[path] = {last->size, *ended.hash};
    s.seen.erase(path);
    if (ended.end == RunEnd::NotSettled)
      s.unsettled.insert(path);
    else if (delivered)
      s.unsettled.erase(path);
  }
  // A change while the run had the path was not handed on: looked at now.
  if (look) offer_path(path, run, true);
}

size_t comparing_watched_files() {
  return comparisons.load();
}

std::optional<DeliveredBytes> delivered_bytes(const std::string& path, uint64_t run) {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.run != run || !s.folder) return std::nullopt;
  auto it = s.delivered.find(path);
  if (it == s.delivered.end()) return std::nullopt;
  return it->second;
}

void forget_watched_path(const std::string& path, uint64_t run) {
  RunEnded forgotten;
  forgotten.end = RunEnd::Unsent;
  release_watched_path(path, run, forgotten);
}

void take_files_held_for_sign_in() {
  std::set<std::string> held;
  uint64_t run = 0;
  {
    WatcherSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.m);
    ++s.sign_ins;
    if (!s.folder) return;
    held.swap(s.held);
    for (const std::string& path : held) s.seen.erase(path);
    run = s.run;
  }
  if (!held.empty())
    std::fprintf(stderr, "[watch] signed in: taking %zu file(s) that waited for it\n", held.size());
  for (const std::string& path : held) offer_path(path, run, true);
}

uint64_t sign_ins_heard() {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.sign_ins;
}

size_t files_held_for_sign_in() {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.held.size();
}

bool wants_longer_quiet(const std::string& path, uint64_t run) {
  WatcherSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.m);
  return s.run == run && s.folder && s.unsettled.count(path) > 0;
}

void set_file_task_starter(FileTaskStarter fn) {
  std::lock_guard<std::mutex> lk(starter().m);
  starter().fn = std::move(fn);
}

void set_comparison_hook(ComparisonHook hook) {
  std::lock_guard<std::mutex> lk(starter().m);
  starter().before_comparison = std::move(hook);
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

}  // namespace tallow::watch
