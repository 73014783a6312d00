// GatewayService: the IM gateway's one service object. Its state (bindings,
// QR binding sessions, platform credentials, the active binding of each
// platform, the assistant chat over IM) lives in its store (store/store.h),
// written whole to "gateway/state.json" in the data folder after every
// change; secrets go to the credential store. Its operations: start-up and
// shutdown (gateway_service.cpp), credentials and persona agents
// (operations.cpp), the QR binding sessions with their pollers and panel
// events (binding_sessions.cpp), and the assistant chat over IM
// (assistant_chat_im.cpp), the WeChat runtime with its monitors
// (wechat_runtime.cpp), the WeChat replies (wechat_reply.cpp, over reply/),
// and the persona instructions, model choice and persona feedback
// (persona_bridge.cpp).
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "service/gateway/sessions/binding_sessions.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/connector/platform_bindings.h"
#include "service/gateway/reply/delivery.h"
#include "service/gateway/reply/payload.h"
#include "service/gateway/reply/runners.h"
#include "service/gateway/reply/streamer.h"
#include "service/gateway/state/records.h"
#include "service/gateway/store/store.h"
#include "service/gateway/wechat/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

struct StartAssistantChatIMBindingInput {
  std::string Platform;
};

template <class V>
void Fields(V& v, StartAssistantChatIMBindingInput& in) {
  v("platform", in.Platform);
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
  std::function<void(const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                     const ilink::Message&)>
      handleWechatMessage;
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
  // What the WeChat monitors' back-off and poll floor wait on; none: the steady clock.
  std::shared_ptr<const base::Clock> wechatMonitorClock;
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
  // Makes the agent's WeChat binding the one the runtime serves.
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

  base::Time now() const { return store_.Now(); }
  std::string nowText() const { return store_.NowText(); }

  // ---- the assistant chat over IM (assistant_chat_im.cpp) ----
  // Marks the binding failed with label (blank: "异常") and detail, and no
  // longer active; a write failure is logged, never returned.
  void markAssistantChatBindingRuntimeError(const base::Context& ctx, const std::string& bindingID,
                                            const std::string& label, const std::string& detail);
  // The user id and session id of a message from fromUserID on the runtime
  // entry with these assistant-chat and persona binding ids.
  base::Result<std::pair<std::string, std::string>> assistantChatWechatSessionKeys(
      const std::string& assistantChatBindingID, const std::string& personaBindingID, std::string_view fromUserID);

  // ---- the WeChat runtime (wechat_runtime.cpp; never with the store locked) ----
  // Brings the runtime in line with the ready bindings; syncs run one at a
  // time and never on a monitor task.
  void syncWechatRuntime(const base::Context& ctx);
  void syncWechatRuntimeNow();
  // Stops the running runtime and waits until its task, monitors and
  // handlers have ended and its runners are closed.
  void stopWechatRuntime();
  // Starts a runtime for the bindings under key and returns at once.
  void startWechatRuntime(std::vector<wechatBindingRuntime> bindings, std::string key);
  void runWechatRuntimeTask(const base::Context& ctx, base::CancelFunc cancel,
                            const std::vector<wechatBindingRuntime>& bindings, const std::string& key);
  // One monitor per binding; the first error of a monitor that failed while
  // the runtime ran, once all have ended.
  base::Status runWechatMonitors(const base::Context& ctx, const std::vector<wechatBindingRuntime>& bindings);
  base::Status runWechatMonitor(const base::Context& ctx, const wechatBindingRuntime& binding);
  // The marks of a monitor whose login expired or whose channel broke.
  void reportWechatSessionExpired(const base::Context& ctx, const wechatBindingRuntime& binding);
  void reportWechatChannelBroken(const base::Context& ctx, const wechatBindingRuntime& binding,
                                 const base::Error& err);
  // Handles one inbound message on its monitor's task.
  void handleWechatMessage(const base::Context& ctx, wechatMessageClient& client, const wechatBindingRuntime& binding,
                           const ilink::Message& message);
  // ---- WeChat replies (wechat_reply.cpp; never with the store locked) ----
  // What came of streaming one reply: its text, whether any segment went
  // out, and the error that ended it.
  struct wechatReplyOutcome {
    std::string text;
    bool sent = false;
    base::Status status = base::Ok();
  };
  wechatReplyOutcome streamWechatReply(const base::Context& ctx, wechatMessageClient& client,
                                       const wechatBindingRuntime& binding, const ilink::Message& message,
                                       const wechatInboundPayload& payload);
  // The run's events or a direct reply for the message.
  base::Result<wechatPreparedReply> prepareWechatReplyEvents(const base::Context& ctx,
                                                             const wechatInboundPayload& payload,
                                                             const wechatBindingRuntime& binding,
                                                             const ilink::Message& message);
  // The reply preparation of an assistant-chat binding: its commands and its
  // own runner. Where the assistant chat's commands plug in.
  base::Result<wechatPreparedReply> prepareAssistantChatWechatReplyEvents(const base::Context& ctx,
                                                                          const wechatInboundPayload& payload,
                                                                          const wechatBindingRuntime& binding,
                                                                          const ilink::Message& message);
  // ---- the assistant chat's commands, help and model choice (assistant_chat_im.cpp; never with the store locked) ----
  // True iff the message's sender is the owner of the entry's assistant-chat
  // binding (its external user id); others are logged and counted.
  bool assistantChatSenderIsOwner(const wechatBindingRuntime& binding, const ilink::Message& message);
  // The reply text of a chat command, and whether the message was one.
  std::pair<std::string, bool> handleAssistantChatIMCommand(const base::Context& ctx, const std::string& text,
                                                            const std::vector<wechatInboundImage>& images,
                                                            const wechatBindingRuntime& binding,
                                                            const ilink::Message& message);
  // Stores a new epoch for the sender's conversation and deletes the old session.
  void clearAssistantChatIMSession(const base::Context& ctx, const wechatBindingRuntime& binding,
                                   const ilink::Message& message);
  base::Result<std::string> resolveAssistantChatIMModel(const base::Context& ctx);
  base::Result<std::shared_ptr<agent::runner::Runner>> getOrCreateAssistantChatWechatRunner(
      const std::string& model, const std::string& baseURL, const std::string& imageModel);
  // The one-time help right after a QR login bound the assistant chat.
  void maybeSendAssistantChatBindingHelp(const base::Context& ctx, const std::string& bindingID);
  // Pushes text to the binding's owner through a new bot client.
  base::Status sendAssistantChatBindingHelp(const base::Context& ctx, const AssistantChatBindingRecord& binding,
                                            const std::string& text);
  // The one-time help in answer to a message, within its turn.
  void maybeSendAssistantChatBindingHelpFromMessage(const base::Context& ctx, wechatMessageClient* client,
                                                    const wechatBindingRuntime& binding,
                                                    const ilink::Message& message);
  void markAssistantChatBindingHelpSent(const base::Context& ctx, const std::string& bindingID);
  // A copy of the first assistant-chat binding of exactly this id.
  std::optional<AssistantChatBindingRecord> assistantChatBindingByID(const std::string& id) const;

  // The cached runner of this key, else a new one, built under runtimeMu_.
  base::Result<std::shared_ptr<agent::runner::Runner>> getOrCreateWechatRunner(const std::string& model,
                                                                               const std::string& baseURL,
                                                                               const std::string& instruction,
                                                                               const std::string& imageModel);
  // Where generated images may be fetched from: the local API's image cache.
  wechatImageFetchOptions wechatImageFetch() const;
  // Logs at warn level.
  wechatWarnFunc wechatWarn() const;

  // Marks a persona binding failed with label (blank: "异常") and no longer active.
  void markWechatBindingRuntimeError(const base::Context& ctx, const std::string& bindingID, const std::string& label,
                                     const std::string& detail);
  // Closes and forgets every cached runner; the caller holds runtimeMu_.
  void closeWechatRunnersLocked();
  // Forgets the cached runners built for an earlier local API address (runs
  // in flight keep theirs); the caller holds runtimeMu_.
  void retireStaleLocalRunnersLocked(const std::string& localBaseURL);


  const std::string dataDir_;
  Store store_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<manager::modelrecord::RecordStore> recordStore_;  // held, read by no operation
  PersonaBridge bridge_;
  std::function<void(const base::Context&)> syncWechatRuntime_;
  std::function<void(const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                     const ilink::Message&)>
      handleWechatMessage_;

  PlatformBindings platformBindings_;  // the connectors, fixed at construction
  BindingSessions sessions_;
  base::TaskGroup syncTasks_;            // runtime syncs that run apart from their caller

  // One agent runner of the WeChat replies, cached under its runner key.
  struct runnerEntry {
    std::function<void()> close;  // none: nothing to close
    std::shared_ptr<agent::runner::Runner> runner;
    std::string baseURL;  // the endpoint's base URL
  };
  std::mutex syncMu_;     // one sync (or the final stop) at a time; taken before runtimeMu_
  std::mutex runtimeMu_;  // guards the three below and wechatRunners
  std::string wechatRuntimeKey;  // holds bot tokens: memory only, never logged
  std::optional<base::CancelFunc> wechatRuntimeStop;
  std::map<std::string, runnerEntry> wechatRunners;
  base::TaskGroup wechatRuntimeWG;  // the runtime tasks, one per start

  // Sends the binding-time help; none: no help at binding time.
  std::function<base::Status(const base::Context&, const AssistantChatBindingRecord&, const std::string&)>
      assistantChatHelpSender;
  std::mutex strangerMu_;  // guards strangerMessages_
  // Messages to an assistant-chat binding from others than its owner, by binding id.
  std::map<std::string, std::uint64_t> strangerMessages_;

  const wechatSleepFunc wechatStreamSleep;
  const wechatRunnerServices wechatRunnerServices_;
  wechatTypingTicketCache wechatTypingTickets;  // guarded by its own lock

  const std::shared_ptr<const base::Clock> wechatMonitorClock_;  // may be null
  // The local API address the cached runners were last built for (under
  // runtimeMu_); runners of an older one are dropped when it moves.
  std::string wechatRunnersLocalBaseURL_;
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
