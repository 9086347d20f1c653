// The self-update commands' logic: the minimum-version rule, the one-download-at-a-time
// guard, the downloaded release held for the installation, and the events.
//
// Events (keys in ascending order):
//   "update-download-progress" {downloaded, total (or null), version}, per piece received
//   "update-ready" {version}
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "update/updater.h"

namespace tallow::update {

// A downloaded and verified release.
struct ReadyUpdate {
  Release release;
  std::shared_ptr<DownloadedPackage> package;
};

// The held release, locked for as long as the guard lives.
struct ReadySlot {
  std::unique_lock<std::mutex> lock;
  std::optional<ReadyUpdate>& slot;
};
ReadySlot ready_update_slot();

// The running application's version.
std::string running_version();
// Tests: the version running after an update the test took as a restart; nullopt goes
// back to the built one.
void set_running_version_for_tests(std::optional<std::string> version);

// Builds the updater from the deployment and runs one check. Failures read
// "updater unavailable: {}" or "check failed: {}".
Result<std::optional<Release>> build_updater();

// The commands' bodies.
Result<Json> check_for_updates();
Result<Json> download_update();
Result<Json> install_update();

// The answer of a check that found `release`, with `ready` as given.
Json check_answer(const Release& release, bool ready);

// Empties the slot and clears the guard (tests).
void reset_update_state_for_tests();

}  // namespace tallow::update
