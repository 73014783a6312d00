// The account service's tests: build values pointing the service at a
// loopback account server, a home folder of the test, the in-memory
// keyring, and the warnings the service logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_values.h"
#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/account/account_service.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

namespace brindell::service::account::testutil {

inline constexpr const char* kVersion = "v0.6.0-0-g744c9039";

// Build values of the examples with both account servers at base.
inline config::BuildValues ValuesFor(const std::string& base, const std::string& region = "CN",
                                     const std::string& channel = "tolv", const std::string& with_account = "true") {
  config::BuildValues v = config::CompiledBuildValues();
  v.Version = kVersion;
  v.Region = region;
  v.Channel = channel;
  v.WithAccount = with_account;
  v.AccountBaseURLCN = base;
  v.AccountBaseURLIntl = base + "/intl";
  v.WechatAppIDCN = "wx00000000000000a1";
  v.WechatAppIDIntl = "wx00000000000000b2";
  v.WechatQRConnectURL = "https://qr.example.test";
  return v;
}

// Collects the messages logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(Mu());
    Lines().clear();
    logger::SetMessageMirror(&Mirror);
  }
  ~LogCapture() { logger::SetMessageMirror(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(Mu());
    return Lines();
  }
  bool Contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Mirror(std::string_view, std::string_view message) {
    std::lock_guard lock(Mu());
    Lines().emplace_back(message);
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { Point(server_.URL()); }
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  void Point(const std::string& base, const std::string& region = "CN", const std::string& channel = "tolv",
             const std::string& with_account = "true") {
    config::SetBuildValuesForTesting(ValuesFor(base, region, channel, with_account));
  }

  std::shared_ptr<AccountService> Make(std::shared_ptr<platform::Keyring> keyring = nullptr) {
    auto made = NewAccountService({keyring ? keyring : keyring_});
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  std::string StoredToken() {
    auto t = keyring_->Get(kKeyringService, KeyringAccountName());
    return t ? *t : std::string("<none>");
  }
  void StoreToken(const std::string& token) { ASSERT_TRUE(keyring_->Set(kKeyringService, KeyringAccountName(), token)); }

  std::filesystem::path CachePath() const { return home_.path() / ".brindell" / kCachedUserFile; }

  // A profile answer for the user named nickname.
  static std::string ProfileBody(const std::string& nickname, const std::string& password = "") {
    return R"({"code":200,"msg":"ok","data":{"id":42,"nickname":")" + nickname + R"(","password":")" + password +
           R"(","email":"a@example.test","team":{"teamId":7,"ownerUser":{"userId":3}}}})";
  }

  testkit::TempDir home_;
  testkit::ScopedEnv env_{"HOME", home_.path().string()};
  std::shared_ptr<platform::MemoryKeyring> keyring_ = std::make_shared<platform::MemoryKeyring>();
  testkit::FakeServer server_;
};

// A keyring whose every call fails, as on a machine without a Secret Service.
class UnavailableKeyring : public platform::Keyring {
 public:
  base::Result<std::string> Get(const std::string&, const std::string&) override { return tl::unexpected(Err()); }
  base::Status Set(const std::string&, const std::string&, const std::string&) override { return tl::unexpected(Err()); }
  base::Status Delete(const std::string&, const std::string&) override { return tl::unexpected(Err()); }

 private:
  static base::Error Err() {
    return base::Error("no Secret Service on the session bus", std::string(platform::kKeyringUnavailableCode));
  }
};

}  // namespace brindell::service::account::testutil
