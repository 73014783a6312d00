#include "platform/keyring.h"

#include "platform/process/test_util.h"

#include "base/file.h"

#include <sys/stat.h>

#include <fstream>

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

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The file store: what one instance keeps, a second over the same folder
// (the next start) reads; the folder is the owner's alone and the file 0600
// whatever the umask; a damaged file is neither read nor overwritten.
TEST(FileKeyringTest, KeepsSecretsAcrossInstancesForTheOwnerOnly) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "data" / "secrets";
  const mode_t old_mask = ::umask(0);
  {
    FileKeyring keyring(folder);
    EXPECT_TRUE(base::Is(keyring.Get("Brindell", "endpoint").error(), kKeyringNotFoundCode));
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a read made the folder";
    ASSERT_TRUE(keyring.Set("Brindell", "endpoint", "sk-1"));
    ASSERT_TRUE(keyring.Set("brindell-gateway", "b1:token", "t-1"));
    ASSERT_TRUE(keyring.Set("Brindell", "endpoint", "sk-2"));
    EXPECT_FALSE(keyring.Set("Brindell", "big", std::string(kMaxSecretBytes + 1, 'x')));
    EXPECT_EQ(keyring.File(), folder / "keys.json");
    EXPECT_EQ(keyring.KeptIn("Brindell", "endpoint"), (folder / "keys.json").string());
    EXPECT_EQ(keyring.KeptIn("Brindell", "big"), "");
  }
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "keys.json"), 0600u);
  FileKeyring again(folder);
  EXPECT_EQ(again.Get("Brindell", "endpoint").value(), "sk-2");
  EXPECT_EQ(again.Get("brindell-gateway", "b1:token").value(), "t-1");
  EXPECT_TRUE(base::Is(again.Get("Brindell", "big").error(), kKeyringNotFoundCode));
  ASSERT_TRUE(again.Delete("Brindell", "endpoint"));
  EXPECT_TRUE(base::Is(again.Delete("Brindell", "endpoint").error(), kKeyringNotFoundCode));
  EXPECT_EQ(FileKeyring(folder).Get("brindell-gateway", "b1:token").value(), "t-1");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder someone widened is narrowed again at the next write.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  ASSERT_TRUE(again.Set("Brindell", "endpoint", "sk-3"));
  EXPECT_EQ(ModeOf(folder), 0700u);

  // Damaged: every call says so, and the file is left for the person.
  const std::string damaged = R"({"version":1,"secrets":[{"service":"Brindell","account":)";
  std::ofstream(folder / "keys.json", std::ios::trunc) << damaged;
  for (auto got : {again.Get("Brindell", "endpoint"), again.Get("Brindell", "other")}) {
    ASSERT_FALSE(got);
    EXPECT_FALSE(base::Is(got.error(), kKeyringNotFoundCode));
    EXPECT_NE(got.error().message().find("damaged"), std::string::npos) << got.error().message();
  }
  EXPECT_FALSE(again.Set("Brindell", "endpoint", "sk-4"));
  EXPECT_FALSE(again.Delete("Brindell", "endpoint"));
  EXPECT_EQ(base::ReadFile(folder / "keys.json").value(), damaged);
}

TEST(FileKeyringTest, ALinkOrAFolderInTheWayIsRefused) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  FileKeyring linked(dir.path() / "linked");
  EXPECT_FALSE(linked.Set("Brindell", "endpoint", "sk-1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "keys.json"));

  std::filesystem::create_directories(dir.path() / "odd" / "keys.json");
  FileKeyring odd(dir.path() / "odd");
  EXPECT_FALSE(odd.Get("Brindell", "endpoint"));
  EXPECT_FALSE(odd.Set("Brindell", "endpoint", "sk-1"));
}

// Over a store that answers, the file is never written; while it is
// unavailable the file keeps the secret (told once), readable at the next
// start and after the store comes back, until the store takes a newer one.
TEST(FileFallbackKeyringTest, KeepsSecretsInTheFileOnlyWhileTheStoreIsUnavailable) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "secrets";
  std::vector<std::filesystem::path> told;
  auto tell = [&](const std::filesystem::path& file) { told.push_back(file); };
  auto primary = std::make_shared<switchableKeyring>();
  auto keyring = NewFileFallbackKeyring(primary, folder, tell);

  ASSERT_TRUE(keyring->Set("Brindell", "endpoint", "sk-up"));
  EXPECT_EQ(primary->store.Get("Brindell", "endpoint").value(), "sk-up");
  EXPECT_EQ(keyring->KeptIn("Brindell", "endpoint"), "");
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(keyring->Delete("Brindell", "endpoint"));

  primary->down = true;
  EXPECT_TRUE(base::Is(keyring->Get("Brindell", "endpoint").error(), kKeyringNotFoundCode));
  ASSERT_TRUE(keyring->Set("Brindell", "endpoint", "sk-1"));
  ASSERT_TRUE(keyring->Set("Brindell", "other", "sk-o"));
  EXPECT_EQ(keyring->Get("Brindell", "endpoint").value(), "sk-1");
  EXPECT_EQ(told, std::vector<std::filesystem::path>{folder / "keys.json"});
  EXPECT_EQ(keyring->KeptIn("Brindell", "endpoint"), (folder / "keys.json").string());
  EXPECT_FALSE(keyring->Set("Brindell", "big", std::string(kMaxSecretBytes + 1, 'x')));

  // The next start, still without the store.
  told.clear();
  auto next = NewFileFallbackKeyring(primary, folder, tell);
  EXPECT_EQ(next->Get("Brindell", "endpoint").value(), "sk-1");
  EXPECT_EQ(told.size(), 1u);
  ASSERT_TRUE(next->Delete("Brindell", "other"));
  EXPECT_TRUE(base::Is(next->Get("Brindell", "other").error(), kKeyringNotFoundCode));

  // The store back: still read from the file, until a newer one goes to the store.
  primary->down = false;
  EXPECT_EQ(next->Get("Brindell", "endpoint").value(), "sk-1");
  ASSERT_TRUE(next->Set("Brindell", "endpoint", "sk-2"));
  EXPECT_EQ(primary->store.Get("Brindell", "endpoint").value(), "sk-2");
  EXPECT_TRUE(base::Is(FileKeyring(folder).Get("Brindell", "endpoint").error(), kKeyringNotFoundCode));

  // A file that cannot be written: the secret is refused with the reason.
  primary->down = true;
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  auto refused = next->Set("Brindell", "endpoint", "sk-3");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(folder.string()), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace brindell::platform
