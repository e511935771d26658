/*
 * Keeps secrets in the desktop's credential service through libsecret, with a fallback in memory.
 * RunMemory wraps another vault and holds the secrets that vault refused until the process ends,
 * so a session works without a credential service. Callers share one such pair through desktop().
 */
#include "zarvo_core/accounts/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace zarvo_core::secret_store {
namespace {

const SecretSchema* schema() {
  // The schema name takes part in matching, so changing it would hide secrets already stored. The
  // null entry ends the attribute list.
  static const SecretSchema value = {
      "net.pellorin.zarvo.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};

// D-Bus says this when nothing on the session bus offers the service, or there is no session bus at all.
bool no_service(const GError* error) {
  // Error codes have meaning only within their domain, so the domain is tested first.
  return error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_FILE_NOT_FOUND);
}

class DesktopVault : public Vault {
 public:
  std::optional<std::string> get(std::string_view key) override {
    const std::string k(key);
    GError* raw = nullptr;
    std::unique_ptr<gchar, SecretFree> secret(
        secret_password_lookup_sync(schema(), nullptr, &raw, "key", k.c_str(), nullptr));
    ErrorPtr error(raw);
    // A failed lookup and a missing secret look the same to the caller.
    if (error || !secret) return std::nullopt;
    return std::string(secret.get());
  }

  // Returns the reason for a failure; an empty result means the secret was stored.
  std::optional<std::string> set(std::string_view key, std::string_view secret) override {
    const std::string k(key);
    const std::string s(secret);
    const std::string label = "Zarvo: " + k;
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       s.c_str(), nullptr, &raw, "key", k.c_str(), nullptr);
    ErrorPtr error(raw);
    if (stored && !error) return std::nullopt;
    if (!error || no_service(error.get())) return std::string("no credential store on this system");
    return std::string(error->message);
  }

  void remove(std::string_view key) override {
    const std::string k(key);
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "key", k.c_str(), nullptr);
    ErrorPtr error(raw);
  }
};

}  // namespace

std::optional<std::string> RunMemory::get(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    // A kept secret is newer than the wrapped vault's, which refused it, so it is looked up first.
    if (const auto it = kept_.find(key); it != kept_.end()) return it->second;
  }
  return inner_.get(key);
}

std::optional<std::string> RunMemory::set(std::string_view key, std::string_view secret) {
  // Runs outside the mutex, as the service may block. On success the kept copy must go, or it
  // would hide the new secret.
  auto failure = inner_.set(key, secret);
  std::lock_guard lock(mutex_);
  if (failure) kept_.insert_or_assign(std::string(key), std::string(secret));
  else if (const auto it = kept_.find(key); it != kept_.end()) kept_.erase(it);
  return failure;
}

void RunMemory::remove(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = kept_.find(key); it != kept_.end()) kept_.erase(it);
  }
  inner_.remove(key);
}

Vault& desktop() {
  // Built before the wrapper that refers to it, and so destroyed after it.
  static DesktopVault service;
  static RunMemory vault(service);
  return vault;
}

}  // namespace zarvo_core::secret_store
