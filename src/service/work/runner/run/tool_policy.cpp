/*
 * Decides tool by tool what a model request may offer and records why the others were taken out.
 * applyWorkToolPolicy normalises tier and purpose, asks workToolAllowed about each tool, then
 * applies two rules on tools that need each other, and only then replaces the request's map.
 * workToolAllowed looks up the tool's category and weighs it against purpose and tier.
 * workAgentToolTier and workRunPurposeFromInvocation turn a model name and a run's state into the
 * tier and purpose texts these rules take.
 */
#include "service/work/runner/run/tool_policy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/text/text.h"
#include "manifest/records.h"

namespace brindell::service::work {

namespace {

constexpr std::string_view kAutomation = "automation";
constexpr std::string_view kExecCommand = "exec_command";

// The tiers nest: mid adds two categories to low, and high takes any. A category in neither set,
// such as "browser" or "workspace_file", therefore needs high. Tier text outside the three allows
// nothing, so callers must normalise it first.
bool TierAllows(std::string_view tier, std::string_view category) {
  static const std::set<std::string, std::less<>> kLow = {"shell",           "artifact",        "memory",
                                                          "skill_knowledge", "skill_execution", "visual"};
  static const std::set<std::string, std::less<>> kMidExtra = {"document", "network"};
  if (tier == kWorkToolTierHigh) return true;
  if (kLow.contains(category)) return tier == kWorkToolTierLow || tier == kWorkToolTierMid;
  return tier == kWorkToolTierMid && kMidExtra.contains(category);
}

}  // namespace

// A tool left out of this table is offered at the high tier only, and there for any purpose, so a
// new tool that schedules work needs its entry here. The transparent comparator lets a string_view
// be looked up without making a string.
const std::map<std::string, std::string, std::less<>>& workToolCategories() {
  static const std::map<std::string, std::string, std::less<>> kCategories = {
      {"exec_command", "shell"},
      {"write_stdin", "shell"},
      {"kill_session", "shell"},
      {"save_artifact", "artifact"},
      {"memory_remember", "memory"},
      {"memory_search", "memory"},
      {"memory_forget", "memory"},
      {"skill_list", "skill_knowledge"},
      {"skill_load", "skill_knowledge"},
      {"skill_list_docs", "skill_knowledge"},
      {"skill_select_docs", "skill_knowledge"},
      {"skill_run", "skill_execution"},
      {"list_file", "workspace_file"},
      {"read_file", "workspace_file"},
      {"read_multiple_files", "workspace_file"},
      {"search_file", "workspace_file"},
      {"search_content", "workspace_file"},
      {"save_file", "workspace_file"},
      {"replace_content", "workspace_file"},
      {"read_document", "document"},
      {"read_spreadsheet", "document"},
      {"view_image", "visual"},
      {"web_fetch", "network"},
      {"browser", "browser"},
      {"cron", "automation"},
  };
  return kCategories;
}

// "skill_list" has the same category but is not part of this set, so it can be offered without the
// others.
const std::vector<std::string>& workSkillKnowledgeTools() {
  static const std::vector<std::string> kTools = {"skill_load", "skill_list_docs", "skill_select_docs"};
  return kTools;
}

std::string workAgentToolTier(const agent::models::AgentModelList* models, std::string_view model_name) {
  std::string_view name = base::TrimSpace(model_name);
  if (models == nullptr || name.empty()) return std::string(kWorkToolTierHigh);
  auto found = models->GetModelByName(name);
  if (!found) return std::string(kWorkToolTierHigh);
  std::string tier = manifest::NormalizeAgentToolTier(found->AgentToolTier);
  // Normalising gives an empty text for a tier it does not know, such as "huge", and that becomes
  // high.
  return tier.empty() ? std::string(kWorkToolTierHigh) : tier;
}

std::string normalizeWorkRunPurpose(std::string_view text) {
  std::string p = base::ToLower(base::TrimSpace(text));
  if (p == kWorkRunPurposeGateway || p == kWorkRunPurposeScheduled) return p;
  return std::string(kWorkRunPurposeInteractive);
}

std::string workRunPurposeFromInvocation(const agent::agent::Invocation* inv) {
  if (inv == nullptr) return std::string(kWorkRunPurposeInteractive);
  const auto& state = inv->run_options.runtime_state;
  // A text value settles the purpose even when it is unknown: "cron" becomes "interactive"
  // although the flag may be true. A value of another type, such as 7, is passed over and the flag
  // decides.
  if (auto it = state.find(std::string(kWorkRunPurposeStateKey)); it != state.end() && it->second.is_string()) {
    return normalizeWorkRunPurpose(it->second.get<std::string>());
  }
  // The type test must come before get<bool>, which throws on other JSON types. The text "true"
  // does not count as the flag.
  if (auto it = state.find(std::string(kWorkScheduledRunStateKey));
      it != state.end() && it->second.is_boolean() && it->second.get<bool>()) {
    return std::string(kWorkRunPurposeScheduled);
  }
  return std::string(kWorkRunPurposeInteractive);
}

std::pair<bool, std::string> workToolAllowed(std::string_view name, std::string_view tier, std::string_view purpose) {
  const auto& categories = workToolCategories();
  auto it = categories.find(name);
  if (it == categories.end()) {
    if (tier == kWorkToolTierHigh) return {true, ""};
    return {false, "tier:" + std::string(tier) + ":unclassified"};
  }
  // Before the tier rule: no tier lets a job or a gateway run schedule jobs.
  if (it->second == kAutomation && purpose != kWorkRunPurposeInteractive) {
    return {false, "purpose:" + std::string(purpose)};
  }
  if (TierAllows(tier, it->second)) return {true, ""};
  return {false, "tier:" + std::string(tier)};
}

std::vector<workToolDrop> applyWorkToolPolicy(agent::model::Request* req, std::string_view profile,
                                              std::string_view tier, std::string_view purpose) {
  std::vector<workToolDrop> drops;
  if (req == nullptr || req->tools.empty()) return drops;
  std::string_view p = base::TrimSpace(profile);
  // The comparison is case-sensitive after trimming: " full " keeps the tools, "Full" is narrowed.
  if (p == "full" || p == "shell_first") return drops;

  std::string t = manifest::NormalizeAgentToolTier(tier);
  // Without a normalised tier, workToolAllowed would refuse tools for text like " MID ". The drop
  // reasons also print this form.
  if (t.empty()) t = kWorkToolTierHigh;
  const std::string why = normalizeWorkRunPurpose(purpose);

  // The result is gathered apart from the request, since the skill rule below still has to see
  // what was offered at first.
  decltype(req->tools) kept;
  for (const auto& [name, tool] : req->tools) {
    auto [allowed, reason] = workToolAllowed(name, t, why);
    if (allowed) {
      kept.emplace(name, tool);
    } else {
      drops.push_back({name, std::move(reason)});
    }
  }
  // The companions only act on a session that exec_command started.
  if (!kept.contains(std::string(kExecCommand))) {
    for (const char* companion : {"write_stdin", "kill_session"}) {
      // erase returns 0 for a companion that was not offered or was already dropped by tier, so a
      // tool never gets two drop entries.
      if (kept.erase(companion) > 0) drops.push_back({companion, "missing:exec_command"});
    }
  }
  const auto& knowledge = workSkillKnowledgeTools();
  // Counts what the request offered, not what survived. The three tools share a category, so the
  // tier keeps or drops them together. One or two offered means the set is incomplete; none or
  // three leaves it alone.
  const auto offered =
      std::count_if(knowledge.begin(), knowledge.end(), [&](const std::string& n) { return req->tools.contains(n); });
  if (offered != 0 && offered != static_cast<std::ptrdiff_t>(knowledge.size())) {
    for (const auto& n : knowledge) {
      if (kept.erase(n) > 0) drops.push_back({n, "incomplete:skill_knowledge"});
    }
  }
  req->tools = std::move(kept);
  // The three rules append in turn, so the list needs one final sort to come out in a stable
  // order.
  std::sort(drops.begin(), drops.end(), [](const workToolDrop& a, const workToolDrop& b) {
    return std::tie(a.Name, a.Reason) < std::tie(b.Name, b.Reason);
  });
  return drops;
}

}  // namespace brindell::service::work
