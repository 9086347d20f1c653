/*
 * Stores, reads and deletes text secrets in the desktop keyring through libsecret's synchronous
 * calls. Each item is matched by the schema below plus the service name held in the object and the
 * account passed in, so the three operations must use the same attributes to meet the same item. A
 * failed call goes through `describe` or `failed`, which logs the step and account before handing
 * the text back as an error. A missing item is a normal result.
 */
#include "platform/secret_keystore.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <memory>

#include "core/json.h"

namespace tallow::platform {
namespace {

const SecretSchema* schema() {
  // Static because the schema keeps only the character pointer. With SECRET_SCHEMA_NONE the name
  // takes part in matching, so changing it would hide the items already stored.
  static const std::string name = std::string(kBundleId) + ".Secret";
  static const SecretSchema s = {name.c_str(),
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A failure of the keyring, also told on standard error: the page shows one plain
// sentence, and whoever reads the log learns the cause (the item's account name and the
// keyring's own words; never the secret).
Err failed(const char* step, const std::string& account, std::string text) {
  std::fprintf(stderr, "[keyring] %s %s: %s\n", step, account.c_str(), text.c_str());
  std::fflush(stderr);
  return err(std::move(text));
}

// The store being out of reach (no session bus, no secret service, a locked collection or
// a dismissed prompt) versus the store itself failing.
Err describe(const char* step, const std::string& account, const GError* e) {
  std::string text = lossy_utf8(e->message ? e->message : "unknown error");
  // A D-Bus or I/O error, or a locked collection, counts as unreachable; other errors count as a
  // failure of the store itself.
  bool unreachable = e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                     (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED);
  if (unreachable) return failed(step, account, "Couldn't access platform secure storage: " + text);
  return failed(step, account, "Platform secure storage failure: " + text);
}

}  // namespace

SecretKeyStore::SecretKeyStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> SecretKeyStore::get(const std::string& account) {
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(
      schema(), nullptr, &raw, "service", service_.c_str(), "account", account.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return describe("read", account, error.get());
  // Neither an error nor a value means there is no such item: success with an empty optional.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Built with the explicit length, so a secret containing zero bytes is not cut short.
  std::string secret(data ? data : "", data ? length : 0);
  // Refused rather than repaired, since a repaired secret would differ from the stored one.
  if (!is_valid_utf8(secret)) return failed("read", account, "Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(secret));
}

Status SecretKeyStore::set(const std::string& account, const std::string& secret) {
  std::string label = "Tallowmere Desktop (" + account + ")";
  // Takes a pointer and a length, so the text needs no terminator.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw, "service",
      service_.c_str(), "account", account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return describe("write", account, error.get());
  // Covers a FALSE result that came without a GError.
  if (!stored)
    return failed("write", account, "Platform secure storage failure: the item was not stored");
  return {};
}

Result<bool> SecretKeyStore::remove(const std::string& account) {
  GError* raw = nullptr;
  gboolean removed = secret_password_clear_sync(
      schema(), nullptr, &raw, "service", service_.c_str(), "account", account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return describe("delete", account, error.get());
  // FALSE without an error means nothing matched, which callers see as a successful `false`.
  return removed != FALSE;
}

}  // namespace tallow::platform
