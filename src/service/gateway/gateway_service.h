// GatewayService: the IM gateway's one service object, a facade over the
// parts that do the work, each with its own lock: the store of the state in
// "gateway/state.json" and of the secrets (store/), the QR binding sessions
// with their pollers and panel events (sessions/), the persona bridge to the
// persona console and the model catalogue (bridge/), the assistant chat over
// IM (assistant/) and the WeChat runtime with its monitors and replies
// (live/). This file keeps the panel's methods; gateway_service.cpp builds
// the parts and runs start-up and shutdown, operations.cpp the credentials
// and a persona agent's binding online or offline.
#pragma once

#include "base/error/error.h"
#include "base/stores.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "service/gateway/assistant/assistant_chat_im.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/connector/platform_bindings.h"
#include "service/gateway/live/wechat_runtime.h"
#include "service/gateway/reply/runner_cache.h"
#include "service/gateway/reply/runners.h"
#include "service/gateway/sessions/binding_sessions.h"
#include "service/gateway/state/records.h"
#include "service/gateway/store/store.h"
#include "service/gateway/wechat/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
struct AgentRuntimeProfile;
}  // namespace brindell::service::persona
namespace brindell::shell {
class EventHub;
}

namespace brindell::service::gateway {

class InferenceHost;

inline constexpr std::string_view kStateFolder = base::stores::FolderOf(base::stores::kGatewayState.path);
inline constexpr std::string_view kStateFile = base::stores::NameOf(base::stores::kGatewayState.path);

// The codes of a persona that cannot go online on WeChat, which the panel words.
inline constexpr std::string_view kWechatBindingMissingCode = "wechat_binding_missing";
inline constexpr std::string_view kWechatBindingTokenMissingCode = "wechat_binding_token_missing";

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
base::Result<StartBindInput> DecodeStartBindInput(const nlohmann::json& j);
base::Result<SimulateScanInput> DecodeSimulateScanInput(const nlohmann::json& j);
base::Result<ConfirmBindInput> DecodeConfirmBindInput(const nlohmann::json& j);
base::Result<AssistantChatIMStrategy> DecodeAssistantChatIMStrategy(const nlohmann::json& j);
base::Result<StartAssistantChatIMBindingInput> DecodeStartAssistantChatIMBindingInput(const nlohmann::json& j);

struct GatewayServiceOptions {
  // The run's credential store; none keeps the secrets in memory only.
  std::shared_ptr<platform::Keyring> keyring;
  // The wall clock; none: the local time now.
  std::function<base::Time()> now;
  // Replaces the WeChat runtime sync that start-up and every change the
  // runtime follows call (without the state lock); none: the real sync.
  std::function<void(const base::Context&)> syncWechatRuntime;
  // Replaces the handling of one inbound WeChat message on its monitor's
  // task; none: the service's own.
  wechatMessageHandler handleWechatMessage;
  // The QR login adapters by platform key; none: DefaultPlatformAdapters on
  // the configured WeChat base URL.
  PlatformAdapters adapters;
  // The pause of a QR binding poller after each poll.
  std::chrono::milliseconds bindingPollInterval{1000};
  // The connectors by their platforms, registered once; a null one or one
  // without a platform is skipped.
  std::vector<std::shared_ptr<Connector>> connectors;
  // The pause before each later segment of a WeChat reply; none: the system sleep.
  wechatSleepFunc wechatStreamSleep;
  // The stores and the image tool the WeChat reply runners are built over;
  // without stores every reply fails with the stores' "not initialized" text.
  wechatRunnerServices replyRunnerServices;
  // How long the changes of open QR logins gather before one write takes
  // them all (shutdown writes what is left); every other change is written
  // before its operation returns.
  std::chrono::milliseconds stateWriteDelay{1000};
  // The program's own OpenAI-compatible API as it is reachable now
  // ("http://127.0.0.1:<port>/v1"), asked at every use, since the API
  // server may listen elsewhere than configured at start and moves when
  // the settings change; none: from the configuration given at construction.
  std::function<std::string()> localAPIBaseURL;
  // Whether that API serves now (the server listens); a WeChat reply waits
  // for it. None: it is taken to serve.
  std::function<bool()> localAPIServing;
  // What the WeChat monitors' back-off and poll floor wait on; none: the steady clock.
  std::shared_ptr<const base::Clock> wechatMonitorClock;
  // The time-out of each WeChat bot call but the update poll; zero: the bot client's own.
  std::chrono::milliseconds wechatRequestTimeout{0};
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
  // Stops the pollers and waits for every task the service started.
  ~GatewayService();

