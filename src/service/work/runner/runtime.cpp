#include "service/work/runner/runtime.h"

#include "agent/skill/tools.h"
#include "base/file.h"
#include "base/sync/close_stack.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "platform/fs/folders.h"
#include "service/work/cron/tool.h"
#include "service/work/octool/exec/policy.h"
#include "service/work/octool/exec/redaction.h"
#include "service/work/octool/file_tools.h"
#include "service/work/octool/tools.h"
#include "service/work/octool/view_image.h"
#include "service/work/octool/view_image_hooks.h"
#include "service/work/octool/workspace_files.h"
#include "service/work/runner/sandbox_launcher.h"
#include "service/work/skills/list_tool.h"
#include "service/work/skillstore/source/skill_stager.h"

#include <filesystem>
#include <set>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// The managed skill source and the skills file repository over every root,
// when skills are on; one that cannot be opened leaves skills off without a
// message.
void OpenSkillRepositories(const workRuntimeOptions& o, workRuntime& rt) {
  if (!o.SkillsOn || base::IsBlank(o.PrimarySkillRoot)) return;
  std::vector<fs::path> roots{o.PrimarySkillRoot};
  for (const auto& r : o.ExtraSkillRoots) roots.emplace_back(r);
  if (auto managed = ManagedSkillSource::New(roots)) rt.SkillsRepo = std::move(*managed);
  if (auto repo = skills::FileRepository::New(roots, {skills::WithSkillConfigs(o.SkillConfigs)})) {
    rt.SkillRepo = std::move(*repo);
  }
}

agent::agent::LLMAgentConfig AgentSettings(const workRuntimeOptions& o, const std::string& app) {
  agent::agent::LLMAgentConfig c;
  c.name = app;
  c.global_instruction = o.GlobalInstruction;
  c.instruction = o.Instruction;
  if (o.Generation) {
    c.generation_config = *o.Generation;
  } else {
    c.generation_config.stream = true;
  }
  if (o.MaxLLMCalls > 0) c.max_llm_calls = o.MaxLLMCalls;
  if (o.MaxToolIterations > 0) c.max_tool_iterations = o.MaxToolIterations;
  if (o.AddSessionSummary) {
    c.add_session_summary = true;
    c.summary_injection = o.SummaryInjectionMode;
  }
  if (o.OmitCompletedToolTranscripts) c.transcript_mode = std::string(agent::agent::kTranscriptOmitPreviousCompleted);
  if (o.Compaction) {
    c.compaction = true;
    if (o.CompactionRatio > 0 && o.CompactionRatio <= 1) c.compaction_ratio = o.CompactionRatio;
    if (o.CompactionKeepRequests >= 0) c.compaction_keep_requests = o.CompactionKeepRequests;
  }
  if (o.Memory && o.MemoryPreloadLimit != 0) {
    c.memory_preload = o.MemoryPreloadLimit;
    c.memory_preload_injection = std::string(o.MemoryPreloadMode == agent::agent::kInjectUser
                                                 ? agent::agent::kInjectUser
                                                 : agent::agent::kInjectSystem);
  }
  c.model = o.Model;
  c.tool_sets = o.ToolSets;
  c.before_agent = o.AgentCallbacks;
  return c;
}

// The state folder, made when missing.
base::Result<std::string> PrepareStateDir(const workRuntimeOptions& o, const std::string& app) {
  std::string state_dir = o.StateDir;
  if (state_dir.empty()) state_dir = (fs::temp_directory_path() / ("work-" + app)).string();
  if (auto st = base::MakeDirs(state_dir, 0750); !st) return tl::unexpected(st.error());
  return state_dir;
}

// The agent's private stores in the state folder; each store's error comes
// back as it is.
base::Status OpenStores(const std::string& state_dir, workRuntime& rt) {
  auto uploads = uploads::NewStore(state_dir);
  if (!uploads) return tl::unexpected(uploads.error());
  rt.Uploads = std::make_shared<const uploads::Store>(std::move(*uploads));
  auto memory_files = memoryfile::NewStore((fs::path(state_dir) / "memory-files").string());
  if (!memory_files) return tl::unexpected(memory_files.error());
  rt.MemoryFiles = std::move(*memory_files);
  auto personas = persona::NewStore((fs::path(state_dir) / "personas.json").string());
  if (!personas) return tl::unexpected(personas.error());
  rt.Personas = std::move(*personas);
  return base::Ok();
}

