// The values fixed when the program is built, beside the build mode: the
// version in its git-describe form, the region, the release channel, the
// with-account flag, and the addresses and ids of the outside services the
// program talks to (update server, account servers, WeChat applications,
// the telemetry salt, the token router's release, the feedback robot). No such service of ours
// exists, so the default addresses name hosts under ".invalid": a request
// to them fails at once and each feature reports that failure.
#pragma once

#include <optional>
#include <string>

namespace brindell::config {

// The token-router package the program installs.
struct TokenRouterRelease {
  std::string Version;
  std::string URL;
  std::string SHA256;  // lower-case hex of the package

  bool operator==(const TokenRouterRelease&) const = default;
};

struct BuildValues {
  std::string Version;      // "v0.6.0-0-g744c9039": tag, commits since it, abbreviated hash
  std::string Region;       // "CN" or "INTL"
  std::string Channel;      // release channel code
  std::string WithAccount;  // exactly "true" switches the account system on
  std::string UpdateBaseURL;       // root of update records and packages, no trailing "/"
  // Lower-case hex of the publisher's Ed25519 public key (32 bytes) that
  // update packages are signed with; empty: this build takes no update.
  std::string UpdatePublicKey;
  std::string AccountBaseURLCN;    // account server for the CN region
  std::string AccountBaseURLIntl;  // account server for every other region
  std::string WechatAppIDCN;
  std::string WechatAppIDIntl;
  std::string WechatQRConnectURL;  // WeChat's QR-connect site, no trailing "/"
  std::string TelemetryUserIDSalt;
  TokenRouterRelease TokenRouter;
  // The group robot's send URL with its key; "feedback.webhook_url" of the
  // configuration file replaces it.
  std::string FeedbackWebhookURL;

  bool operator==(const BuildValues&) const = default;
};

// The marker in front of the update key's slot in the executable: the slot
// holds 64 characters after it, the key's hex or '.' padding when the build
// has none. A release may stamp its key there after linking; the tests
// stamp a key of their own into their copies of the program.
inline constexpr const char* kUpdateKeySlotMarker = "brindell:update-public-key:";

// The values this process runs with: the compiled-in ones unless a test
// replaced them.
BuildValues GetBuildValues();

// The compiled-in values, whatever a test set.
BuildValues CompiledBuildValues();

// Replaces the values for this process; nullopt restores the compiled-in
// ones. Lets one test binary point the program at its fakes.
void SetBuildValuesForTesting(std::optional<BuildValues> values);

}  // namespace brindell::config
