// Turning a profile into the options of one agent run: app, agent and model
// names, prompts, the tool visibility and execution filters, the knowledge
// filter, extra model fields and the runtime state that carries the rest.
#include <memory>
#include <unordered_set>

#include "agent/tool/tool.h"
#include "base/text/text.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::runtimeprofile {

namespace {

using StringSet = std::unordered_set<std::string>;
using Filter = agent::agent::ToolFilter;

// Lists are cleaned before they become a set, so " shell " matches the tool "shell", and a list of
// blanks gives an empty set, which callers take as no restriction.
StringSet SetOf(const std::vector<std::string>& v) {
  auto clean = cleanStrings(v);
  return StringSet(clean.begin(), clean.end());
}

std::string sourceToolSetName(const agent::tool::Tool& t) { return base::TrimmedCopy(agent::tool::ToolSetNameOf(t)); }

std::string sourceKnowledgeIndex(const agent::tool::Tool& t) {
  return base::TrimmedCopy(agent::tool::KnowledgeIndexNameOf(t));
}

// Tools named in exclude are refused; with an include list only its names pass.
std::optional<Filter> toolNamesFilter(const std::vector<std::string>& include,
                                      const std::vector<std::string>& exclude) {
  // The sets are built once and held by shared pointers, so copies of the filter share them and
  // they outlive the profile they came from.
  auto in = std::make_shared<const StringSet>(SetOf(include));
  auto out = std::make_shared<const StringSet>(SetOf(exclude));
  // No filter at all, rather than one that passes everything, lets RunOptions leave the option
  // out.
  if (in->empty() && out->empty()) return std::nullopt;
  return Filter([in, out](const base::Context&, const agent::tool::Tool& t) {
    const std::string name = t.Declaration().name;
    // The exclude test comes first, so it wins: with include {read, shell} and exclude {shell},
    // read passes, shell is refused, and write is refused for not being listed. A tool without a
    // name is refused in either case.
    if (name.empty() || out->contains(name)) return false;
    return in->empty() || in->contains(name);
  });
}

// Only tools of the listed tool sets are visible; tools of no set are hidden.
std::optional<Filter> toolSetNamesFilter(const std::vector<std::string>& sets) {
  auto allowed = std::make_shared<const StringSet>(SetOf(sets));
  if (allowed->empty()) return std::nullopt;
  return Filter([allowed](const base::Context&, const agent::tool::Tool& t) {
    const std::string set = sourceToolSetName(t);
    return !set.empty() && allowed->contains(set);
  });
}

// Joins the tool set and name rules. When both exist a tool must pass both, so naming a tool in
// Include does not bring it back if its tool set is not listed.
std::optional<Filter> toolPolicyFilter(const ToolPolicy& p) {
  auto sets = toolSetNamesFilter(p.ToolSets);
  auto names = toolNamesFilter(p.Include, p.Exclude);
  if (sets && names) {
    return Filter([sets = *sets, names = *names](const base::Context& ctx, const agent::tool::Tool& t) {
      return sets(ctx, t) && names(ctx, t);
    });
  }
  // At most one of the two is set here; with neither, the result is empty too.
  return sets ? sets : names;
}

// Tools that search a knowledge index must search a listed one.
std::optional<Filter> knowledgeIndexFilter(const std::vector<std::string>& indexes) {
  auto allowed = std::make_shared<const StringSet>(SetOf(indexes));
  if (allowed->empty()) return std::nullopt;
  return Filter([allowed](const base::Context&, const agent::tool::Tool& t) {
    const std::string index = sourceKnowledgeIndex(t);
    // A tool that reports no index passes, since this rule narrows knowledge tools and leaves the
    // others to the other filters.
    return index.empty() || allowed->contains(index);
  });
}

// The credential reference a tool uses: under its own name, else under its tool set's.
std::string credentialRefForTool(const agent::tool::Tool& t, const std::map<std::string, std::string>& refs) {
  if (refs.empty()) return "";
  const std::string name = t.Declaration().name;
  if (name.empty()) return "";
  if (auto it = refs.find(name); it != refs.end()) {
    // A blank reference under the tool's own name does not end the search; the tool set's entry is
    // tried next.
    if (auto ref = base::TrimSpace(it->second); !ref.empty()) return std::string(ref);
  }
  if (const std::string set = sourceToolSetName(t); !set.empty()) {
    if (auto it = refs.find(set); it != refs.end()) return base::TrimmedCopy(it->second);
  }
  return "";
}

// Tools whose credential reference is not among the allowed ones are hidden.
std::optional<Filter> toolCredentialFilter(const std::map<std::string, std::string>& credential_refs,
                                           const std::vector<std::string>& allowed_refs) {
  // Cleaned once when the filter is built, so the lookup for each tool works on trimmed entries.
  auto refs = std::make_shared<const std::map<std::string, std::string>>(cleanStringMap(credential_refs));
  if (refs->empty()) return std::nullopt;
  auto allowed = std::make_shared<const StringSet>(SetOf(allowed_refs));
  return Filter([refs, allowed](const base::Context&, const agent::tool::Tool& t) {
    const std::string ref = credentialRefForTool(t, *refs);
    // Two cases pass without a lookup: a tool with no reference, and an empty allowed list, which
    // restricts nothing. With shell using r2, files using r1 and r1 allowed, shell is hidden and
    // the tools of files stay.
    return ref.empty() || allowed->empty() || allowed->contains(ref);
  });
}

// Collects the policy, knowledge and credential rules that are set and requires a tool to pass all
// of them.
std::optional<Filter> toolVisibilityFilter(const Profile& p) {
  std::vector<Filter> filters;
  // The loop takes each element by value because the elements of an initializer list are const;
  // the move below then empties the copy.
  for (auto f : {toolPolicyFilter(p.Tools), knowledgeIndexFilter(p.Knowledge.Indexes),
                 toolCredentialFilter(p.Tools.CredentialRefs, p.Credentials.AllowedRefs)}) {
    if (f) filters.push_back(std::move(*f));
  }
  if (filters.empty()) return std::nullopt;
  if (filters.size() == 1) return filters.front();
  return Filter([filters = std::move(filters)](const base::Context& ctx, const agent::tool::Tool& t) {
    for (const auto& f : filters) {
      // The first refusal settles it, so the order of the filters does not change the result.
      if (!f(ctx, t)) return false;
    }
    return true;
  });
}

// Keeps the entries whose reference, not whose tool name, is allowed: {mail: r1, chat: r2} with r1
// allowed leaves {mail: r1}. An empty allowed list keeps them all, in line with
// toolCredentialFilter.
std::map<std::string, std::string> allowedCredentialRefs(const std::map<std::string, std::string>& credential_refs,
                                                         const std::vector<std::string>& allowed_refs) {
  auto refs = cleanStringMap(credential_refs);
  const StringSet allowed = SetOf(allowed_refs);
  if (allowed.empty()) return refs;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : refs) {
    if (allowed.contains(v)) out[k] = v;
  }
  return out;
}

