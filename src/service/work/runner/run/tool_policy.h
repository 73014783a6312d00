// Which of the work agent's registered tools one model call may offer. The
// before-model hook of a work runner narrows each request's tools by the tool
// profile of the work settings, the agent tool tier of the model serving the
// run and the run's purpose (the panel, a scheduled job, the message
// gateway), and logs what it dropped with the reasons below.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent/invocation.h"
#include "agent/model/model.h"
#include "agent/models/models.h"

namespace brindell::service::work {

inline constexpr std::string_view kWorkToolTierLow = "low";
inline constexpr std::string_view kWorkToolTierMid = "mid";
inline constexpr std::string_view kWorkToolTierHigh = "high";

inline constexpr std::string_view kWorkRunPurposeInteractive = "interactive";
inline constexpr std::string_view kWorkRunPurposeScheduled = "scheduled";
inline constexpr std::string_view kWorkRunPurposeGateway = "gateway";

// Runtime-state keys the purpose is read from: the purpose text every run
// sets, and the flag of scheduled job runs.
inline constexpr std::string_view kWorkRunPurposeStateKey = "work.run_purpose";
inline constexpr std::string_view kWorkScheduledRunStateKey = "zuduvozu.cron.scheduled_run";

// The tool name to category table ("exec_command" → "shell", "cron" →
// "automation", ...). Tools missing from it are judged by the tier alone.
const std::map<std::string, std::string, std::less<>>& workToolCategories();

// "skill_load", "skill_list_docs", "skill_select_docs": offered together or not at all.
const std::vector<std::string>& workSkillKnowledgeTools();

// One tool the policy took out of a request, and why.
struct workToolDrop {
  std::string Name;
  std::string Reason;

  // "name:reason".
  std::string String() const { return Name + ":" + Reason; }
  bool operator==(const workToolDrop&) const = default;
};

// The agent tool tier of the model of that trimmed name in models (exact
// name, then alias); "high" when models is null, the model is missing or its
// tier is not one of the three.
std::string workAgentToolTier(const agent::models::AgentModelList* models, std::string_view model_name);

// "gateway" and "scheduled" (trimmed, any case) stay; anything else is "interactive".
std::string normalizeWorkRunPurpose(std::string_view text);

// The purpose of inv's run: its runtime state's "work.run_purpose" when that
// is text, else "scheduled" when the scheduled-run flag is true, else
// "interactive" (also without an invocation).
std::string workRunPurposeFromInvocation(const agent::agent::Invocation* inv);

// Whether a tool may be offered at this (normalised) tier and purpose;
// when not, the second member is the drop reason.
std::pair<bool, std::string> workToolAllowed(std::string_view name, std::string_view tier, std::string_view purpose);

// Narrows req's tools in place and returns what it dropped, sorted by name,
// then reason. Profiles "full" and "shell_first" keep every tool; any other
// profile is "adaptive": the tier and purpose rules, then the shell
// companions without "exec_command" and an incomplete skill knowledge set
// are dropped. A null request or one without tools drops nothing.
std::vector<workToolDrop> applyWorkToolPolicy(agent::model::Request* req, std::string_view profile,
                                              std::string_view tier, std::string_view purpose);

}  // namespace brindell::service::work
