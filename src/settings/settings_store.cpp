/*
 * Keeps one settings record in step across memory, settings.json and the keychain. A load answers
 * from the cache if it can; otherwise it reads the file, adds the token, normalises the record and
 * caches it. A save holds the save lock throughout and updates the keychain, then the file, then
 * the cache. The cache mutex is held only to copy or replace the record, and where both locks are
 * needed the save lock is taken first. The watcher hook has a slot and a lock of its own.
 */
#include "settings/settings_store.h"

#include <errno.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/path_handle.h"
#include "core/services.h"
#include "core/text_util.h"

namespace tallow {

namespace fs = std::filesystem;

namespace {

struct Cache {
  std::mutex m;
  std::optional<Settings> record;
  // Bumped by every save, so a load that read the file before a save finished never
  // puts its older record over the saved one.
  uint64_t generation = 0;
};

// The object is never destroyed, so a thread still running while the process exits can use its
// mutex. The save lock and the hook slot are kept the same way.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Covers a whole load, change and save, so two writers cannot lose each other's changes. It is not
// recursive: code that holds it must call save_locked, not save_settings.
std::mutex& save_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

struct HookSlot {
  std::mutex m;
  WatcherRestartHook hook;
};

HookSlot& hook_slot() {
  static HookSlot* h = new HookSlot();
  return *h;
}

SettingsError io(std::string d) {
  return {SettingsError::Kind::Io, std::move(d)};
}
SettingsError keychain(std::string d) {
  return {SettingsError::Kind::Keychain, std::move(d)};
}

// Loads without the save lock; answers the record or the error.
std::optional<SettingsError> load_into(Settings& out) {
  Cache& c = cache();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lk(c.m);
    if (c.record) {
      out = *c.record;
      return std::nullopt;
    }
    // Taken under the same lock as the cache miss, so any save or reset after this point shows up
    // as a different number.
    gen = c.generation;
  }
  auto dir = app_data_dir();
  if (!dir) return SettingsError{SettingsError::Kind::NoConfigDir, ""};
  fs::path path = *dir / "settings.json";
  // What a save cut short by a crash left behind.
  sweep_atomic_temp_files_once(*dir, "settings.json");

  Settings rec;
  std::string bytes;
  FileError fe;
  if (!read_whole_file(path, bytes, fe)) {
    // Only a missing or empty file means defaults. Another read error must fail, or
    // modify_settings would save defaults over settings it could not read.
    if (fe.code != ENOENT) return io(fe.text());
    rec = Settings{};
  } else if (bytes.empty()) {
    rec = Settings{};
  } else {
    auto parsed = read_settings_json(bytes);
    if (!parsed) return SettingsError{SettingsError::Kind::Json, parsed.error()};
    rec = std::move(*parsed);
  }

  // A token in the keychain replaces one read from the file. If only the file has one, it is kept,
  // and the next save moves it to the keychain and writes null in its place.
  if (KeyStore* keys = services().keys) {
    auto token = keys->get(kNotionTokenAccount);
    if (!token) return keychain(token.error());
    if (token->has_value()) rec.notion.api_token = **token;
  }
  rec = normalise_settings(std::move(rec));