// A blank value writes no key, so readers of the state can take a missing key as not set.
void addRuntimeStateString(agent::session::StateMap& state, std::string_view key, std::string_view value) {
  if (auto t = base::TrimSpace(value); !t.empty()) state[std::string(key)] = std::string(t);
}

void addRuntimeStateStrings(agent::session::StateMap& state, std::string_view key,
                            const std::vector<std::string>& values) {
  if (auto clean = cleanStrings(values); !clean.empty()) state[std::string(key)] = clean;
}

}  // namespace

// Builds the state in two steps: the profile's own free-form entries first, then the reserved keys
// computed from its fields.
agent::session::StateMap runtimeState(const Profile& p) {
  agent::session::StateMap state;
  if (p.State.is_object()) {
    for (const auto& [key, value] : p.State.items()) {
      // Entries under the reserved prefix are skipped, even those that no line below would
      // overwrite, so State cannot pose as a computed value such as the profile id.
      if (!base::HasPrefix(key, kRuntimeStatePrefix)) state[key] = value;
    }
  }
  addRuntimeStateString(state, "zuduvozu.profile.id", p.ID);
  addRuntimeStateString(state, "zuduvozu.profile.version", p.Version);
  addRuntimeStateString(state, "zuduvozu.profile.workspace.workdir", p.Workspace.Workdir);
  addRuntimeStateStrings(state, "zuduvozu.profile.workspace.roots", p.Workspace.AllowedRoots);
  addRuntimeStateStrings(state, "zuduvozu.profile.credentials.refs", p.Credentials.AllowedRefs);
  addRuntimeStateStrings(state, "zuduvozu.profile.skills.include", p.Skills.Include);
  addRuntimeStateStrings(state, "zuduvozu.profile.skills.exclude", p.Skills.Exclude);
  addRuntimeStateStrings(state, "zuduvozu.profile.skills.roots", p.Skills.Roots);
  addRuntimeStateStrings(state, "zuduvozu.profile.knowledge.indexes", p.Knowledge.Indexes);
  addRuntimeStateStrings(state, "zuduvozu.profile.tools.toolsets", p.Tools.ToolSets);
  if (auto refs = allowedCredentialRefs(p.Tools.CredentialRefs, p.Credentials.AllowedRefs); !refs.empty()) {
    state["zuduvozu.profile.tools.credentials"] = refs;
  }
  addRuntimeStateString(state, "zuduvozu.profile.isolation.mode", p.Isolation.Mode);
  // The flags are written only when true; a missing key means false.
  if (p.Isolation.AgentCache) state["zuduvozu.profile.isolation.agent_cache"] = true;
  if (p.Isolation.ToolSetCache) state["zuduvozu.profile.isolation.toolset_cache"] = true;
  addRuntimeStateString(state, "zuduvozu.profile.isolation.service", p.Isolation.ServiceMode);
  return state;
}

