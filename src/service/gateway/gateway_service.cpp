// The gateway service's construction, the start-up and shutdown hooks over
// its store, and the full-state read.
#include "service/gateway/gateway_service.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace brindell::service::gateway {

nlohmann::ordered_json ToJSON(const CredentialCheckResult& r) { return base::RecordToJSON(r); }


namespace {

template <class T>
base::Result<T> DecodeStrict(const nlohmann::json& j) {
  T in;
  if (auto st = base::ReadJSONStrict(j, in); !st) return tl::unexpected(st.error());
  return in;
}

}  // namespace

base::Result<UpsertCredentialInput> DecodeUpsertCredentialInput(const nlohmann::json& j) {
  return DecodeStrict<UpsertCredentialInput>(j);
}
base::Result<StartBindInput> DecodeStartBindInput(const nlohmann::json& j) { return DecodeStrict<StartBindInput>(j); }
base::Result<SimulateScanInput> DecodeSimulateScanInput(const nlohmann::json& j) {
  return DecodeStrict<SimulateScanInput>(j);
}
base::Result<ConfirmBindInput> DecodeConfirmBindInput(const nlohmann::json& j) {
  return DecodeStrict<ConfirmBindInput>(j);
}
base::Result<AssistantChatIMStrategy> DecodeAssistantChatIMStrategy(const nlohmann::json& j) {
  return DecodeStrict<AssistantChatIMStrategy>(j);
}
base::Result<StartAssistantChatIMBindingInput> DecodeStartAssistantChatIMBindingInput(const nlohmann::json& j) {
  return DecodeStrict<StartAssistantChatIMBindingInput>(j);
}

namespace {

StoreOptions StoreFrom(const std::shared_ptr<const config::Config>& config, GatewayServiceOptions& options) {
  StoreOptions o;
  o.keyring = std::move(options.keyring);
  o.now = std::move(options.now);
  o.writeDelay = options.stateWriteDelay;
  if (config) {
    o.defaultWechatBaseURL = base::TrimmedCopy(config->Gateway.WechatBaseURL);
    o.defaultQQBaseURL = base::TrimmedCopy(config->Gateway.QQBaseURL);
  }
  return o;
}

WechatRuntimeOptions RuntimeFrom(GatewayServiceOptions& options) {
  WechatRuntimeOptions o;
  o.sync = std::move(options.syncWechatRuntime);
  o.handleMessage = std::move(options.handleWechatMessage);
  o.streamSleep = std::move(options.wechatStreamSleep);
  o.runnerServices = options.replyRunnerServices;
  o.monitorClock = std::move(options.wechatMonitorClock);
  o.requestTimeout = options.wechatRequestTimeout;
  o.localAPIServing = options.localAPIServing;
  return o;
}

}  // namespace

GatewayService::GatewayService(std::string dataDir, std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<const config::Config> config,
                               std::shared_ptr<InferenceHost> inferenceManager,
                               std::shared_ptr<manager::modelrecord::RecordStore> recordStore,
                               std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                               std::shared_ptr<persona::PersonaService> personaService, GatewayServiceOptions options)
    : dataDir_(std::move(dataDir)),
      store_(logger ? logger : logger::ProcessLogger(), StoreFrom(config, options)),
      logger_(logger ? std::move(logger) : logger::ProcessLogger()),
      recordStore_(std::move(recordStore)),
      bridge_(logger_, std::move(config), std::move(inferenceManager), std::move(launchConfigStore),
              std::move(personaService), std::move(options.localAPIBaseURL)),
      platformBindings_(options.connectors),
      sessions_(logger_, store_,
                options.adapters.empty() ? DefaultPlatformAdapters(store_.DefaultWechatBaseURL())
                                         : std::move(options.adapters),
                options.bindingPollInterval,
                BindingSessionHooks{
                    [this](const base::Context& ctx, const std::string& agentID) {
                      bridge_.ApplyOnline(ctx, agentID, kReasonWechatBound);
                    },
                    [this](const base::Context& ctx) { runtime_.Sync(ctx); },
                    [this](const std::string& bindingID) {
                      assistantChat_.MaybeSendBindingHelp(base::Context(), bindingID);
                    }}),
      assistantChat_(logger_, store_, sessions_, bridge_, runners_, options.replyRunnerServices,
                     [this] { return runtime_.SyncApart(); }),
      runtime_(logger_, store_, bridge_, assistantChat_, runners_, RuntimeFrom(options)) {}

GatewayService::~GatewayService() {
  // The pollers and the runtime call into the other parts: they end first.
  sessions_.StopPollers();
  runtime_.Shutdown();
  sessions_.JoinEvents();
  // The store writes what still waits for its writer when it goes.
}

