// The key store over the Secret Service (libsecret): one item per account in the default
// collection, found by the attributes `service` (the bundle identifier) and `account`.
//
// Every call is a synchronous D-Bus round trip and may wait for the secret service (or a
// prompt it shows). Call it from worker threads only, never from the GTK main thread.
#pragma once

#include <optional>
#include <string>

#include "config/app_paths.h"
#include "core/services.h"

namespace tallow::platform {

class SecretKeyStore final : public KeyStore {
 public:
  static constexpr const char* kDefaultService = kBundleId;

  explicit SecretKeyStore(std::string service = kDefaultService);

  // The secret of `account`; none when there is no such item.
  Result<std::optional<std::string>> get(const std::string& account) override;
  // Creates the item, or replaces its secret when it exists.
  Status set(const std::string& account, const std::string& secret) override;
  // True when an item was deleted, false when there was none.
  Result<bool> remove(const std::string& account) override;

 private:
  std::string service_;
};

}  // namespace tallow::platform
