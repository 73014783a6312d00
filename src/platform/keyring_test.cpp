#include "platform/keyring.h"

#include "platform/test_util.h"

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

}  // namespace
}  // namespace brindell::platform
