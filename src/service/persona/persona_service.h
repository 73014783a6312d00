// PersonaService: the persona console. It holds the personas, their
// messaging agents, the activity feed and the console settings in memory as
// one PersonaConsoleState and mirrors it to "persona-os/state.json" in the
// data folder after every change. The web panel reaches every method through
// the shell; the IM gateway reports channel status, metrics and
// conversations and reads an agent's persona through the same methods.
#pragma once

#include "base/error/error.h"
#include "base/stores.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "service/persona/credentials.h"
#include "service/persona/records.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brindell::logger {
class Logger;
}
namespace brindell::platform {
class Keyring;
}

namespace brindell::service::persona {

inline constexpr std::string_view kStateFolder = base::stores::FolderOf(base::stores::kPersonaState.path);
inline constexpr std::string_view kStateFile = base::stores::NameOf(base::stores::kPersonaState.path);

struct PersonaServiceOptions {
  // The run's credential store; none keeps agent credentials in memory only.
  std::shared_ptr<platform::Keyring> keyring;
  // None: the process logger.
  std::shared_ptr<logger::Logger> log;
  // The wall clock; none: the local time now.
  std::function<base::Time()> now;
};

// A copy of state for a caller: every list its own, credentials masked.
PersonaConsoleState cloneState(const PersonaConsoleState& state);
// The agent as copies carry it: a non-empty "token" or "webhook" masked.
AgentRecord MaskedAgent(AgentRecord agent);

class PersonaService {
 public:
  // Holds seed until start-up has loaded the file; no state path yet.
  PersonaService(std::string dataDir, PersonaConsoleState seed, PersonaServiceOptions options = {});

  // Creates "persona-os" in the data folder and loads the state file, or
  // seeds and writes it when it is missing or blank. A file that cannot be
  // read or decoded is renamed aside ("state.json.bad-<time>") with a
  // warning and the seed written; when it cannot be renamed, start-up fails
  // and the file stays as it is.
  base::Status ServiceStartup(const base::Context& ctx);
  // Writes the state once more; nothing to do before a start-up.
  base::Status ServiceShutdown(const base::Context& ctx);

  // The full path of the state file; empty until start-up has loaded it.
  std::string StatePath() const;

  // The operations. Each returns the context's error when it has ended
  // before; a changing one writes the file before it returns and returns a
  // write error with the change kept in memory. Ids are matched exactly.
  base::Result<PersonaConsoleState> GetConsoleState(const base::Context& ctx);
  base::Result<PersonaRecord> UpsertPersona(const base::Context& ctx, PersonaRecord persona);
  base::Status DeletePersona(const base::Context& ctx, const std::string& persona_id);
  base::Result<AgentRecord> UpsertAgent(const base::Context& ctx, AgentRecord agent);
  // Sets only the switches the update gives; every other field of the agent
  // stays as stored. No activity is recorded.
  base::Result<AgentRecord> UpdateAgentSettings(const base::Context& ctx, const std::string& agent_id,
                                                AgentSettingsUpdate update);
  base::Status DeleteAgent(const base::Context& ctx, const std::string& agent_id);
  // reason: the console's text of why; reason_code the code of a fixed
  // reason, which the panel words. Without a code a reason given is the
  // caller's own, which the activity keeps as its cause.
  base::Result<AgentRecord> SetAgentOnline(const base::Context& ctx, const std::string& agent_id,
                                           const std::string& reason, std::string_view reason_code = "");
  base::Result<AgentRecord> SetAgentOffline(const base::Context& ctx, const std::string& agent_id,
                                            const std::string& reason, std::string_view reason_code = "");
  base::Result<AgentRecord> PauseAgent(const base::Context& ctx, const std::string& agent_id);
  base::Result<AgentRecord> RestartAgent(const base::Context& ctx, const std::string& agent_id);
  // Marks the agent as under test, then reports a fixed success; sends nothing.
  base::Result<ConnectionTestResult> TestConnection(const base::Context& ctx, const std::string& agent_id);
  base::Status SetActivePersona(const base::Context& ctx, const std::string& persona_id);
  base::Status SetActiveAgent(const base::Context& ctx, const std::string& agent_id);
  base::Result<AgentRuntimeProfile> GetAgentRuntimeProfile(const base::Context& ctx, const std::string& agent_id);
  // code: the state's code, which the panel words; detail what the gateway
  // said of it; cause the part of detail said by another (an engine's
  // error), kept as it came; reason_code the code of a fixed reason.
  base::Status ApplyGatewayStatus(const base::Context& ctx, const std::string& agent_id, const std::string& status,
                                  const std::string& tone, const std::string& connection, const std::string& detail,
                                  const std::string& code = "", const std::string& cause = "",
                                  std::string_view reason_code = "");
  base::Status RecordGatewayConversation(const base::Context& ctx, const std::string& agent_id,
                                         const std::string& user_text, const std::string& reply_text);
  base::Status UpdateGatewayMetrics(const base::Context& ctx, const std::string& agent_id, const std::string& delay,
                                    bool success);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  base::Status loadOrSeed(const base::Context& ctx);
  // Seeds and writes; the write's error.
  base::Status seedAndWrite(const base::Context& ctx);
  // Moves a damaged state file out of the way.
  base::Status setAside(const base::Error& why);
  // Writes the file; the caller holds mu_.
  base::Status persistLocked(const base::Context& ctx) const;

  base::Time now() const;
  std::string nowClock() const;
  void touch();
  std::size_t findPersona(const std::string& id) const;
  std::size_t findAgent(const std::string& id) const;
  // An entry's code and the values its words name (see ActivityRecord).
  struct Coded {
    std::string_view code;
    std::map<std::string, std::string> params;
  };
  // Why a state changed, as the panel words it: a fixed reason's code, or
  // what a caller or an engine said (a reason given without a code is the
  // caller's own); neither when the state says it all.
  struct Why {
    std::string_view reason;
    std::string_view cause;
  };
  void recordActivity(std::string type, std::string title, std::string detail, std::string target_id, Coded coded);
  void appendAgentLog(AgentRecord& agent, std::string title, std::string detail, Coded coded);
  void appendConversation(AgentRecord& agent, std::string role, std::string_view content);
  // "last_active" as the console writes it, and when.
  void markActive(AgentRecord& agent) const;
  void applyAgentStatusLocked(std::size_t i, std::string_view code, const std::string& status,
                              const std::string& tone, const std::string& connection,
                              const std::string& activity_type, const std::string& title, const std::string& detail,
                              Why why = {});
  // One locked status change with its own write.
  base::Result<AgentRecord> updateAgentStatus(const base::Context& ctx, const std::string& agent_id,
                                              std::string_view code, const std::string& status,
                                              const std::string& tone,
                                              const std::string& connection, const std::string& activity_type,
                                              const std::string& title);
  // Saves the credential of key for the agent: a masked value keeps stored.
  base::Status settleCredential(const std::string& agent_id, std::string_view key, std::string& value,
                                const std::string& stored);

  const std::string dataDir_;
  const PersonaConsoleState seed_;
  std::function<base::Time()> now_;
  std::shared_ptr<logger::Logger> log_;
  AgentCredentials credentials_;

  mutable std::shared_mutex mu_;  // guards statePath_ and state_
  std::string statePath_;
  PersonaConsoleState state_;
};

// The service over dataDir with the seed state, as start-up builds it.
std::shared_ptr<PersonaService> NewPersonaService(std::string dataDir, PersonaConsoleState seed,
                                                  PersonaServiceOptions options = {});

}  // namespace brindell::service::persona
