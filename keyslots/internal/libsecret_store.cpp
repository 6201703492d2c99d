// The platform keystore on Linux: the desktop's Secret Service, reached
// through libsecret. Items are kept in the default collection with the
// attributes "service" and "account" and the label "{service} keys".
// The search by paths is marked unstable, yet unchanged for years.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "keyslots/internal/keystore.h"

namespace keyslots::keystore {

namespace {

const SecretSchema* kek_schema() {
  static const SecretSchema schema = {
      "org.quon.keyslots.Kek",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns a GError and sorts it into the keystore's error kinds: a service
// that is missing, locked or unreachable is "no storage access".
StoreError sort_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  bool no_access = error != nullptr &&
                   (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                    g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                    error->domain == G_DBUS_ERROR ||
                    (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED));
  if (error != nullptr) g_error_free(error);
  return StoreError{no_access ? StoreError::Kind::NoStorageAccess : StoreError::Kind::PlatformFailure, text, {}};
}

// Whether the entry's item is there but locked. A lookup unlocks what it
// finds, asking the user; when the keyring stays shut it answers nothing,
// as if there were no item. This search unlocks nothing and asks no one,
// and it asks for the items' paths only: it makes no item objects.
bool held_locked(const Entry& entry) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  gchar** locked = nullptr;
  const bool searched = secret_service_search_for_dbus_paths_sync(service, kek_schema(), attributes, nullptr, nullptr,
                                                                  &locked, &error) != 0;
  const bool found = searched && locked != nullptr && locked[0] != nullptr;
  g_strfreev(locked);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr) g_error_free(error);
  return found;
}

class SecretServiceStore final : public Store {
 public:
  std::expected<void, StoreError> set_secret(const Entry& entry, std::span<const std::uint8_t> secret) override {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string& label = entry.label ? *entry.label : entry.service;
    GError* error = nullptr;
    // An item with the same attributes is updated in place.
    gboolean ok = secret_password_store_binary_sync(kek_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &error, "service", entry.service.c_str(), "account",
                                                    entry.account.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(sort_error(error));
    return {};
  }

  std::expected<SecretBytes, StoreError> get_secret(const Entry& entry) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(kek_schema(), nullptr, &error, "service",
                                                            entry.service.c_str(), "account",
                                                            entry.account.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(sort_error(error));
    }
    if (value == nullptr && held_locked(entry)) {
      return std::unexpected(
          StoreError{StoreError::Kind::NoStorageAccess, "the keyring that holds the key is locked", {}});
    }
    if (value == nullptr) return std::unexpected(StoreError{StoreError::Kind::NoEntry, {}, {}});
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
    secret_value_unref(value);  // libsecret wipes its secure copy
    return out;
  }
};

}  // namespace

std::expected<std::shared_ptr<Store>, Error> connect_secret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(Error::keystore(sort_error(error).message()));
  g_object_unref(service);
  return std::make_shared<SecretServiceStore>();
}

}  // namespace keyslots::keystore
