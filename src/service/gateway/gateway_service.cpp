// The gateway's store: construction, the start-up and shutdown hooks,
// loading or seeding the state file, writing it, and the full-state read.
#include "service/gateway/gateway_service.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "service/gateway/state/state_file.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace brindell::service::gateway {

namespace {

constexpr std::string_view kInvalidFileWarning = "gateway state file is invalid, starting with default state";
constexpr std::string_view kUnreadableFileWarning = "gateway state file could not be read, starting with default state";
constexpr std::string_view kDamagedFileWarning = "gateway state file is damaged in part, keeping what could be read";

}  // namespace

nlohmann::ordered_json ToJSON(const CredentialCheckResult& r) { return base::RecordToJSON(r); }

nlohmann::ordered_json ToJSON(const StartBindResult& r) { return base::RecordToJSON(r); }
nlohmann::ordered_json ToJSON(const BindingSessionEvent& e) { return base::RecordToJSON(e); }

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

GatewayService::GatewayService(std::string dataDir, std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<const config::Config> config,
                               std::shared_ptr<InferenceHost> inferenceManager,
                               std::shared_ptr<manager::modelrecord::RecordStore> recordStore,
                               std::shared_ptr<manager::modelrecord::LaunchConfigStore> launchConfigStore,
                               std::shared_ptr<persona::PersonaService> personaService, GatewayServiceOptions options)
    : dataDir_(std::move(dataDir)),
      logger_(logger ? std::move(logger) : logger::ProcessLogger()),
      config_(std::move(config)),
      inferenceManager_(std::move(inferenceManager)),
      recordStore_(std::move(recordStore)),
      launchConfigStore_(std::move(launchConfigStore)),
      personaService_(std::move(personaService)),
      now_(options.now ? std::move(options.now) : [] { return base::Time::Now(); }),
      syncWechatRuntime_(std::move(options.syncWechatRuntime)),
      handleWechatMessage_(std::move(options.handleWechatMessage)),
      defaultWechatBaseURL_(config_ ? base::TrimmedCopy(config_->Gateway.WechatBaseURL) : ""),
      defaultQQBaseURL_(config_ ? base::TrimmedCopy(config_->Gateway.QQBaseURL) : ""),
      secrets_(std::move(options.keyring), logger_),
      adapters_(options.adapters.empty() ? DefaultPlatformAdapters(defaultWechatBaseURL_)
                                         : std::move(options.adapters)),
      platformBindings_(options.connectors),
      bindingPollInterval_(options.bindingPollInterval),
      state_(defaultGatewayState(now())),
      wechatStreamSleep(options.wechatStreamSleep ? std::move(options.wechatStreamSleep)
                                                  : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      wechatRunnerServices_(std::move(options.replyRunnerServices)),
      localAPIBaseURL_(std::move(options.localAPIBaseURL)),
      wechatMonitorClock_(std::move(options.wechatMonitorClock)),
      stateWriteDelay_(options.stateWriteDelay) {
  assistantChatHelpSender = [this](const base::Context& ctx, const AssistantChatBindingRecord& binding,
                                   const std::string& text) { return sendAssistantChatBindingHelp(ctx, binding, text); };
}

GatewayService::~GatewayService() {
  stopBindingPollers();
  syncTasks_.Join();
  {
    std::lock_guard serial(syncMu_);
    stopWechatRuntime();
  }
  eventTasks_.Join();
  stopStateWriter();
  // Without a shutdown the changes still waiting for the writer go out now.
  std::unique_lock lock(mu_);
  if (stateWritePending_ && !statePath_.empty()) {
    if (auto st = persistLocked(base::Context()); !st) {
      logger_->Warn("gateway state write failed", {{"error", st.error().message()}});
    }
  }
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

std::string GatewayService::nowText() const { return TimeText(now()); }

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

base::Status GatewayService::ServiceStartup(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (base::IsBlank(dataDir_)) return base::Err("gateway service data dir is empty");
  const std::filesystem::path dir = std::filesystem::path(dataDir_) / kStateFolder;
  if (auto st = base::MakeDirs(dir, 0755); !st) return st;
  {
    std::unique_lock lock(mu_);
    statePath_ = (dir / kStateFile).string();
  }
  {
    std::unique_lock lock(eventHubMu_);
    eventHub_ = shell::ApplicationEvents(ctx);
  }
  if (base::Status st = loadOrSeed(ctx); !st) {
    // Without a loaded state no later write may replace what the file holds.
    std::unique_lock lock(mu_);
    statePath_.clear();
    return st;
  }
  startStateWriter();
  syncWechatRuntime(ctx);
  startPendingBindingPollers();
  return base::Ok();
}

base::Status GatewayService::ServiceShutdown(const base::Context& ctx) {
  stopBindingPollers();
  syncTasks_.Join();
  {
    // Waits for the replies in progress; a sync already running ends first.
    std::lock_guard serial(syncMu_);
    stopWechatRuntime();
  }
  // The events already queued still reach the application; later ones are
  // dropped, as without an application.
  eventTasks_.Join();
  {
    std::unique_lock lock(eventHubMu_);
    eventHub_ = nullptr;
  }
  eventTasks_.Join();
  stopStateWriter();
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  if (statePath_.empty()) return base::Ok();
  return persistLocked(ctx);
}

std::string GatewayService::StatePath() const {
  std::shared_lock lock(mu_);
  return statePath_;
}

base::Status GatewayService::loadOrSeed(const base::Context& ctx) {
  const std::string path = StatePath();
  if (!base::Exists(path)) return seedAndWrite(ctx);
  auto read = ReadStateFile(path);
  if (!read) {
    const bool invalid = base::Is(read.error(), kInvalidStateCode);
    if (auto st = setAside(path, read.error(), invalid ? kInvalidFileWarning : kUnreadableFileWarning); !st) return st;
    return seedAndWrite(ctx);
  }
  if (read->blank) return seedAndWrite(ctx);
  GatewayState decoded = std::move(read->state);
  secrets_.FillFromStore(decoded);
  GatewayState state = normalizeState(std::move(decoded), now());
  SyncAssistantChatSessions(state);
  // A secret the file still held in clear moves into the store now and
  // leaves the file at its next write.
  if (auto st = secrets_.StoreFrom(state); !st) {
    logger_->Warn("Failed to move gateway secrets into the credential store", {{"error", st.error().message()}});
  }
  std::unique_lock lock(mu_);
  state_ = std::move(state);
  if (!read->damage.empty()) {
    // The file's other records stay readable beside it; the state file
    // itself becomes sound at once, so the next start reads it whole.
    const std::string aside = asideName(path);
    std::error_code ec;
    std::filesystem::copy_file(path, aside, ec);
    logger_->Warn(kDamagedFileWarning, {{"path", path},
                                        {"error", read->damage},
                                        {"lost", base::Join(read->lost, ", ")},
                                        {"aside", ec ? "" : aside},
                                        {"bindings", static_cast<std::int64_t>(state_.Bindings.size())},
                                        {"credentials", static_cast<std::int64_t>(state_.Credentials.size())}});
    // Without its copy the damaged file is not replaced before it must be.
    if (auto st = ec ? base::Ok() : persistLocked(ctx); !st) {
      logger_->Warn("gateway state write failed", {{"path", path}, {"error", st.error().message()}});
    }
  } else if (read->pruned > 0) {
    logger_->Info("gateway state file trimmed to the newest QR binding sessions",
                  {{"path", path}, {"dropped_sessions", static_cast<std::int64_t>(read->pruned)}});
    scheduleStateWriteLocked();
  }
  return base::Ok();
}

base::Status GatewayService::seedAndWrite(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  state_ = defaultGatewayState(now());
  touchLocked();
  return persistLocked(ctx);
}

std::string GatewayService::asideName(const std::string& path) const {
  const std::string base_name = path + ".bad-" + now().UTC().Format("%Y%m%dT%H%M%SZ");
  std::string aside = base_name;
  for (int n = 1; base::Exists(aside); ++n) aside = base_name + "-" + std::to_string(n);
  return aside;
}

base::Status GatewayService::setAside(const std::string& path, const base::Error& why, std::string_view warning) {
  const std::string aside = asideName(path);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    return base::Err(base::Error(fmt::format("gateway state file {} cannot be loaded ({}) nor set aside: {}", path,
                                             why.message(), ec.message()))
                         .WithCause(why));
  }
  logger_->Warn(warning, {{"path", path}, {"error", why.message()}, {"aside", aside}});
  return base::Ok();
}

base::Status GatewayService::persistLocked(const base::Context& ctx) const {
  if (auto st = ctx.Err(); !st) return st;
  if (statePath_.empty()) return base::Err("gateway service is not started: it has no state file yet");
  GatewayState stored = StoredState(state_);
  base::Status secrets = secrets_.StoreFrom(stored);
  std::string text = EncodeGatewayState(GatewaySecrets::WithoutSecrets(std::move(stored)));
  {
    std::lock_guard file(stateFileMu_);
    if (text != lastStateText_) {
      base::Status written = base::WriteFileAtomic(statePath_, text, 0600);
      if (!written) return written;
      lastStateText_ = std::move(text);
    }
  }
  stateWritePending_ = false;
  return secrets;
}

void GatewayService::pruneSessionsLocked() {
  PruneSessions(state_.Sessions);
  SyncAssistantChatSessions(state_);
}

void GatewayService::scheduleStateWriteLocked() {
  stateWritePending_ = true;
  stateWriteWake_.notify_all();
}

void GatewayService::startStateWriter() {
  if (stateWriter_.joinable()) return;
  stateWriter_ = std::jthread([this](std::stop_token stop) { runStateWriter(stop); });
}

void GatewayService::stopStateWriter() {
  if (!stateWriter_.joinable()) return;
  stateWriter_.request_stop();
  stateWriter_.join();
  stateWriter_ = std::jthread();
}

void GatewayService::runStateWriter(std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool failing = false;
  while (stateWriteWake_.wait(lock, stop, [this] { return stateWritePending_; })) {
    // The changes of the next moments go out with this one; a stop leaves
    // them to shutdown's own write.
    (void)stateWriteWake_.wait_for(lock, stop, stateWriteDelay_, [] { return false; });
    if (stop.stop_requested()) return;
    if (!stateWritePending_) continue;
    pruneSessionsLocked();
    if (auto st = persistLocked(base::Context()); !st) {
      // Still pending: tried again after the next pause, warned once.
      if (!failing) logger_->Warn("gateway state write failed", {{"path", statePath_}, {"error", st.error().message()}});
      failing = true;
      continue;
    }
    failing = false;
  }
}

void GatewayService::touchLocked() { state_.UpdatedAt = nowText(); }

void GatewayService::expireSessionsLocked(base::Time at) { ExpireSessions(state_, at); }

void GatewayService::setActiveBindingLocked(std::string_view platform, const std::string& bindingID) {
  SetActiveBinding(state_, platform, bindingID);
}

base::Result<GatewayState> GatewayService::GetState(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  expireSessionsLocked(now());
  GatewayState copy = cloneState(state_, now());
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return MaskedState(std::move(copy));
}

}  // namespace brindell::service::gateway