std::shared_ptr<GatewayService> NewGatewayService(std::string dataDir, std::shared_ptr<logger::Logger> logger,
                                                  std::shared_ptr<const config::Config> config,
                                                  std::shared_ptr<InferenceHost> inferenceManager,
                                                  std::shared_ptr<manager::modelrecord::RecordStore> recordStore,
                                                  std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                                                  std::shared_ptr<persona::PersonaService> personaService,
                                                  GatewayServiceOptions options) {
  return std::make_shared<GatewayService>(std::move(dataDir), std::move(logger), std::move(config),
                                          std::move(inferenceManager), std::move(recordStore),
                                          std::move(launchConfigStore), std::move(personaService), std::move(options));
}

base::Result<std::vector<ConnectorInfo>> GatewayService::ListConnectors(const base::Context& ctx) const {
  return platformBindings_.ListConnectors(ctx);
}

base::Result<BindSession> GatewayService::StartPlatformBinding(const base::Context& ctx,
                                                               const StartPlatformBindingInput& input) {
  return platformBindings_.StartPlatformBinding(ctx, input);
}

base::Result<BindSession> GatewayService::GetBindingSession(const base::Context& ctx, const std::string& id) {
  auto session = platformBindings_.GetBindingSession(ctx, id);
  if (!session) return session;
  return MaskedBindSession(std::move(*session), kSecretMask);
}

base::Status GatewayService::SendMessage(const base::Context& ctx, const OutboundMessage& message) const {
  return platformBindings_.SendMessage(ctx, message);
}

base::Result<StartBindResult> GatewayService::StartBinding(const base::Context& ctx, StartBindInput input) {
  return sessions_.StartBinding(ctx, std::move(input));
}

base::Result<QRCodeSession> GatewayService::GetSession(const base::Context& ctx, const std::string& sessionID) {
  return sessions_.GetSession(ctx, sessionID);
}

base::Result<QRCodeSession> GatewayService::SimulateScan(const base::Context& ctx, SimulateScanInput input) {
  return sessions_.SimulateScan(ctx, std::move(input));
}

base::Result<BindingRecord> GatewayService::ConfirmBinding(const base::Context& ctx, ConfirmBindInput input) {
  return sessions_.ConfirmBinding(ctx, std::move(input));
}

base::Result<QRCodeSession> GatewayService::CancelBinding(const base::Context& ctx, const std::string& sessionID) {
  return sessions_.CancelBinding(ctx, sessionID);
}

base::Result<AssistantChatIMState> GatewayService::GetAssistantChatIMState(const base::Context& ctx) {
  return assistantChat_.GetAssistantChatIMState(ctx);
}

base::Result<AssistantChatIMStrategy> GatewayService::UpdateAssistantChatIMStrategy(const base::Context& ctx,
                                                                                    AssistantChatIMStrategy strategy) {
  return assistantChat_.UpdateAssistantChatIMStrategy(ctx, std::move(strategy));
}

base::Result<QRCodeSession> GatewayService::StartAssistantChatIMBinding(const base::Context& ctx,
                                                                        StartAssistantChatIMBindingInput input) {
  return assistantChat_.StartAssistantChatIMBinding(ctx, std::move(input));
}

base::Result<QRCodeSession> GatewayService::CancelAssistantChatIMBinding(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  return assistantChat_.CancelAssistantChatIMBinding(ctx, sessionID);
}

base::Status GatewayService::UnbindAssistantChatIMBinding(const base::Context& ctx, const std::string& bindingID) {
  return assistantChat_.UnbindAssistantChatIMBinding(ctx, bindingID);
}

base::Status GatewayService::ServiceStartup(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (base::IsBlank(dataDir_)) return base::Err("gateway service data dir is empty");
  const std::filesystem::path dir = std::filesystem::path(dataDir_) / kStateFolder;
  if (auto st = base::MakeDirs(dir, 0755); !st) return st;
  sessions_.SetEventHub(shell::ApplicationEvents(ctx));
  if (base::Status st = store_.Open(ctx, (dir / kStateFile).string()); !st) return st;
  runtime_.Sync(ctx);
  sessions_.StartPendingPollers();
  return base::Ok();
}

base::Status GatewayService::ServiceShutdown(const base::Context& ctx) {
  sessions_.StopPollers();
  // Waits for the replies in progress; a sync already running ends first.
  runtime_.Shutdown();
  // The events already queued still reach the application; later ones are
  // dropped, as without an application.
  sessions_.JoinEvents();
  sessions_.SetEventHub(nullptr);
  sessions_.JoinEvents();
  store_.StopWriter();
  return store_.Flush(ctx);
}

std::string GatewayService::StatePath() const { return store_.Path(); }

base::Result<GatewayState> GatewayService::GetState(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto w = store_.Write();
  w.ExpireSessions(store_.Now());
  GatewayState copy = cloneState(w.state(), store_.Now());
  if (auto st = w.Persist(ctx); !st) return tl::unexpected(st.error());
  return MaskedState(std::move(copy));
}

}  // namespace brindell::service::gateway
