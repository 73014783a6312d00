// Runtime profiles: a named bundle of settings under which one work-agent
// run executes (app name, agent, model, prompts, visible and executable
// tools, knowledge, the workspace tools may touch, credential references,
// skills, isolation, extra runtime state). The scheduler puts a job's
// profile into the run's context; host tools confine their paths with
// ResolveWorkdir; the gateway traces TraceFields.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/invocation.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"

namespace brindell::service::work::runtimeprofile {

// Runtime-state keys with this prefix belong to the profile itself.
inline constexpr std::string_view kRuntimeStatePrefix = "zuduvozu.profile.";
// The isolation mode that keeps the run in the shared app.
inline constexpr std::string_view kIsolationShared = "shared";

struct Prompt {
  std::string Instruction;
  std::string SystemPrompt;
};

struct ToolPolicy {
  std::vector<std::string> Include;                   // visible to the model
  std::vector<std::string> Exclude;                   // hidden from it
  std::vector<std::string> ExecutionInclude;          // allowed to execute
  std::vector<std::string> ExecutionExclude;          // refused
  std::vector<std::string> ToolSets;                  // tool sets whose tools are visible
  std::map<std::string, std::string> CredentialRefs;  // tool or tool-set name -> credential reference
};

struct KnowledgePolicy {
  std::vector<std::string> Indexes;
  base::Json Filter;  // object: the metadata filter of knowledge searches
};

struct WorkspacePolicy {
  std::string Workdir;                    // base folder of relative paths
  std::vector<std::string> AllowedRoots;  // folders tool paths must stay inside
};

struct CredentialPolicy {
  std::vector<std::string> AllowedRefs;
};

struct SkillPolicy {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::vector<std::string> Roots;
};

struct IsolationPolicy {
  std::string Mode;
  bool AgentCache = false;
  bool ToolSetCache = false;
  std::string ServiceMode;
};

struct Profile {
  std::string ID;
  std::string Version;
  std::string AppName;
  std::string AgentName;
  std::string ModelName;
  runtimeprofile::Prompt Prompt;
  ToolPolicy Tools;
  KnowledgePolicy Knowledge;
  WorkspacePolicy Workspace;
  CredentialPolicy Credentials;
  SkillPolicy Skills;
  IsolationPolicy Isolation;
  base::Json State;       // object: "runtime_state"
  base::Json ExtraModel;  // object: "model_request_extra"
};

// The document keys of a profile. Writers leave out empty values; the
// sections themselves are records and are always written.
template <class V>
void Fields(V& v, Prompt& p) {
  v("instruction", p.Instruction, base::kOmitEmpty);
  v("system_prompt", p.SystemPrompt, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ToolPolicy& p) {
  v("include", p.Include, base::kOmitEmpty);
  v("exclude", p.Exclude, base::kOmitEmpty);
  v("execution_include", p.ExecutionInclude, base::kOmitEmpty);
  v("execution_exclude", p.ExecutionExclude, base::kOmitEmpty);
  v("toolsets", p.ToolSets, base::kOmitEmpty);
  v("credential_refs", p.CredentialRefs, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, KnowledgePolicy& p) {
  v("indexes", p.Indexes, base::kOmitEmpty);
  v("filter", p.Filter, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, WorkspacePolicy& p) {
  v("workdir", p.Workdir, base::kOmitEmpty);
  v("allowed_roots", p.AllowedRoots, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, CredentialPolicy& p) {
  v("allowed_refs", p.AllowedRefs, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, SkillPolicy& p) {
  v("include", p.Include, base::kOmitEmpty);
  v("exclude", p.Exclude, base::kOmitEmpty);
  v("roots", p.Roots, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, IsolationPolicy& p) {
  v("mode", p.Mode, base::kOmitEmpty);
  v("agent_cache", p.AgentCache, base::kOmitEmpty);
  v("toolset_cache", p.ToolSetCache, base::kOmitEmpty);
  v("service_mode", p.ServiceMode, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, Profile& p) {
  v("id", p.ID, base::kOmitEmpty);
  v("version", p.Version, base::kOmitEmpty);
  v("app_name", p.AppName, base::kOmitEmpty);
  v("agent_name", p.AgentName, base::kOmitEmpty);
  v("model_name", p.ModelName, base::kOmitEmpty);
  v("prompt", p.Prompt);
  v("tools", p.Tools);
  v("knowledge", p.Knowledge);
  v("workspace", p.Workspace);
  v("credentials", p.Credentials);
  v("skills", p.Skills);
  v("isolation", p.Isolation);
  v("runtime_state", p.State, base::kOmitEmpty);
  v("model_request_extra", p.ExtraModel, base::kOmitEmpty);
}

// Who a run is for; in memory only.
struct Request {
  std::string Channel;
  std::string ProfileID;
  std::string TenantID;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  std::map<std::string, std::string> Extensions;  // raw JSON texts
};

// Finds the profile of a request; no implementation ships with the program.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<Profile> Resolve(const base::Context& ctx, const Request& req) = 0;
};

// "runtime profile not found" and "runtime profile workspace denied", compared by identity.
const base::Error& ErrProfileNotFound();
const base::Error& ErrWorkspaceDenied();

// ctx carrying its own copy of p.
base::Context WithProfile(const base::Context& ctx, const Profile& p);
// A copy of the carried profile, or none.
std::optional<Profile> ProfileFromContext(const base::Context& ctx);
// ctx carrying its own copy of req.
base::Context WithRequest(const base::Context& ctx, const Request& req);
// A copy of the carried request with its texts and extension keys trimmed, or none.
std::optional<Request> RequestFromContext(const base::Context& ctx);
// RuntimeAppName of the carried profile when not empty, else the trimmed fallback.
std::string AppNameFromContext(const base::Context& ctx, std::string_view fallback);

// The trimmed app name; else, under an isolation mode other than "shared", the trimmed id; else empty.
std::string RuntimeAppName(const Profile& p);
// True when the profile sets anything at all.
bool HasProfile(const Profile& p);

// The path a tool is to use under the context's profile: relative paths are
// taken from the profile's workdir, and with allowed roots the result (its
// links resolved) must lie inside one of them. Without a profile, the
// trimmed path.
base::Result<std::string> ResolveWorkdir(const base::Context& ctx, std::string_view path);

// A flat object for a debug trace record; none when it would be empty.
std::optional<base::Json> TraceFields(const Profile& p);
// The options that apply the profile to one run, to be added after the caller's own.
std::vector<agent::agent::RunOption> RunOptions(const Profile& p);
// The runtime state RunOptions adds: the profile's own "runtime_state"
// without reserved keys, plus the "zuduvozu.profile." keys of its settings.
agent::session::StateMap runtimeState(const Profile& p);

// Entries trimmed, empty ones dropped, order and duplicates kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& in);
// Keys and values trimmed, pairs with an empty side dropped.
std::map<std::string, std::string> cleanStringMap(const std::map<std::string, std::string>& in);

}  // namespace brindell::service::work::runtimeprofile
