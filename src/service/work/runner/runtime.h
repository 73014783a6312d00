// The work runtime: the composition root of one work agent. From one options
// record it builds the agent's private stores in a state folder, the tools
// the agent may call (in a fixed order, through the allow-list), the LLM
// agent with its skills, the framework runner around it (and the caller's
// wrapper around that), the scheduled-job service with its cron tool and the
// message gateway server, and keeps them so that the work runner can attach
// the skill store, start deferred background work and close it all again.
#pragma once

#include "agent/agent/llm_agent.h"
#include "agent/artifact/artifact.h"
#include "agent/codeexec/codeexec.h"
#include "agent/memory/memory.h"
#include "agent/model/model.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "service/work/cron/service.h"
#include "service/work/debugrecorder/recorder.h"
#include "service/work/gateway/server.h"
#include "service/work/memoryfile/memoryfile.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/octool/exec/redaction.h"
#include "service/work/outbound/outbound.h"
#include "service/work/persona/persona.h"
#include "service/work/runtimeprofile/profile.h"
#include "service/work/skills/file_repository.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/skillstore/source/managed_skill_source.h"
#include "service/work/uploads/uploads.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkRuntimeDefaultAppName[] = "work";

// What the runner construction puts around the framework runner (the
// completion runner); an empty result keeps the runner as it is.
using workRunnerWrapper =
    std::function<std::shared_ptr<agent::runner::Runner>(std::shared_ptr<agent::runner::Runner>)>;
// What the runner construction puts around the runtime's code executor,
// whose programs run in the command sandbox (it adds their environment).
using workCodeExecutorWrapper = std::function<std::shared_ptr<agent::codeexec::CodeExecutor>(
    std::shared_ptr<agent::codeexec::CodeExecutor>)>;

struct workRuntimeOptions {
  std::string AppName;   // empty: "work"
  std::string StateDir;  // empty: "work-<app name>" in the temporary folder
  std::string GlobalInstruction;
  std::string Instruction;
  std::shared_ptr<agent::model::Model> Model;  // none: each run names its model
  int MaxLLMCalls = 0;  // 0 or less: no cap
  int MaxToolIterations = 0;
  std::optional<agent::model::GenerationConfig> Generation;  // none: streaming on, nothing else
  std::vector<std::shared_ptr<agent::tool::ToolSet>> ToolSets;
  // The root of the workspace file tools, which come before ToolSets and see
  // what commands see; blank: none.
  std::string FileToolRoot;
  std::vector<std::shared_ptr<agent::tool::Tool>> Tools;  // ahead of the runtime's own
  std::vector<std::string> ToolAllowlist;                 // empty: every tool
  std::function<octool::EnvMap()> BaseEnvProvider;
  std::function<std::vector<std::string>()> UnsetEnvProvider;
  std::string Workspace;  // where commands start that name no folder; empty: our current folder
  // This program's data and cache folders, hidden from commands together
  // with the runtime folder.
  std::vector<std::string> PrivateFolders;
  // This program's data folder, which holds the sandbox's own caches and
  // skill socket; empty: the default one of the home folder.
  std::string DataFolder;
  // bubblewrap's path; empty: the system's. Where the sandbox cannot be made
  // the tools that run programs are left out.
  std::string Bubblewrap;
  std::shared_ptr<const octool::SecretValueSource> HeldSecrets;  // masked in command output; may be none
  std::string PrimarySkillRoot;  // blank: no skills
  std::vector<std::string> ExtraSkillRoots;
  std::map<std::string, skills::SkillConfig> SkillConfigs;
  bool CommandToolsOn = false;
  // The browser tool is not part of this build; with the flag on it is
  // left out, as it is whenever it cannot be built from its settings.
  bool BrowserToolOn = false;
  bool SkillsOn = false;
  bool JobServiceOn = false;
  bool GatewayServerOn = false;
  std::shared_ptr<runtimeprofile::Resolver> RuntimeProfileResolver;
  std::shared_ptr<agent::session::Service> Session;  // none: a new in-memory service
  std::shared_ptr<agent::artifact::Service> Artifact;
  std::shared_ptr<agent::memory::Service> Memory;
  workRunnerWrapper RunnerWrapper;
  int MemoryPreloadLimit = 0;  // below 0: all
  std::string MemoryPreloadMode = std::string(agent::agent::kInjectUser);
  bool ExecWithoutMemoryFiles = false;  // exec_command without the MEMORY.md store
  bool AddSessionSummary = false;
  std::string SummaryInjectionMode = std::string(agent::agent::kInjectUser);
  bool Compaction = false;
  double CompactionRatio = 0;       // used when 0 < ratio <= 1
  int CompactionKeepRequests = -1;  // used when 0 or more
  bool OmitCompletedToolTranscripts = false;
  bool DeferAutonomous = false;
  // The job scheduler's time and due-check pause (tests); empty: the system clock, and a second.
  std::function<base::Time()> CronClock;
  std::chrono::milliseconds CronTick{0};
  std::vector<agent::agent::BeforeAgentCallback> AgentCallbacks;
  agent::agent::ModelCallbacks ModelCallbacks;
  agent::agent::ToolCallbacks ToolCallbacks;
  // Put around the runtime's own executor behind skill_run; empty: it as it is.
  workCodeExecutorWrapper CodeExecutorWrapper;
};

