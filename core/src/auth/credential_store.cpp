// The credential store: the limits every backend keeps to, and the Secret Service backend.
#include "core/auth/credential_store.hpp"

#include "core/auth/secret_schema.hpp"
#include "core/base/text.hpp"
#include "gobj/handle.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstdint>
#include <optional>

namespace core::auth {

// Each factory pairs a Kind with its user-facing text, interpolating the detail, attribute or
// limit as given, so callers can branch on the kind while showing the message unchanged.
CredentialError CredentialError::platform_failure(std::string_view detail) {
  return {Kind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
}
CredentialError CredentialError::no_storage_access(std::string_view detail) {
  return {Kind::NoStorageAccess,
          fmt::format("Couldn't access platform secure storage: {}", detail)};
}
CredentialError CredentialError::too_long(std::string_view attribute, std::size_t limit) {
  return {Kind::TooLong, fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                     attribute, limit)};
}
CredentialError CredentialError::invalid(std::string_view attribute, std::string_view reason) {
  return {Kind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}

namespace {

// The attribute name that check_secret reports in its invalid and too-long errors.
constexpr std::string_view kSecretAttribute = "password encoded as UTF-16";

// UTF-16 code units of valid UTF-8, or none when the bytes are not UTF-8.
std::optional<std::size_t> utf16_units(std::string_view s) {
  // Walks the string one decoded scalar at a time; the count is the length the text would have in
  // UTF-16, not its byte length.
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const core::text::Decoded d = core::text::decode_utf8(s, i);
    // The first malformed sequence ends the walk, so a single bad byte anywhere makes the whole
    // secret invalid.
    if (!d.valid) return std::nullopt;
    // Scalars at or above 0x10000 need a surrogate pair: a 4-byte UTF-8 emoji counts 2 units,
    // while a 3-byte CJK character or a 1-byte ASCII letter counts 1.
    units += d.code >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return units;
}

}  // namespace

// Built once on first use and returned by address, so the pointer stays valid for the program's
// lifetime. Items carry two string attributes, service and username, and the entry with a null
// name ends the attribute list. The don't-match-name flag keeps lookups from also requiring the
// schema-name attribute.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.orvek.tesselin.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
  return &schema;
}

namespace {

using secret_value_ptr = gobj::handle<SecretValue, secret_value_unref>;

class SecretServiceStore final : public CredentialStore {
 public:
  // The secret is checked before the service is contacted, so an oversized or non-UTF-8 secret
  // fails with Invalid or TooLong and never reaches storage.
  std::expected<void, CredentialError> set_secret(const CredentialEntry& entry,
                                                  std::string_view secret) override {
    if (auto ok = check_secret(secret); !ok) return ok;

    // Reaching the service is "opening the entry": when it fails nothing is written.
    gobj::error_out error;
    // A blocking call that opens a session with the Secret Service; a null result is reported as
    // NoStorageAccess with the library's message, or a fallback text when it gave none.
    const gobj::object_ptr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (service == nullptr) {
      return std::unexpected(
          CredentialError::no_storage_access(error.message("no Secret Service")));
    }

    // The table is created without free functions and holds the entry's own c_str pointers, so the
    // entry must stay alive until the store call returns. The const_casts exist only because
    // insert takes non-const pointers.
    const gobj::hash_table_ptr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("username"),
                        const_cast<char*>(entry.user.c_str()));
    // The length is passed explicitly, so the secret needs no terminating NUL and may contain any
    // bytes that passed check_secret.
    const secret_value_ptr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // Writes to the default collection under the entry's label; a false return becomes
    // PlatformFailure.
    const gboolean stored = secret_service_store_sync(
        service.get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
        entry.label.c_str(), value.get(), nullptr, error.out());
    if (!stored) {
      return std::unexpected(
          CredentialError::platform_failure(error.message("the item was not stored")));
    }
    return {};
  }
};

}  // namespace

std::expected<void, CredentialError> check_secret(std::string_view secret) {
  const auto units = utf16_units(secret);
  if (!units) return std::unexpected(CredentialError::invalid(kSecretAttribute, "not valid UTF-8"));
  // Each UTF-16 unit is two bytes, so the limit is compared against units times two: ten ASCII
  // characters count as 20 bytes, and a single emoji counts as 4.
  if (*units * 2 > kSecretLimitUtf16Bytes) {
    return std::unexpected(CredentialError::too_long(kSecretAttribute, kSecretLimitUtf16Bytes));
  }
  return {};
}

// Returns a new, stateless Secret Service store on every call.
std::unique_ptr<CredentialStore> platform_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

// A null store falls back to the platform store, which lets callers inject a different backend.
std::expected<void, CredentialError> store_session_token(std::string_view token,
                                                         CredentialStore* store) {
  // Every session token is written under this one fixed service, username and label, so each store
  // replaces the same item rather than adding a new one.
  static const CredentialEntry kEntry{"com.orvek.tesselin", "session-token",
                                      "tesselin session token"};
  if (store != nullptr) return store->set_secret(kEntry, token);
  return platform_credential_store()->set_secret(kEntry, token);
}

}  // namespace core::auth
