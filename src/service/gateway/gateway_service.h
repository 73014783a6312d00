// GatewayService: the IM gateway's one service object. It holds the gateway
// state (bindings, QR binding sessions, platform credentials, the active
// binding of each platform, the assistant chat over IM) in memory under one
// lock and writes it whole to "gateway/state.json" in the data folder after
// every change; secrets go to the credential store. This part holds its
// construction, start-up and shutdown, the full-state read, the credentials
// entered by hand and their test, and putting a persona agent's WeChat
// binding online or offline.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "service/gateway/records.h"
#include "service/gateway/secrets.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brindell::config {
struct Config;
}
namespace brindell::logger {
class Logger;
}
namespace brindell::manager::modelrecord {
class LaunchConfigStore;
class RecordStore;
}  // namespace brindell::manager::modelrecord
namespace brindell::platform {
class Keyring;
}
namespace brindell::service::persona {
class PersonaService;
struct AgentRecord;
}  // namespace brindell::service::persona

namespace brindell::service::gateway {

class InferenceHost;

inline constexpr std::string_view kStateFolder = "gateway";
inline constexpr std::string_view kStateFile = "state.json";

// The argument of UpsertCredential: the fields of a credential entered by hand.
struct UpsertCredentialInput {
  std::string Platform;
  std::string AppID;
  std::string ClientSecret;
  std::string AccountID;
  std::string Token;
  std::string BaseURL;
  std::string HomeChannel;
};

// The result of CheckCredential.
struct CredentialCheckResult {
  bool OK = false;
  std::string Message;
  std::string Platform;
  PlatformCredential Credential;  // secrets masked
};

template <class V>
void Fields(V& v, UpsertCredentialInput& in) {
  v("platform", in.Platform);
  v("app_id", in.AppID);
  v("client_secret", in.ClientSecret);
  v("account_id", in.AccountID);
  v("token", in.Token);
  v("base_url", in.BaseURL);
  v("home_channel", in.HomeChannel);
}

template <class V>
void Fields(V& v, CredentialCheckResult& r) {
  v("ok", r.OK);
  v("message", r.Message);
  v("platform", r.Platform);
  v("credential", r.Credential);
}

nlohmann::ordered_json ToJSON(const CredentialCheckResult& r);
// Reads the panel's argument strictly: a value of the wrong type fails.
base::Result<UpsertCredentialInput> DecodeUpsertCredentialInput(const nlohmann::json& j);

struct GatewayServiceOptions {
  // The run's credential store; none keeps the secrets in memory only.
  std::shared_ptr<platform::Keyring> keyring;
  // The wall clock; none: the local time now.
  std::function<base::Time()> now;
  // Brings the WeChat runtime in line with the bindings. Called without the
  // state lock after start-up and after every change the runtime follows;
  // none: there is no runtime to sync.
  std::function<void(const base::Context&)> syncWechatRuntime;
};

class GatewayService {
 public:
  // The seed state in memory; nothing is read or written before start-up.
  // Every collaborator but the data folder may be null: no config means the
  // built-in settings, no persona console means no persona updates, no
  // inference host means no WeChat runtime.
  GatewayService(std::string dataDir, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<const config::Config> config, std::shared_ptr<InferenceHost> inferenceManager,
                 std::shared_ptr<manager::modelrecord::RecordStore> recordStore,
                 std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                 std::shared_ptr<persona::PersonaService> personaService, GatewayServiceOptions options = {});
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  // Creates "gateway" in the data folder, loads the state file (or writes
  // the seed when there is none, it is blank, or it cannot be read or
  // decoded, in which case it is first set aside as "state.json.bad-<time>"
  // with a warning), then syncs the WeChat runtime.
  base::Status ServiceStartup(const base::Context& ctx);
  // Writes the state once more; a cancelled context writes nothing.
  base::Status ServiceShutdown(const base::Context& ctx);