  std::lock_guard<std::mutex> lk(c.m);
  if (c.record) {
    // Another load or a save got there first; theirs is at least as new.
    out = *c.record;
  } else {
    // With no record cached, the numbers differ only if the cache was reset during the load. The
    // caller still gets its record, but it is not cached.
    if (c.generation == gen) c.record = rec;
    out = std::move(rec);
  }
  return std::nullopt;
}

// Saves; the caller holds the save lock.
std::optional<SettingsError> save_locked(const Settings& given) {
  Settings rec = normalise_settings(given);
  auto dir = app_data_dir();
  if (!dir) return SettingsError{SettingsError::Kind::NoConfigDir, ""};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return io(os_error_text(ec.value()));
  sweep_atomic_temp_files_once(*dir, "settings.json");

  KeyStore* keys = services().keys;
  // The keychain comes before the file, so a refusal here leaves settings.json and the cache as
  // they were. A record without a token removes the stored one, so callers must pass on a token
  // they want kept.
  if (rec.notion.api_token) {
    if (!keys) return keychain("no keychain available");
    if (auto s = keys->set(kNotionTokenAccount, *rec.notion.api_token); !s)
      return keychain(s.error());
  } else if (keys) {
    if (auto r = keys->remove(kNotionTokenAccount); !r) return keychain(r.error());
  }

  std::string bytes = write_settings_json(rec);
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.exact_mode = true;
  // A settings.json that is a link (to a dotfiles folder, say) stays one: the file it
  // points to is replaced, in its own folder.
  opts.follow_link = true;
  if (auto s = write_file_atomic(*dir / "settings.json", bytes, opts); !s) return io(s.error());

  Cache& c = cache();
  std::lock_guard<std::mutex> lk(c.m);
  c.record = std::move(rec);
  ++c.generation;
  return std::nullopt;
}

}  // namespace

std::string settings_error_message(const SettingsError& e) {
  switch (e.kind) {
    case SettingsError::Kind::Io:
      return "io: " + e.detail;
    case SettingsError::Kind::Json:
      return "json: " + e.detail;
    case SettingsError::Kind::NoConfigDir:
      return "config dir not available";
    case SettingsError::Kind::Keychain:
      return "keychain: " + e.detail;
  }
  return e.detail;
}

Result<fs::path> settings_path() {
  auto dir = app_data_dir();
  if (!dir) return err(settings_error_message({SettingsError::Kind::NoConfigDir, ""}));
  return *dir / "settings.json";
}

Result<Settings> load_settings() {
  Settings s;
  if (auto e = load_into(s)) return err(settings_error_message(*e));
  return s;
}

Status save_settings(const Settings& s) {
  std::lock_guard<std::mutex> lk(save_lock());
  if (auto e = save_locked(s)) return err(settings_error_message(*e));
  return {};
}

// `change` runs with the save lock held, so calling a saving function from it would deadlock.
// save_locked normalises its own copy, so the record is normalised again here to match what was
// stored.
Result<Settings> modify_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lk(save_lock());
  Settings s;
  if (auto e = load_into(s)) return err(settings_error_message(*e));
  change(s);
  if (auto e = save_locked(s)) return err(settings_error_message(*e));
  return normalise_settings(std::move(s));
}

Status save_settings_keeping_log(const Settings& given) {
  std::lock_guard<std::mutex> lk(save_lock());
  Settings rec = given;
  Settings stored;
  // load_into answers an error or nothing, so the negation means success. If the load fails, the
  // log in the given record is saved instead.
  if (!load_into(stored)) rec.webhook_log = std::move(stored.webhook_log);
  if (auto e = save_locked(rec)) return err(settings_error_message(*e));
  return {};
}

void set_watcher_restart_hook(WatcherRestartHook hook) {
  HookSlot& h = hook_slot();
  std::lock_guard<std::mutex> lk(h.m);
  h.hook = std::move(hook);
}

void reset_settings_cache_for_tests() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lk(c.m);
  c.record.reset();
  ++c.generation;
}

std::optional<std::string> restart_watcher() {
  WatcherRestartHook hook;
  {
    HookSlot& h = hook_slot();
    std::lock_guard<std::mutex> lk(h.m);
    // The hook is copied and then run outside the lock, so it may itself set a new hook without
    // deadlock.
    hook = h.hook;
  }
  if (!hook) return std::nullopt;
  if (auto s = hook(); !s) return s.error();
  return std::nullopt;
}

// A failed load also leads to the default folder, so this always has an answer. White space is
// trimmed before the handle is decoded: "  /srv/rec " gives /srv/rec.
fs::path resolve_recordings_dir() {
  auto s = load_settings();
  if (!s || !s->recordings_dir) return default_recordings_dir();
  std::string_view dir = trim_unicode_whitespace(*s->recordings_dir);
  if (dir.empty()) return default_recordings_dir();
  return fs::path(path_from_handle(dir));
}

}  // namespace tallow
