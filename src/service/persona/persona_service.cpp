// The persona console's store: construction, the start-up and shutdown
// hooks, loading or seeding the state file, writing it, and the copies and
// list helpers the operations (operations.cpp) share.
#include "service/persona/persona_service.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/persona/rules.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace brindell::service::persona {

namespace {

// A console file past this is not one the console wrote: its lists are
// bounded and its personas and agents made by hand.
constexpr std::uintmax_t kMaxStateFileBytes = 64u << 20;

base::Result<std::string> ReadStateFile(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxStateFileBytes) {
    return base::Err("persona state file {} is too large ({} bytes)", path, size);
  }
  return base::ReadFile(path);
}

}  // namespace

PersonaConsoleState cloneState(const PersonaConsoleState& state) {
  PersonaConsoleState out = state;
  for (auto& a : out.Agents) a = MaskedAgent(std::move(a));
  return out;
}

AgentRecord MaskedAgent(AgentRecord agent) {
  if (!agent.Token.empty()) agent.Token = kCredentialMask;
  if (!agent.Webhook.empty()) agent.Webhook = kCredentialMask;
  return agent;
}

PersonaService::PersonaService(std::string dataDir, PersonaConsoleState seed, PersonaServiceOptions options)
    : dataDir_(std::move(dataDir)),
      seed_(std::move(seed)),
      now_(options.now ? std::move(options.now) : [] { return base::Time::Now(); }),
      log_(options.log ? options.log : logger::ProcessLogger()),
      credentials_(std::move(options.keyring), log_),
      state_(seed_) {}

std::shared_ptr<PersonaService> NewPersonaService(std::string dataDir, PersonaConsoleState seed,
                                                  PersonaServiceOptions options) {
  return std::make_shared<PersonaService>(std::move(dataDir), std::move(seed), std::move(options));
}

base::Status PersonaService::ServiceStartup(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (base::IsBlank(dataDir_)) return base::Err("persona service data dir is empty");
  const std::filesystem::path dir = std::filesystem::path(dataDir_) / kStateFolder;
  if (auto st = base::MakeDirs(dir, 0755); !st) return st;
  {
    std::unique_lock lock(mu_);
    statePath_ = (dir / kStateFile).string();
  }
  base::Status st = loadOrSeed(ctx);
  if (!st) {
    // Without a loaded state no later write may replace what the file holds.
    std::unique_lock lock(mu_);
    statePath_.clear();
  }
  return st;
}

base::Status PersonaService::ServiceShutdown(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  std::shared_lock lock(mu_);
  if (statePath_.empty()) return base::Ok();
  return persistLocked(ctx);
}

std::string PersonaService::StatePath() const {
  std::shared_lock lock(mu_);
  return statePath_;
}

base::Status PersonaService::loadOrSeed(const base::Context& ctx) {
  const std::string path = StatePath();
  if (!base::Exists(path)) return seedAndWrite(ctx);
  auto text = ReadStateFile(path);
  if (!text) {
    if (auto st = setAside(text.error()); !st) return st;
    return seedAndWrite(ctx);
  }
  if (base::IsBlank(*text)) return seedAndWrite(ctx);
  auto decoded = DecodeConsoleState(*text);
  if (!decoded) {
    if (auto st = setAside(decoded.error()); !st) return st;
    return seedAndWrite(ctx);
  }
  PersonaConsoleState state = normalizeConsoleState(std::move(*decoded), now());
  // The credentials come from the store; a plain value still in the file
  // moves there and leaves the file at its next write.
  for (auto& agent : state.Agents) {
    for (auto [key, value] : {std::pair{kTokenKey, &agent.Token}, std::pair{kWebhookKey, &agent.Webhook}}) {
      if (value->empty() || *value == kCredentialMask) {
        *value = credentials_.Load(agent.ID, key);
        continue;
      }
      if (auto st = credentials_.Store(agent.ID, key, *value); !st) {
        log_->Warn("Failed to move a persona agent credential into the credential store",
                   {{"agent_id", agent.ID}, {"key", key}, {"error", st.error().message()}});
      }
    }
  }
  std::unique_lock lock(mu_);
  state_ = std::move(state);
  return base::Ok();
}

base::Status PersonaService::seedAndWrite(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  state_ = seed_;
  touch();
  return persistLocked(ctx);
}

base::Status PersonaService::setAside(const base::Error& why) {
  const std::string path = StatePath();
  const std::string base_name = path + ".bad-" + now().UTC().Format("%Y%m%dT%H%M%SZ");
  std::string aside = base_name;
  for (int n = 1; base::Exists(aside); ++n) aside = base_name + "-" + std::to_string(n);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    return base::Err(
        base::Error(fmt::format("persona state file {} cannot be loaded ({}) nor set aside: {}", path, why.message(),
                                ec.message()))
            .WithCause(why));
  }
  log_->Warn("Persona console state file could not be loaded; it was set aside and the seed state written",
             {{"path", path}, {"aside", aside}, {"error", why.message()}});
  return base::Ok();
}

base::Status PersonaService::persistLocked(const base::Context& ctx) const {
  if (auto st = ctx.Err(); !st) return st;
  if (statePath_.empty()) return base::Err("persona service is not started: it has no state file yet");
  PersonaConsoleState out = state_;
  for (auto& agent : out.Agents) {
    agent.Token.clear();
    agent.Webhook.clear();
  }
  return base::WriteFileAtomic(statePath_, EncodeConsoleState(out), 0600);
}

base::Time PersonaService::now() const { return now_(); }

std::string PersonaService::nowClock() const { return ClockText(now()); }

void PersonaService::touch() { state_.UpdatedAt = UpdatedAtText(now()); }

std::size_t PersonaService::findPersona(const std::string& id) const {
  for (std::size_t i = 0; i < state_.Personas.size(); ++i) {
    if (state_.Personas[i].ID == id) return i;
  }
  return kNone;
}

std::size_t PersonaService::findAgent(const std::string& id) const {
  for (std::size_t i = 0; i < state_.Agents.size(); ++i) {
    if (state_.Agents[i].ID == id) return i;
  }
  return kNone;
}

void PersonaService::recordActivity(std::string type, std::string title, std::string detail, std::string target_id,
                                    Coded coded) {
  state_.RecentActivities.PushFront(
      ActivityRecord{"activity-" + base::NewUUID(), std::move(type), nowClock(), std::move(title), std::move(detail),
                     std::move(target_id), std::string(coded.code), std::move(coded.params)},
      kMaxRecentActivities);
}

void PersonaService::appendAgentLog(AgentRecord& agent, std::string title, std::string detail, Coded coded) {
  agent.Logs.PushFront(ActivityRecord{"log-" + base::NewUUID(), "log", nowClock(), std::move(title), std::move(detail),
                                      "", std::string(coded.code), std::move(coded.params)},
                       kMaxAgentLogs);
}

void PersonaService::markActive(AgentRecord& agent) const {
  agent.LastActive = "刚刚";
  agent.LastActiveAt = UpdatedAtText(now());
}

void PersonaService::appendConversation(AgentRecord& agent, std::string role, std::string_view content) {
  std::string text = base::TrimmedCopy(content);
  if (text.empty()) return;
  agent.Conversations.PushFront(
      ConversationMessage{"msg-" + base::NewUUID(), std::move(role), nowClock(), std::move(text)},
      kMaxConversationMessages);
}

}  // namespace brindell::service::persona