// The best sandbox this host offers, with this program's private folders
// (and the runtime folder) hidden; every program a model can cause to run
// goes through it, and the tools that read files in this program apply its
// view. Probed only when a tool could run a program.
std::shared_ptr<const octool::commandSandbox> NewCommandSandbox(const workRuntimeOptions& o, bool runs_programs) {
  octool::sandboxOptions sandbox_options;
  if (!o.Bubblewrap.empty()) sandbox_options.bwrap = o.Bubblewrap;
  sandbox_options.privateFolders = o.PrivateFolders;
  sandbox_options.dataFolder = o.DataFolder;
  if (auto runtime_dir = platform::RuntimeDirectory()) sandbox_options.privateFolders.push_back(runtime_dir->string());
  if (!runs_programs) {
    return std::make_shared<const octool::commandSandbox>(std::move(sandbox_options), "no tool runs programs");
  }
  auto sandbox = octool::commandSandbox::Detect(std::move(sandbox_options));
  if (!sandbox->enforced()) {
    logger::Warnf("work: {}; the tools that run programs are not offered", sandbox->unavailableReason());
  }
  return sandbox;
}

// The command manager in the sandbox, held secrets masked.
std::shared_ptr<octool::Manager> NewCommandManager(const workRuntimeOptions& o,
                                                   std::shared_ptr<const octool::commandSandbox> sandbox) {
  std::vector<octool::Option> manager_options = {
      octool::WithCommandPolicy(octool::NewSkillAwareCommandPolicy(octool::NewChatCommandSafetyPolicy())),
      octool::WithOutputRedactor(octool::NewCommandOutputRedactor(o.HeldSecrets)),
      octool::WithSandbox(std::move(sandbox)), octool::WithWorkspace(o.Workspace)};
  if (o.BaseEnvProvider) manager_options.push_back(octool::WithBaseEnvProvider(o.BaseEnvProvider));
  if (o.UnsetEnvProvider) manager_options.push_back(octool::WithUnsetEnvProvider(o.UnsetEnvProvider));
  return octool::NewManager(manager_options);
}

// The tools in their fixed order, then the allow-list. The command manager
// it starts is pushed on closes; cron_tool is the job tool when the job
// service is on, waiting for its service. Without an enforced sandbox the
// command tools are left out.
std::vector<std::shared_ptr<agent::tool::Tool>> AssembleTools(const workRuntimeOptions& o, workRuntime& rt,
                                                              std::shared_ptr<cron::Tool>& cron_tool,
                                                              base::CloseStack& closes) {
  std::vector<std::shared_ptr<agent::tool::Tool>> tools = o.Tools;
  // The tools that read files in this program see what the commands see.
  tools.push_back(std::make_shared<octool::viewImageTool>(rt.Uploads, rt.Sandbox, o.Workspace));
  if (o.CommandToolsOn) {
    if (rt.Sandbox->enforced()) {
      rt.CommandManager = NewCommandManager(o, rt.Sandbox);
      closes.Push([manager = rt.CommandManager] { (void)manager->Close(); });
      tools.push_back(std::make_shared<octool::execTool>(rt.CommandManager, rt.Uploads,
                                                         o.ExecWithoutMemoryFiles ? nullptr : rt.MemoryFiles));
      tools.push_back(std::make_shared<octool::writeTool>(rt.CommandManager));
      tools.push_back(std::make_shared<octool::killTool>(rt.CommandManager));
    }
    tools.push_back(std::make_shared<octool::readDocumentTool>(rt.Uploads, rt.Sandbox, o.Workspace));
    tools.push_back(std::make_shared<octool::readSpreadsheetTool>(rt.Uploads, rt.Sandbox, o.Workspace));
  }
  // The browser tool would follow here; this build has none (see BrowserToolOn).
  if (rt.SkillRepo) tools.push_back(std::make_shared<skills::ListTool>(rt.SkillRepo));
  if (o.JobServiceOn) {
    cron_tool = cron::NewTool();
    tools.push_back(cron_tool);
  }
  return filterToolsByAllowlist(tools, o.ToolAllowlist);
}

// The code executor behind skill_run: the local one with every program it
// starts (a skill's commands, its own programs, code blocks) going through
// the sandbox with exec_command's environment, deny list and masking, inside
// the caller's wrapper.
std::shared_ptr<agent::codeexec::CodeExecutor> NewCodeExecutor(const workRuntimeOptions& o, const workRuntime& rt) {
  auto launcher = newSandboxProgramLauncher({.sandbox = rt.Sandbox,
                                             .policy = octool::NewChatCommandSafetyPolicy(),
                                             .redactor = octool::NewCommandOutputRedactor(o.HeldSecrets),
                                             .baseEnv = o.BaseEnvProvider,
                                             .unsetEnv = o.UnsetEnvProvider});
  std::shared_ptr<agent::codeexec::CodeExecutor> executor =
      agent::codeexec::NewLocalExecutor({.data_dir = rt.StateDir, .launcher = std::move(launcher)});
  if (o.CodeExecutorWrapper) {
    if (auto wrapped = o.CodeExecutorWrapper(executor)) executor = std::move(wrapped);
  }
  return executor;
}

