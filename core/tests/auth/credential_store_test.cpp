// The credential store against the Secret Service of a private session bus (the test script
// starts an unlocked gnome-keyring there).
#include "core/auth/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/auth/secret_schema.hpp"
#include "gobj/handle.hpp"

namespace {

using core::auth::CredentialError;
using core::auth::store_session_token;
using secret_value_ptr = gobj::handle<SecretValue, secret_value_unref>;

// What the store holds for the session-token entry of `service`, and how many items match it.
struct Stored {
  std::optional<std::string> secret;
  guint items = 0;
};

Stored read_back_of(const std::string& service) {
  Stored out;
  gobj::error_out error;
  const secret_value_ptr value(secret_password_lookup_binary_sync(
      core::auth::credential_schema(), nullptr, error.out(), "service", service.c_str(), "username",
      "session-token", nullptr));
  if (value != nullptr) {
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    out.secret = std::string(data, len);
  }
  // Counted over D-Bus directly: libsecret's own search leaks the item objects it makes.
  const gobj::object_ptr<GDBusConnection> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (bus == nullptr) return out;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "username", "session-token");
  const gobj::variant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
      G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
  if (reply != nullptr) {
    const gobj::variant_ptr unlocked(g_variant_get_child_value(reply.get(), 0));
    const gobj::variant_ptr locked(g_variant_get_child_value(reply.get(), 1));
    out.items = static_cast<guint>(g_variant_n_children(unlocked.get()) +
                                   g_variant_n_children(locked.get()));
  }
  return out;
}

// Whether a write can go through without a prompt: a default collection that is unlocked.
// Without one the store would wait for the user, which a test must not do.
bool default_collection_ready() {
  gobj::error_out error;
  const gobj::object_ptr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
  if (service == nullptr) return false;
  const gobj::object_ptr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  return collection != nullptr && !secret_collection_get_locked(collection.get());
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The suites run in parallel on one keyring, so the tests that write several times do it under
// a service name of their own process; only one test writes the real entry.
class RedirectedStore final : public core::auth::CredentialStore {
 public:
  explicit RedirectedStore(std::string service) : service_(std::move(service)) {}
  std::expected<void, CredentialError> set_secret(const core::auth::CredentialEntry& entry,
                                                  std::string_view secret) override {
    auto redirected = entry;
    redirected.service = service_;
    return inner_->set_secret(redirected, secret);
  }

 private:
  std::string service_;
  std::unique_ptr<core::auth::CredentialStore> inner_ = core::auth::platform_credential_store();
};

class SecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!default_collection_ready()) {
      GTEST_SKIP() << "no unlocked default keyring on the session bus (run under "
                      "scripts/with-keyring)";
    }
  }
  void TearDown() override {
    gobj::error_out error;
    secret_password_clear_sync(core::auth::credential_schema(), nullptr, error.out(), "service",
                               service.c_str(), nullptr);
  }

  Stored read_back() const { return read_back_of(service); }

  const std::string service = "com.orvek.tesselin.test-" + std::to_string(getpid());
  RedirectedStore store{service};
};

TEST_F(SecretServiceTest, SessionTokenGoesToTheApplicationsEntry) {
  ASSERT_TRUE(store_session_token("session-token-value"));
  EXPECT_EQ(read_back_of("com.orvek.tesselin").secret, "session-token-value");
}

TEST_F(SecretServiceTest, OverwritesTheOneEntryAndKeepsTheTokenAsItIs) {
  ASSERT_TRUE(store_session_token("first-token", &store));
  EXPECT_EQ(read_back().secret, "first-token");

  ASSERT_TRUE(store_session_token(" second token, not trimmed ", &store));
  const auto stored = read_back();
  EXPECT_EQ(stored.secret, " second token, not trimmed ");
  EXPECT_EQ(stored.items, 1u);

  ASSERT_TRUE(store_session_token("", &store));
  EXPECT_EQ(read_back().secret, "");
}

TEST_F(SecretServiceTest, LengthLimitCountsUtf16CodeUnits) {
  const std::string too_long_text =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    const char* name;
    std::string token;
    bool fits;
  };
  const Case cases[] = {
      {"1280 ASCII units", std::string(1280, 'a'), true},
      {"1281 ASCII units", std::string(1281, 'a'), false},
      // Three UTF-8 bytes but one UTF-16 unit each.
      {"1280 BMP characters", repeat("\xE2\x82\xAC", 1280), true},
      // Outside the BMP: a surrogate pair, two units each.
      {"640 astral characters", repeat("\xF0\x9F\x98\x80", 640), true},
      {"640 astral characters and one more unit", repeat("\xF0\x9F\x98\x80", 640) + "a", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_session_token("before", &store));
    const auto result = store_session_token(c.token, &store);
    if (c.fits) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_TRUE(read_back().secret == c.token) << c.name << ": the stored token differs";
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, CredentialError::Kind::TooLong) << c.name;
      EXPECT_EQ(result.error().text, too_long_text) << c.name;
      EXPECT_EQ(read_back().secret, "before") << c.name << ": a refused token writes nothing";
    }
  }
}

TEST(CredentialStoreTexts, ReadAsTheUserSeesThem) {
  EXPECT_EQ(CredentialError::platform_failure("denied").text,
            "Platform secure storage failure: denied");
  EXPECT_EQ(CredentialError::no_storage_access("no bus").text,
            "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(CredentialError::invalid("service", "empty").text,
            "Attribute service is invalid: empty");
  const auto bad = core::auth::check_secret("\xC3\x28");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CredentialError::Kind::Invalid);
}

// With no session bus nothing can be reached. A fresh process is needed: the bus connection is
// a process-wide singleton once made.
TEST(CredentialStoreDeathTest, NoSessionBusIsNoStorageAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesselin-test-bus", 1);
        unsetenv("DISPLAY");  // no X11 autolaunch of a bus either
        const auto result = store_session_token("token");
        if (result) std::exit(2);
        std::fprintf(stderr, "[%s]\n", result.error().text.c_str());
        std::exit(result.error().kind == CredentialError::Kind::NoStorageAccess ? 0 : 3);
      },
      testing::ExitedWithCode(0), "\\[Couldn't access platform secure storage: .+\\]");
}

}  // namespace