  // Creates "gateway" in the data folder, loads the state file (or writes
  // the seed when there is none, it is blank, or nothing of it can be read,
  // in which case it is first set aside as "state.json.bad-<time>" with a
  // warning; a file damaged in part keeps what could be read, is copied
  // aside and written sound at once, with a warning), syncs the WeChat
  // runtime and restarts the pollers of the open QR binding sessions. The
  // application's event hub that ctx carries (if any) receives the
  // binding-session events.
  base::Status ServiceStartup(const base::Context& ctx);
  // Stops the pollers and sends the events still queued, then writes the
  // state once more; a cancelled context writes nothing.
  base::Status ServiceShutdown(const base::Context& ctx);

  // The whole state with secrets masked, after expiring QR binding sessions;
  // writes the state when the file lacks a change.
  base::Result<GatewayState> GetState(const base::Context& ctx);
  // Stores the platform's credential as entered ("configured"), keeping the
  // id and times of an earlier one; syncs the WeChat runtime.
  base::Result<PlatformCredential> UpsertCredential(const base::Context& ctx, UpsertCredentialInput input);
  // Tells whether the platform's credential holds what the platform needs
  // and records the outcome; reaches no platform.
  base::Result<CredentialCheckResult> CheckCredential(const base::Context& ctx, const std::string& platform);
  // Makes the agent's WeChat binding the one the runtime serves; refused as
  // a conflict coded kWechatBindingMissingCode or kWechatBindingTokenMissingCode
  // when the agent has no binding, or one without a token.
  base::Result<BindingRecord> SetAgentOnline(const base::Context& ctx, const std::string& agentID);
  // Takes the agent's WeChat binding offline; an empty record when it has none.
  base::Result<BindingRecord> SetAgentOffline(const base::Context& ctx, const std::string& agentID);

  // ---- QR binding sessions (every record handed out has its token masked) ----
  // Opens a QR login of the platform for a persona agent, first in the
  // session list, and starts its poller.
  base::Result<StartBindResult> StartBinding(const base::Context& ctx, StartBindInput input);
  // The session by exact id after the expiry sweep (not saved here).
  base::Result<QRCodeSession> GetSession(const base::Context& ctx, const std::string& sessionID);
  // Moves an open session to "scanned" as a device would, asking no platform.
  base::Result<QRCodeSession> SimulateScan(const base::Context& ctx, SimulateScanInput input);
  // Binds a scanned session by hand, or gives the binding of a bound one.
  base::Result<BindingRecord> ConfirmBinding(const base::Context& ctx, ConfirmBindInput input);
  // Cancels an open session; a final one stays as it is. Saves either way.
  base::Result<QRCodeSession> CancelBinding(const base::Context& ctx, const std::string& sessionID);

  // ---- the assistant chat over IM ----
  // A deep copy of the member after the expiry sweep; writes the state when the file lacks a change.
  base::Result<AssistantChatIMState> GetAssistantChatIMState(const base::Context& ctx);
  // Stores the normalised strategy, stamped now.
  base::Result<AssistantChatIMStrategy> UpdateAssistantChatIMStrategy(const base::Context& ctx,
                                                                      AssistantChatIMStrategy strategy);
  // Opens a WeChat QR login bound to the assistant chat and starts its poller.
  base::Result<QRCodeSession> StartAssistantChatIMBinding(const base::Context& ctx,
                                                          StartAssistantChatIMBindingInput input);
  // Cancels an assistant-chat QR login.
  base::Result<QRCodeSession> CancelAssistantChatIMBinding(const base::Context& ctx, const std::string& sessionID);
  // Removes an assistant-chat binding; the runtime is re-synced on a task of its own.
  base::Status UnbindAssistantChatIMBinding(const base::Context& ctx, const std::string& bindingID);

  // ---- connectors and their binding sessions (in memory only) ----
  base::Result<std::vector<ConnectorInfo>> ListConnectors(const base::Context& ctx) const;
  base::Result<BindSession> StartPlatformBinding(const base::Context& ctx, const StartPlatformBindingInput& input);
  // The session refreshed through its connector; its metadata "token" masked.
  base::Result<BindSession> GetBindingSession(const base::Context& ctx, const std::string& id);
  base::Status SendMessage(const base::Context& ctx, const OutboundMessage& message) const;

  // The full path of the state file; empty until start-up has loaded it.
  std::string StatePath() const;
  // The settings that fill credentials and sessions naming no base URL.
  const std::string& DefaultWechatBaseURL() const { return store_.DefaultWechatBaseURL(); }
  const std::string& DefaultQQBaseURL() const { return store_.DefaultQQBaseURL(); }

 private:
  friend class GatewayServiceTestPeer;

  const std::string dataDir_;
  Store store_;
  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;  // held, read by no operation
  PersonaBridge bridge_;
  PlatformBindings platformBindings_;  // the connectors, fixed at construction
  wechatRunnerCache runners_;
  BindingSessions sessions_;
  AssistantChatIM assistantChat_;
  WechatRuntime runtime_;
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