// Turns each setting that is present into one option, so an empty profile gives an empty list.
// Callers that append these after their own options let the profile's names replace theirs.
std::vector<agent::agent::RunOption> RunOptions(const Profile& p) {
  std::vector<agent::agent::RunOption> opts;
  // This may be the profile's id, when the profile is isolated and has no app name.
  if (auto app = RuntimeAppName(p); !app.empty()) opts.push_back(agent::agent::WithAppName(app));
  if (auto name = base::TrimSpace(p.AgentName); !name.empty())
    opts.push_back(agent::agent::WithAgentName(std::string(name)));
  if (auto name = base::TrimSpace(p.ModelName); !name.empty())
    opts.push_back(agent::agent::WithModelName(std::string(name)));
  // Prompts are tested for emptiness but not trimmed, so leading and trailing spaces reach the
  // run, and a prompt of blanks is still sent.
  if (!p.Prompt.Instruction.empty()) opts.push_back(agent::agent::WithInstruction(p.Prompt.Instruction));
  if (!p.Prompt.SystemPrompt.empty()) opts.push_back(agent::agent::WithGlobalInstruction(p.Prompt.SystemPrompt));
  if (auto f = toolVisibilityFilter(p)) opts.push_back(agent::agent::WithToolFilter(std::move(*f)));
  // Kept apart from the visibility filter: a tool barred here can still be visible to the run.
  if (auto f = toolNamesFilter(p.Tools.ExecutionInclude, p.Tools.ExecutionExclude)) {
    opts.push_back(agent::agent::WithExecutionFilter(std::move(*f)));
  }
  // Values that are not objects are ignored, as are empty objects; the same holds for the extra
  // model fields.
  if (p.Knowledge.Filter.is_object() && !p.Knowledge.Filter.empty()) {
    opts.push_back(agent::agent::WithKnowledgeFilter(p.Knowledge.Filter));
  }
  if (p.ExtraModel.is_object() && !p.ExtraModel.empty()) opts.push_back(agent::agent::WithExtraFields(p.ExtraModel));
  // Passed only when some key was written, so a profile with just an app name yields a single
  // option.
  if (auto state = runtimeState(p); !state.empty()) opts.push_back(agent::agent::WithRuntimeState(std::move(state)));
  return opts;
}

}  // namespace brindell::service::work::runtimeprofile
