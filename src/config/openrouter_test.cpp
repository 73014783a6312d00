/*
 * Checks how OpenRouter keys are masked, stored, read back and written as JSON. The store tests
 * share one in-memory keyring with the store, so they can look behind it at what was really saved,
 * or plant a value that an update would not write. A second keyring that fails with a chosen
 * message separates a true failure, which must reach the caller, from a miss, which lets the
 * default key step in. Settings objects are reused between calls so that stale fields would show
 * up.
 */
#include "config/openrouter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::config {
namespace {

// A credential store that fails every call with the given message.
class BrokenKeyring : public platform::Keyring {
 public:
  explicit BrokenKeyring(std::string message) : message_(std::move(message)) {}
  // The message goes in as an argument, not as the format string, so braces inside it would come
  // through unchanged.
  base::Result<std::string> Get(const std::string&, const std::string&) override { return base::Err("{}", message_); }
  base::Status Set(const std::string&, const std::string&, const std::string&) override {
    return base::Err("{}", message_);
  }
  base::Status Delete(const std::string&, const std::string&) override { return base::Err("{}", message_); }

 private:
  std::string message_;
};

// The cases pin the boundary: up to 15 characters the whole key becomes asterisks, from 16 on the
// first six and last four stay readable. Blanks around the key are dropped before counting, and
// the mask keeps the length: 16 characters give 6 + 6 asterisks + 4.
TEST(MaskSecret, ShortKeysAreHiddenWhole) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"12345678", "********"},
      {"123456789", "*********"},
      {"123456789012345", "***************"},
      {"1234567890123456", "123456******3456"},
      {"sk-or-v1-abcdefghij", "sk-or-*********ghij"},
      {"  abcdefghijklmnopqrst  ", "abcdef**********qrst"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want) << c.in;
}

TEST(OpenRouterKey, StoreReadMaskAndDelete) {
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  OpenRouterKeyStore store(keyring);

  auto none = store.GetOpenRouterAPIKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "openrouter api key is not configured");
  EXPECT_TRUE(base::Is(none.error(), kOpenRouterKeyNotConfiguredCode));

  // Every field starts out wrong, so the comparison below passes only if the call resets the whole
  // struct even when there is no key.
  OpenRouterSettings settings{true, "x", true, true};
  ASSERT_TRUE(store.GetOpenRouterSettings(&settings));
  EXPECT_EQ(settings, OpenRouterSettings{});

  const std::string key = "sk-or-v1-0123456789abcdef";
  ASSERT_TRUE(store.UpdateOpenRouterAPIKey("  " + key + "\n", &settings));
  EXPECT_EQ(settings, (OpenRouterSettings{true, MaskSecret(key), false, false}));
  // The mask of this 25-character key shows "sk-or-" and "cdef" only; the digits lie in the 15
  // characters between them.
  EXPECT_EQ(settings.MaskedAPIKey.find("0123456789"), std::string::npos);
  // Reading the keyring directly proves that the blanks were trimmed before the write, not merely
  // on the way out.
  auto stored = keyring->Get(kOpenRouterKeyringService, kOpenRouterKeyringAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, key);
  auto got = store.GetOpenRouterAPIKey();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, key);
  EXPECT_EQ(got->Source, "user");

  // An update with nothing but whitespace means delete, so afterwards the keyring itself must
  // report a miss.
  ASSERT_TRUE(store.UpdateOpenRouterAPIKey(" \t ", &settings));
  EXPECT_EQ(settings, OpenRouterSettings{});
  EXPECT_FALSE(keyring->Get(kOpenRouterKeyringService, kOpenRouterKeyringAccount));
  // Deleting again, with nothing stored, still succeeds.
  ASSERT_TRUE(store.UpdateOpenRouterAPIKey("", &settings));
}

TEST(OpenRouterKey, DefaultKeyIsTheFallback) {
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  const std::string fallback = "deployment-default-key-123";
  OpenRouterKeyStore store(keyring, "  " + fallback + " ");

  OpenRouterSettings settings;
  ASSERT_TRUE(store.GetOpenRouterSettings(&settings));
  EXPECT_EQ(settings, (OpenRouterSettings{true, MaskSecret(fallback), true, true}));
  auto got = store.GetOpenRouterAPIKey();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, fallback);
  EXPECT_EQ(got->Source, "default");

  ASSERT_TRUE(store.UpdateOpenRouterAPIKey("user-key-abcdefghijkl", &settings));
  // The last two fields are independent: a user key switches off "using the default", while the
  // default stays available.
  EXPECT_EQ(settings, (OpenRouterSettings{true, MaskSecret("user-key-abcdefghijkl"), false, true}));
  EXPECT_EQ(store.GetOpenRouterAPIKey()->Source, "user");

  // A stored key of blanks counts as no key.
  ASSERT_TRUE(keyring->Set(kOpenRouterKeyringService, kOpenRouterKeyringAccount, "   "));
  // The blanks were planted through the keyring because an update with blanks would have deleted
  // the entry instead of storing it.
  EXPECT_EQ(store.GetOpenRouterAPIKey()->Source, "default");
}

TEST(OpenRouterKey, StoreFailuresAreReturned) {
  OpenRouterKeyStore broken(std::make_shared<BrokenKeyring>("secret service is not available"), "fallback-key-0000000");
  auto got = broken.GetOpenRouterAPIKey();
  ASSERT_FALSE(got);
  // A configured fallback must not hide a failing store: the keyring's own message comes back
  // instead of the default key.
  EXPECT_EQ(got.error().message(), "secret service is not available");

  OpenRouterSettings settings{true, "x", true, false};
  auto st = broken.GetOpenRouterSettings(&settings);
  ASSERT_FALSE(st);
  // The settings are filled in even on failure: the stale values are cleared, and only the
  // availability of the default, which needs no keyring, is true.
  EXPECT_EQ(settings, (OpenRouterSettings{false, "", false, true}));

  EXPECT_FALSE(broken.UpdateOpenRouterAPIKey("new-key", &settings));
  EXPECT_FALSE(broken.UpdateOpenRouterAPIKey("", &settings));

  // A store that words its miss differently still counts as a miss.
  OpenRouterKeyStore odd(std::make_shared<BrokenKeyring>("Item Not Found"), "fallback-key-0000000");
  auto fallback = odd.GetOpenRouterAPIKey();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Source, "default");
  // Delete fails with the same "Item Not Found" wording here, and that counts as already deleted.
  EXPECT_TRUE(odd.UpdateOpenRouterAPIKey("", &settings));

  OpenRouterKeyStore memory(std::make_shared<platform::MemoryKeyring>());
  // One byte above the limit is the smallest key that must be refused.
  EXPECT_FALSE(memory.UpdateOpenRouterAPIKey(std::string(platform::kMaxSecretBytes + 1, 'k'), &settings));
}

TEST(OpenRouterKey, SettingsJsonLeavesOutAnEmptyMask) {
  nlohmann::json empty = OpenRouterSettings{};
  // The keys appear in alphabetical order because nlohmann::json sorts object keys by default, so
  // the exact string is stable.
  EXPECT_EQ(empty.dump(),
            R"({"api_key_configured":false,"default_api_key_available":false,"using_default_api_key":false})");
  nlohmann::json set = OpenRouterSettings{true, "abcdef****wxyz", false, true};
  EXPECT_EQ(set["masked_api_key"], "abcdef****wxyz");
  EXPECT_EQ(set.get<OpenRouterSettings>(), (OpenRouterSettings{true, "abcdef****wxyz", false, true}));
}

}  // namespace
}  // namespace brindell::config
