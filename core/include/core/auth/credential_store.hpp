#pragma once
// The platform's credential store behind one small interface: here the Secret Service (through
// libsecret); a Windows Credential Manager backend would be another implementation.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core::auth {

struct CredentialError {
  enum class Kind {
    PlatformFailure,  // "Platform secure storage failure: {}"
    NoStorageAccess,  // "Couldn't access platform secure storage: {}"
    TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
    Invalid,          // "Attribute {} is invalid: {}"
  };
  Kind kind;
  std::string text;  // the whole line, shown to the user as it stands

  static CredentialError platform_failure(std::string_view detail);
  static CredentialError no_storage_access(std::string_view detail);
  static CredentialError too_long(std::string_view attribute, std::size_t limit);
  static CredentialError invalid(std::string_view attribute, std::string_view reason);
};

struct CredentialEntry {
  std::string service;
  std::string user;
  std::string label;  // what a keyring browser shows for the entry
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Writes (or overwrites) the entry's secret.
  virtual std::expected<void, CredentialError> set_secret(const CredentialEntry& entry,
                                                          std::string_view secret) = 0;
};

// The store of the user's desktop session (the Secret Service on the session bus).
std::unique_ptr<CredentialStore> platform_credential_store();

// The longest secret a credential can hold: 2560 bytes of UTF-16, i.e. 1280 code units. Every
// backend keeps to it so that a token that works here works everywhere.
inline constexpr std::size_t kSecretLimitUtf16Bytes = 2560;

// Checks a secret against what every backend accepts: valid UTF-8 of at most
// kSecretLimitUtf16Bytes bytes once written as UTF-16.
std::expected<void, CredentialError> check_secret(std::string_view secret);

// Writes the session token to the entry (service "com.orvek.tesselin", user "session-token") of
// the given store, or of the platform's store when none is given.
std::expected<void, CredentialError> store_session_token(std::string_view token,
                                                         CredentialStore* store = nullptr);

}  // namespace core::auth