  // The whole state with secrets masked, after expiring QR binding sessions;
  // writes the state on every call.
  base::Result<GatewayState> GetState(const base::Context& ctx);
  // Stores the platform's credential as entered ("configured"), keeping the
  // id and times of an earlier one; syncs the WeChat runtime.
  base::Result<PlatformCredential> UpsertCredential(const base::Context& ctx, UpsertCredentialInput input);
  // Tells whether the platform's credential holds what the platform needs
  // and records the outcome; reaches no platform.
  base::Result<CredentialCheckResult> CheckCredential(const base::Context& ctx, const std::string& platform);
  // Makes the agent's WeChat binding the one the runtime serves.
  base::Result<BindingRecord> SetAgentOnline(const base::Context& ctx, const std::string& agentID);
  // Takes the agent's WeChat binding offline; an empty record when it has none.
  base::Result<BindingRecord> SetAgentOffline(const base::Context& ctx, const std::string& agentID);

  // The full path of the state file; empty until start-up has loaded it.
  std::string StatePath() const;
  // The settings that fill credentials and sessions naming no base URL.
  const std::string& DefaultWechatBaseURL() const { return defaultWechatBaseURL_; }
  const std::string& DefaultQQBaseURL() const { return defaultQQBaseURL_; }

 private:
  friend class GatewayServiceTestPeer;

  base::Time now() const { return now_(); }
  std::string nowText() const;

  // ---- store (the caller holds mu_ in write mode unless said otherwise) ----
  base::Status loadOrSeed(const base::Context& ctx);
  base::Status seedAndWrite(const base::Context& ctx);
  base::Status setAside(const std::string& path, const base::Error& why, std::string_view warning);
  // Writes the whole state; a read lock is enough when no change can run.
  base::Status persistLocked(const base::Context& ctx) const;
  void touchLocked();
  void expireSessionsLocked(base::Time now);
  void setActiveBindingLocked(std::string_view platform, const std::string& bindingID);

  // ---- the road of a bound QR binding session ----
  // The first credential's trimmed base URL for the platform, else the setting.
  std::string credentialBaseURLLocked(const std::string& platform) const;
  // The credential a bound WeChat session gives; empty for any other session.
  PlatformCredential credentialFromSession(const QRCodeSession& session) const;
  // Creates or refreshes the agent's binding for the platform; its id.
  std::string syncBindingForSessionLocked(const QRCodeSession& session);
  // Creates or refreshes the platform's credential from a bound WeChat session.
  void syncCredentialForSessionLocked(const QRCodeSession& session);
  // The refreshed copy, blanks of its identity fields filled from stored.
  static QRCodeSession mergeRefreshedSession(const QRCodeSession& stored, const QRCodeSession& refreshed);

  // ---- neighbours (never with mu_ held) ----
  void syncWechatRuntime(const base::Context& ctx);
  void applyPersonaOnline(const base::Context& ctx, const std::string& agentID, const std::string& note);
  base::Status applyPersonaOffline(const base::Context& ctx, const std::string& agentID, const std::string& note);

  const std::string dataDir_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<InferenceHost> inferenceManager_;
  std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;
  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore_;
  std::shared_ptr<persona::PersonaService> personaService_;
  std::function<base::Time()> now_;
  std::function<void(const base::Context&)> syncWechatRuntime_;
  std::string defaultWechatBaseURL_;
  std::string defaultQQBaseURL_;
  mutable GatewaySecrets secrets_;

  mutable std::shared_mutex mu_;  // guards statePath_ and state_
  std::string statePath_;
  GatewayState state_;
};

// The service as start-up builds it.
std::shared_ptr<GatewayService> NewGatewayService(std::string dataDir, std::shared_ptr<logger::Logger> logger,
                                                  std::shared_ptr<const config::Config> config,
                                                  std::shared_ptr<InferenceHost> inferenceManager,
                                                  std::shared_ptr<manager::modelrecord::RecordStore> recordStore,
                                                  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                                                  std::shared_ptr<persona::PersonaService> personaService,
                                                  GatewayServiceOptions options = {});

}  // namespace brindell::service::gateway