// The skill tools over the managed source and the guidance that goes with
// them; skill_run only where the sandbox is enforced.
void AddSkillTools(workRuntime& rt, agent::agent::LLMAgentConfig& settings) {
  auto skill_tools = agent::skill::NewSkillTools({.repository = rt.SkillsRepo,
                                                  .stager = newWorkSkillStager(),
                                                  .engine = agent::codeexec::EngineOf(*rt.CodeExecutor)});
  for (auto& t : skill_tools) {
    if (!rt.Sandbox->enforced() && t->Declaration().name == "skill_run") continue;
    settings.tools.push_back(std::move(t));
  }
  settings.skill_guidance = workSkillGuidance();
}

// The LLM agent over tools, and the framework runner around it (inside the
// caller's wrapper when that gives one), pushed on closes.
void BuildAgentAndRunner(const workRuntimeOptions& o, const std::string& app,
                         std::vector<std::shared_ptr<agent::tool::Tool>> tools, workRuntime& rt,
                         base::CloseStack& closes) {
  agent::agent::LLMAgentConfig settings = AgentSettings(o, app);
  settings.tools = std::move(tools);
  // The workspace file tools first, seeing what the commands see; a root
  // that is no folder leaves them out.
  if (!base::IsBlank(o.FileToolRoot)) {
    if (auto files = octool::newWorkspaceFileToolSet(o.FileToolRoot, rt.Sandbox, o.Workspace)) {
      settings.tool_sets.insert(settings.tool_sets.begin(), std::move(*files));
    }
  }
  if (rt.SkillsRepo) {
    rt.CodeExecutor = NewCodeExecutor(o, rt);
    AddSkillTools(rt, settings);
  }
  // With the system texts that are not filled from session state: the
  // reason is bubblewrap's own words.
  if (!rt.Sandbox->enforced() && (o.CommandToolsOn || rt.SkillsRepo)) {
    settings.skill_guidance.push_back(workNoSandboxNote(rt.Sandbox->unavailableReason()));
  }
  settings.tool_callbacks = octool::RegisterViewImageToolResultMessages(o.ToolCallbacks);
  settings.model_callbacks = octool::RegisterViewImageRequestHydration(o.ModelCallbacks, rt.Uploads);
  rt.Agent = agent::agent::NewLLMAgent(std::move(settings));

  rt.Runner = agent::runner::NewRunner(
      app, rt.Agent, {.session_service = rt.Session, .artifact_service = rt.Artifact, .memory_service = rt.Memory});
  if (o.RunnerWrapper) {
    if (auto wrapped = o.RunnerWrapper(rt.Runner)) rt.Runner = std::move(wrapped);
  }
  closes.Push([runner = rt.Runner] { (void)runner->Close(); });
}

// The job service in the state folder, handed to the cron tool and pushed on
// closes; started at once unless deferred. Nothing when the service is off.
base::Status StartJobService(const workRuntimeOptions& o, const std::shared_ptr<cron::Tool>& cron_tool, workRuntime& rt,
                             base::CloseStack& closes) {
  if (!o.JobServiceOn) return base::Ok();
  cron::ServiceOptions cron_options{
      .profiles = o.RuntimeProfileResolver, .recorder = rt.DebugRecorder, .clock = o.CronClock};
  if (o.CronTick.count() > 0) cron_options.tick_interval = o.CronTick;
  auto svc = cron::Service::New(rt.StateDir, rt.Runner, rt.Outbound, std::move(cron_options));
  if (!svc) return tl::unexpected(svc.error());
  rt.Cron = std::shared_ptr<cron::Service>(std::move(*svc));
  cron_tool->SetService(rt.Cron);
  closes.Push([svc = rt.Cron] { (void)svc->Close(); });
  if (!o.DeferAutonomous) rt.StartAutonomous();
  return base::Ok();
}

// The message gateway server over the runner and the stores, when it is on.
base::Status OpenGateway(const workRuntimeOptions& o, const std::string& app, workRuntime& rt) {
  if (!o.GatewayServerOn) return base::Ok();
  auto server = gateway::New(rt.Runner, {gateway::WithAppName(std::string(base::TrimSpace(app))),
                                         gateway::WithUploadStore(rt.Uploads),
                                         gateway::WithMemoryFileStore(rt.MemoryFiles),
                                         gateway::WithPersonaStore(rt.Personas),
                                         gateway::WithDebugRecorder(rt.DebugRecorder)});
  if (!server) return tl::unexpected(server.error());
  rt.Gateway = std::shared_ptr<gateway::Server>(std::move(*server));
  return base::Ok();
}

}  // namespace

