/*
 * Carries out the check, download and install commands on top of Updater and keeps the state they
 * share for the life of the process. A download leaves its verified package in a single slot; an
 * install takes it from there, or checks and downloads afresh when the slot is empty. The slot,
 * the running version and the download flag each have a mutex of their own, and no function here
 * holds two of them at once. Each command builds a new Updater, so only the slot carries a result
 * from one command to the next.
 */
#include "update/update.h"

#include <cstdio>

#include "config/deployment.h"
#include "config/version.h"
#include "core/services.h"
#include "update/install.h"

namespace tallow::update {

namespace {

std::mutex g_slot_mu;
std::optional<ReadyUpdate> g_slot;

std::mutex g_running_mu;
// Empty means the built-in kAppVersion is the one running.
std::optional<std::string> g_running;

std::mutex g_guard_mu;
bool g_downloading = false;

// Clears the download guard when the download call ends, whichever way.
struct GuardRelease {
  ~GuardRelease() {
    std::lock_guard<std::mutex> lk(g_guard_mu);
    g_downloading = false;
  }
};

Json nullable(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Result<Updater> make_updater() {
  UpdaterOptions o;
  o.endpoints = {deployment().update_url};
  o.pubkey = deployment().update_pubkey;
  o.current_version = running_version();
  auto u = Updater::build(o);
  if (!u) return err("updater unavailable: " + u.error());
  return std::move(*u);
}

void emit_ready(const std::string& version) {
  emit_event("update-ready", Json{{"version", version}});
}

}  // namespace

ReadySlot ready_update_slot() {
  // The caller gets the lock together with the reference, so the slot may be used only until the
  // guard dies or its lock is released early.
  return ReadySlot{std::unique_lock<std::mutex>(g_slot_mu), g_slot};
}

std::string running_version() {
  std::lock_guard<std::mutex> lk(g_running_mu);
  return g_running ? *g_running : std::string(kAppVersion);
}

void set_running_version_for_tests(std::optional<std::string> version) {
  std::lock_guard<std::mutex> lk(g_running_mu);
  g_running = std::move(version);
}

Result<std::optional<Release>> build_updater() {
  auto u = make_updater();
  if (!u) return err(u.error());
  auto r = u->check();
  if (!r) return err("check failed: " + r.error());
  return std::move(*r);
}

Json check_answer(const Release& r, bool ready) {
  std::optional<std::string> minimum;
  // A minimum that is missing or not a string counts as none: it is answered as null and the
  // update is not required.
  if (auto m = r.document.find("minimum_version"); m != r.document.end() && m->is_string())
    minimum = m->get<std::string>();
  // With a minimum of "2.4.0", a running 2.3.9 must update, while 2.4.0 itself need not.
  bool required = minimum && version_below(r.current_version, *minimum);
  Json out = Json::object();
  out["available"] = true;
  out["current_version"] = r.current_version;
  out["date"] = r.date ? Json(render_release_date(*r.date)) : Json(nullptr);
  out["minimum_version"] = nullable(minimum);
  out["notes"] = nullable(r.notes);
  out["ready"] = ready;
  out["required"] = required;
  out["version"] = r.version;
  return out;
}

Result<Json> check_for_updates() {
  auto r = build_updater();
  if (!r) return err(r.error());
  if (!*r) return Json{{"available", false}};
  bool ready = false;
  {
    auto s = ready_update_slot();
    // The versions are compared as text, so a held "2.5" is not ready for an offered "2.5.0".
    ready = s.slot && s.slot->release.version == (*r)->version;
  }
  return check_answer(**r, ready);
}

Result<Json> download_update() {
  {
    std::lock_guard<std::mutex> lk(g_guard_mu);
    if (g_downloading) return Json{{"reason", "already downloading"}, {"started", false}};
    g_downloading = true;
  }
  // Made only after the flag was taken: the early return above must not clear the flag of the
  // download that is still going on.
  GuardRelease release_guard;

  // Nothing is fetched that could not be installed here.
  if (auto dir = updatable_install_folder(); !dir) return err("download failed: " + dir.error());
  auto u = make_updater();
  if (!u) return err(u.error());
  auto checked = u->check();
  if (!checked) return err("check failed: " + checked.error());
  if (!*checked) return err("no update available");
  Release release = std::move(**checked);

  {
    auto s = ready_update_slot();
    if (s.slot && s.slot->release.version == release.version) {
      // The event goes out with the mutex free, since a handler reaching for the slot on this
      // thread would otherwise deadlock.
      s.lock.unlock();
      emit_ready(release.version);
      return Json{{"ready", true}, {"version", release.version}};
    }
  }

  uint64_t downloaded = 0;
  // A copy, because the release is moved into the slot before the last event and the answer need
  // its version.
  const std::string version = release.version;
  auto package = u->download(release, [&](uint64_t length, std::optional<uint64_t> total) {
    // Progress is a running sum: pieces of 4096 and 1000 bytes report 4096, then 5096.
    downloaded += length;
    emit_event("update-download-progress", Json{{"downloaded", downloaded},
                                                {"total", total ? Json(*total) : Json(nullptr)},
                                                {"version", version}});
  });
  if (!package) return err("download failed: " + package.error());

  {
    auto s = ready_update_slot();
    // Reached only after a successful download, so a failed one leaves the earlier package in
    // place. Dropping that package also removes its temporary folder.
    s.slot.reset();
    s.slot = ReadyUpdate{std::move(release), std::move(*package)};
  }
  emit_ready(version);
  return Json{{"ready", true}, {"version", version}};
}

Result<Json> install_update() {
  std::optional<ReadyUpdate> held;
  {
    auto s = ready_update_slot();
    held = std::move(s.slot);
    // Moving from an optional leaves it engaged, so without the reset the slot would still look
    // filled but hold a null package. The package is not put back when a later step fails; the
    // next attempt downloads again.
    s.slot.reset();
  }
  if (auto dir = updatable_install_folder(); !dir) return err("install failed: " + dir.error());
  std::filesystem::path installed;
  if (held) {
    auto u = make_updater();
    if (!u) return err(u.error());
    auto dir = u->install(*held->package);
    // Lets go of the package, and so of its temporary folder, before the restart. In the other
    // branch the end of the scope does the same.
    held.reset();
    if (!dir) return err("install failed: " + dir.error());
    installed = *dir;
  } else {
    auto u = make_updater();
    if (!u) return err(u.error());
    auto checked = u->check();
    if (!checked) return err("check failed: " + checked.error());
    if (!*checked) return err("no update available");
    // An empty callback: a download made as part of the installation sends no progress events.
    auto package = u->download(**checked, nullptr);
    if (!package) return err("install failed: " + package.error());
    auto dir = u->install(**package);
    if (!dir) return err("install failed: " + dir.error());
    installed = *dir;
  }
  std::fprintf(stderr, "[update] installed; restarting\n");
  Status restarted = restart_into(installed);
  if (!restarted) return err("install failed: " + restarted.error());
  return Json(nullptr);
}

void reset_update_state_for_tests() {
  {
    auto s = ready_update_slot();
    s.slot.reset();
  }
  std::lock_guard<std::mutex> lk(g_guard_mu);
  g_downloading = false;
}

}  // namespace tallow::update
