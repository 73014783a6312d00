#include "platform/keyring.h"

#include "platform/process/test_util.h"

#include <gtest/gtest.h>

namespace brindell::platform {
namespace {

using namespace std::chrono_literals;

TEST(MemoryKeyringTest, RoundTripsAndReportsMissingEntries) {
  MemoryKeyring keyring;
  EXPECT_TRUE(base::Is(keyring.Get("Brindell", "openrouter_api_key").error(), kKeyringNotFoundCode));
  ASSERT_TRUE(keyring.Set("Brindell", "openrouter_api_key", "sk-1"));
  ASSERT_TRUE(keyring.Set("Brindell", "openrouter_api_key", "sk-2"));
  EXPECT_EQ(keyring.Get("Brindell", "openrouter_api_key").value(), "sk-2");
  EXPECT_TRUE(base::Is(keyring.Get("Brindell", "other").error(), kKeyringNotFoundCode));
  EXPECT_FALSE(keyring.Set("Brindell", "big", std::string(kMaxSecretBytes + 1, 'x')));
  ASSERT_TRUE(keyring.Delete("Brindell", "openrouter_api_key"));
  EXPECT_TRUE(base::Is(keyring.Delete("Brindell", "openrouter_api_key").error(), kKeyringNotFoundCode));
}

TEST(SecretServiceKeyringTest, FailsFastWithoutASessionBus) {
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testkit::ScopedRuntimeDir runtime;  // no "bus" socket in it
  auto keyring = NewSecretServiceKeyring(5s);
  auto start = std::chrono::steady_clock::now();
  auto got = keyring->Get("Brindell", "openrouter_api_key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kKeyringUnavailableCode));
  EXPECT_FALSE(base::Is(got.error(), kKeyringNotFoundCode));
  EXPECT_EQ(got.error().message(),
            "keyring unavailable: no D-Bus session bus for the Secret Service (DBUS_SESSION_BUS_ADDRESS is not set)");
  EXPECT_TRUE(base::Is(keyring->Set("Brindell", "openrouter_api_key", "sk").error(), kKeyringUnavailableCode));
  EXPECT_TRUE(base::Is(keyring->Delete("Brindell", "openrouter_api_key").error(), kKeyringUnavailableCode));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SecretServiceKeyringTest, DeadBusAddressIsUnavailableNotMissing) {
  testkit::TempDir dir;
  testkit::ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto got = NewSecretServiceKeyring(5s)->Get("Brindell", "openrouter_api_key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kKeyringUnavailableCode)) << got.error().message();
}


// A store that can be switched off, answering as the Secret Service does without a bus.
class switchableKeyring final : public Keyring {
 public:
  bool down = false;
  base::Result<std::string> Get(const std::string& s, const std::string& a) override {
    if (down) return base::Err(Off());
    return store.Get(s, a);
  }
  base::Status Set(const std::string& s, const std::string& a, const std::string& v) override {
    if (down) return base::Err(Off());
    return store.Set(s, a, v);
  }
  base::Status Delete(const std::string& s, const std::string& a) override {
    if (down) return base::Err(Off());
    return store.Delete(s, a);
  }
  MemoryKeyring store;

 private:
  static base::Error Off() { return base::Error("keyring unavailable: off", std::string(kKeyringUnavailableCode)); }
};

TEST(SessionFallbackKeyringTest, KeepsSecretsInMemoryOnlyWhileTheStoreIsUnavailable) {
  auto primary = std::make_shared<switchableKeyring>();
  auto keyring = NewSessionFallbackKeyring(primary);

  // Without the store: kept for the session, read back, removed.
  primary->down = true;
  ASSERT_TRUE(keyring->Set("Brindell", "token", "t-1"));
  EXPECT_EQ(keyring->Get("Brindell", "token").value(), "t-1");
  ASSERT_TRUE(keyring->Delete("Brindell", "token"));
  EXPECT_TRUE(base::Is(keyring->Get("Brindell", "token").error(), kKeyringUnavailableCode));
  EXPECT_TRUE(base::Is(keyring->Delete("Brindell", "token").error(), kKeyringNotFoundCode));
  // The store's own refusals pass through, and nothing is kept for them.
  EXPECT_FALSE(keyring->Set("Brindell", "big", std::string(kMaxSecretBytes + 1, 'x')));
  EXPECT_FALSE(keyring->Get("Brindell", "big"));

  // A secret kept during an outage stays readable once the store is back,
  // until a newer one goes to the store; a delete removes it from both.
  ASSERT_TRUE(keyring->Set("Brindell", "token", "t-2"));
  primary->down = false;
  EXPECT_EQ(keyring->Get("Brindell", "token").value(), "t-2");
  ASSERT_TRUE(keyring->Set("Brindell", "token", "t-3"));
  EXPECT_EQ(primary->store.Get("Brindell", "token").value(), "t-3");
  primary->down = true;
  EXPECT_TRUE(base::Is(keyring->Get("Brindell", "token").error(), kKeyringUnavailableCode));
  primary->down = false;
  ASSERT_TRUE(keyring->Delete("Brindell", "token"));
  EXPECT_TRUE(base::Is(keyring->Get("Brindell", "token").error(), kKeyringNotFoundCode));
}

}  // namespace
}  // namespace brindell::platform