std::string workNoSandboxNote(const std::string& reason) {
  return "Programs cannot run here: the command sandbox is unavailable (" + reason +
         "), so the tools that run commands and skill programs (exec_command, skill_run) are not offered.";
}

const std::vector<std::string>& workSkillGuidance() {
  static const std::vector<std::string> texts = {
      "Skills bring optional knowledge and runnable workflows. Load a skill with skill_load first, then run the "
      "commands it declares with skill_run. The command holds the complete script path from the skill document, "
      "with its interpreter when the document shows one, and the script's own subcommand only after that path; "
      "never send a bare subcommand such as \"info\" or \"watermark\". A skill's dependencies live in its prepared "
      "virtual environment: do not install packages through exec_command (pip, \"uv pip install --system\", global "
      "npm or pnpm installs). When something is missing, use the skill runtime prepare/repair flow and retry "
      "skill_run.",
      "Skill protocol: load only the instructions and documents the task needs, and follow their constraints. Run a "
      "declared script workflow with skill_run, giving the declared skill name and the exact relative script path; "
      "a bare subcommand is invalid. A missing module is not installed into the host Python; it is handled by the "
      "skill runtime prepare/repair flow.",
      "Skill tooling: skill execution uses skill_run and the skill's prepared portable runtime, and starts in the "
      "skill workspace, so give the script's file name and path exactly as documented. Do not use exec_command to "
      "find or run skill scripts. Use only the tools listed for this request.",
  };
  return texts;
}

std::vector<std::shared_ptr<agent::tool::Tool>> filterToolsByAllowlist(
    const std::vector<std::shared_ptr<agent::tool::Tool>>& tools, const std::vector<std::string>& allowed) {
  if (tools.empty() || allowed.empty()) return tools;
  std::set<std::string> names;
  for (const auto& n : allowed) {
    if (!n.empty()) names.insert(n);
  }
  std::vector<std::shared_ptr<agent::tool::Tool>> out;
  for (const auto& t : tools) {
    if (t && names.count(t->Declaration().name) != 0) out.push_back(t);
  }
  return out;
}

std::shared_ptr<const workSkillRuntimeRepos> workRuntime::SkillRuntimeRepos() const {
  return std::make_shared<const workSkillRuntimeRepos>(workSkillRuntimeRepos{SkillsRepo, SkillRepo});
}

void workRuntime::StartAutonomous() {
  {
    std::lock_guard lock(autonomousMu_);
    if (autonomousStarted_) return;
    autonomousStarted_ = true;
  }
  if (Cron) Cron->Start(base::Context());
}

base::Status workRuntime::Close() {
  base::Status first;
  auto keep = [&first](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  if (Cron) keep(Cron->Close());
  if (Runner) keep(Runner->Close());
  if (CommandManager) keep(CommandManager->Close());
  if (Memory) keep(Memory->Close());
  return first;
}

base::Result<std::shared_ptr<workRuntime>> newWorkRuntime(workRuntimeOptions o) {
  const std::string app = o.AppName.empty() ? std::string(kWorkRuntimeDefaultAppName) : o.AppName;
  auto state_dir = PrepareStateDir(o, app);
  if (!state_dir) return tl::unexpected(state_dir.error());

  auto rt = std::make_shared<workRuntime>();
  rt->StateDir = *state_dir;
  rt->Workspace = o.Workspace;
  rt->Session = o.Session ? o.Session : agent::session::NewInMemoryService();
  rt->Artifact = o.Artifact;
  rt->Memory = o.Memory;
  if (auto st = OpenStores(*state_dir, *rt); !st) return tl::unexpected(st.error());
  rt->Outbound = outbound::NewRouter();
  OpenSkillRepositories(o, *rt);
  rt->Sandbox = NewCommandSandbox(o, o.CommandToolsOn || rt->SkillsRepo);

  // What runs already is closed again when a later step fails; the given
  // services stay the caller's to release.
  base::CloseStack closes;
  std::shared_ptr<cron::Tool> cron_tool;
  BuildAgentAndRunner(o, app, AssembleTools(o, *rt, cron_tool, closes), *rt, closes);
  if (auto st = StartJobService(o, cron_tool, *rt, closes); !st) return tl::unexpected(st.error());
  if (auto st = OpenGateway(o, app, *rt); !st) return tl::unexpected(st.error());
  closes.Release();
  return rt;
}

}  // namespace brindell::service::work