class workRuntime {
 public:
  std::shared_ptr<agent::runner::Runner> Runner;  // the wrapper's, when it gave one
  std::shared_ptr<agent::agent::LLMAgent> Agent;
  std::shared_ptr<agent::session::Service> Session;
  std::shared_ptr<agent::artifact::Service> Artifact;
  std::shared_ptr<agent::memory::Service> Memory;
  std::string StateDir;
  std::string Workspace;  // as given
  std::shared_ptr<runtimeprofile::Resolver> RuntimeProfileResolver;  // not set here
  std::shared_ptr<ManagedSkillSource> SkillsRepo;                    // skills on and opened
  std::shared_ptr<agent::codeexec::CodeExecutor> CodeExecutor;      // skills on: skill_run's, through the sandbox
  std::shared_ptr<const octool::commandSandbox> Sandbox;            // what every program runs in
  std::shared_ptr<const uploads::Store> Uploads;
  std::shared_ptr<memoryfile::Store> MemoryFiles;
  std::shared_ptr<persona::Store> Personas;
  std::shared_ptr<const debugrecorder::Recorder> DebugRecorder;  // none: no traces
  std::shared_ptr<outbound::Router> Outbound;                     // never holds a sender
  std::shared_ptr<gateway::Server> Gateway;
  std::shared_ptr<cron::Service> Cron;
  std::shared_ptr<octool::Manager> CommandManager;  // command tools on
  std::shared_ptr<skills::FileRepository> SkillRepo;  // skills on and opened

  // Starts the job service once, unless it already runs; later calls do nothing.
  void StartAutonomous();
  // The job service, then the runner, the command manager (ending its
  // sessions) and the memory service; every step runs and the first error
  // is returned.
  base::Status Close();

  // The two repositories as the skill store reads them.
  std::shared_ptr<const workSkillRuntimeRepos> SkillRuntimeRepos() const;

 private:
  std::mutex autonomousMu_;  // guards autonomousStarted_
  bool autonomousStarted_ = false;
};

// Builds the runtime; any error ends construction unchanged, and what was
// started by then is closed again (the given services are left to the caller).
base::Result<std::shared_ptr<workRuntime>> newWorkRuntime(workRuntimeOptions options);

// The tools present, declared and named in allowed (blank names ignored), in
// their order; all of them when either list is empty.
std::vector<std::shared_ptr<agent::tool::Tool>> filterToolsByAllowlist(
    const std::vector<std::shared_ptr<agent::tool::Tool>>& tools, const std::vector<std::string>& allowed);

// The line the agent's instruction carries where the sandbox cannot be made
// and the tools that run programs are left out.
std::string workNoSandboxNote(const std::string& reason);

// The three texts that tell the model how to use its skills: capability,
// protocol and tooling, in that order.
const std::vector<std::string>& workSkillGuidance();

}  // namespace brindell::service::work
