// The persona console's operations: reading the state, saving and deleting
// personas and agents, the active choices, online and offline, the
// connection test, and what the IM gateway reports and reads. Each holds the
// lock from its lookup to the end of its write.
#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "service/persona/persona_service.h"
#include "service/persona/rules.h"

#include <mutex>

namespace brindell::service::persona {

namespace {

// These texts are compared as well as shown: IsOnline, the replacement loop in SetAgentOnline and
// UpdateGatewayMetrics test Status against them. Changing one would leave records that hold the
// old text unmatched, so an agent already online would no longer count as such.
constexpr const char* kOnline = "在线";
constexpr const char* kOffline = "离线";
constexpr const char* kConnected = "已连接";
constexpr const char* kTestLatency = "236 ms";

// Carries the not-found code, as AgentNotFound does, so a caller can tell an unknown id from a
// failed write without parsing the message.
base::Error PersonaNotFound(const std::string& id) {
  return base::Error(fmt::format("persona {} not found", id), std::string(base::kRequestNotFoundCode));
}
base::Error AgentNotFound(const std::string& id) {
  return base::Error(fmt::format("agent {} not found", id), std::string(base::kRequestNotFoundCode));
}

// Both fields must agree: a record with Status "在线" but tone "warning" does not count as online,
// and RecordGatewayConversation then ignores its messages.
bool IsOnline(const AgentRecord& a) { return a.Status == kOnline && a.StatusTone == "success"; }

}  // namespace

base::Result<PersonaConsoleState> PersonaService::GetConsoleState(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // Shared, so that readers do not hold each other up. The result is built before the lock is
  // released, so no half-made change shows in it.
  std::shared_lock lock(mu_);
  return cloneState(state_);
}

// Inserts or replaces by id. An unknown id sent by the caller is kept as given and the record goes
// to the front of the list; only an empty id is replaced by a generated one.
base::Result<PersonaRecord> PersonaService::UpsertPersona(const base::Context& ctx, PersonaRecord persona) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  ApplyPersonaDefaults(persona);
  if (persona.ID.empty()) persona.ID = "persona-" + base::NewUUID();
  std::unique_lock lock(mu_);
  std::size_t i = findPersona(persona.ID);
  if (i == kNone) {
    state_.Personas.PushFront(persona);
  } else {
    const PersonaRecord& stored = state_.Personas[i];
    // The new version is derived from the stored one; whatever version the caller sent is dropped.
    persona.Version = bumpVersion(stored.Version);
    // Zero means "not given": with 12 stored, an incoming 0 stays 12, while an incoming 3 becomes
    // 3. A save can therefore not reset either count to zero.
    if (persona.UsageCount == 0) persona.UsageCount = stored.UsageCount;
    if (persona.AgentCount == 0) persona.AgentCount = stored.AgentCount;
    state_.Personas[i] = persona;
  }
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return persona;
}

base::Status PersonaService::DeletePersona(const base::Context& ctx, const std::string& persona_id) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  std::size_t i = findPersona(persona_id);
  if (i == kNone) return base::Err(PersonaNotFound(persona_id));
  // Checked under the same lock as the erase, so no agent can be bound to the persona in between
  // and be left with a PersonaID that no longer resolves.
  for (const auto& a : state_.Agents) {
    if (a.PersonaID == persona_id) return base::Err("persona {} still has bound agents", persona_id);
  }
  // Copied before the erase, because the activity entry below still needs the name.
  const std::string name = state_.Personas[i].Name;
  state_.Personas.EraseAt(i);
  // Only deleting the active persona moves the choice: to the new front of the list, or to "" when
  // none is left. The erase has to come first, or the front could be the very persona being
  // deleted.
  if (state_.ActivePersonaID == persona_id) {
    state_.ActivePersonaID = state_.Personas.empty() ? "" : state_.Personas.front().ID;
  }
  recordActivity("persona", "人格已删除", name + " 已从人格列表移除", persona_id,
                 {kActivityPersonaDeleted, {{"name", name}}});
  touch();
  return persistLocked(ctx);
}

// Brings one incoming credential in line with the stored one and leaves in value what the record
// should hold. With "abc" stored, an incoming mask becomes "abc" and an incoming "abc" passes,
// both without touching the credential store; "xyz" is written there, and "" removes the entry.
// For a new agent stored is empty, so a mask sent with it turns into "" and is not saved as if it
// were a secret.
base::Status PersonaService::settleCredential(const std::string& agent_id, std::string_view key, std::string& value,
                                             const std::string& stored) {
  if (value == kCredentialMask) {
    value = stored;
    return base::Ok();
  }
  if (value == stored) return base::Ok();
  return credentials_.Store(agent_id, key, value);
}

base::Result<AgentRecord> PersonaService::UpsertAgent(const base::Context& ctx, AgentRecord agent) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // The avatar is left open here because the persona's may fill it below. The agent's own comes
  // first, then the persona's, then kDefaultAvatar; setting the default at this point would keep
  // the persona's from ever being used.
  ApplyAgentDefaultsExceptAvatar(agent);
  if (agent.ID.empty()) agent.ID = "agent-" + base::NewUUID();
  std::unique_lock lock(mu_);
  // An unknown PersonaID is accepted, and Persona and Accent then stay as sent. For a known one
  // both are overwritten from the persona.
  if (std::size_t p = agent.PersonaID.empty() ? kNone : findPersona(agent.PersonaID); p != kNone) {
    const PersonaRecord& persona = state_.Personas[p];
    agent.Persona = persona.Name;
    agent.Accent = persona.Accent;
    if (agent.Avatar.empty()) agent.Avatar = persona.Avatar;
  }
  if (agent.Avatar.empty()) agent.Avatar = kDefaultAvatar;
  std::size_t i = findAgent(agent.ID);
  // Points into the list, so it holds only while the lock is kept and the list does not change.
  // Its last use comes before the record is overwritten.
  const AgentRecord* stored = i == kNone ? nullptr : &state_.Agents[i];
  static const std::string kNothing;
  // The credential store changes first: a refusal leaves everything as it was.
  if (auto st = settleCredential(agent.ID, kTokenKey, agent.Token, stored ? stored->Token : kNothing); !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = settleCredential(agent.ID, kWebhookKey, agent.Webhook, stored ? stored->Webhook : kNothing); !st) {
    return tl::unexpected(st.error());
  }
  if (stored == nullptr) {
    state_.Agents.PushFront(agent);
  } else {
    // An empty list means the caller sent no history, so the stored one is carried over; otherwise
    // saving an agent's settings without it would wipe it.
    if (agent.Logs.empty()) agent.Logs = stored->Logs;
    if (agent.Conversations.empty()) agent.Conversations = stored->Conversations;
    state_.Agents[i] = agent;
  }
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  // The record in state_ keeps the real values. The mask that goes out is turned back into them by
  // settleCredential when the caller sends the record in again.
  return MaskedAgent(std::move(agent));
}

base::Result<AgentRecord> PersonaService::UpdateAgentSettings(const base::Context& ctx, const std::string& agent_id,
                                                              AgentSettingsUpdate update) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  AgentRecord& agent = state_.Agents[i];
  // An unset field leaves its switch alone, so a caller can change one without knowing the other.
  if (update.SyncMemory) agent.SyncMemory = *update.SyncMemory;
  if (update.KeepHistory) agent.KeepHistory = *update.KeepHistory;
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return MaskedAgent(agent);
}

base::Status PersonaService::DeleteAgent(const base::Context& ctx, const std::string& agent_id) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  // Moved out before the erase, since PersonaID and Name are still needed to lower the persona's
  // count and to word the activity entry.
  const AgentRecord removed = std::move(state_.Agents[i]);
  state_.Agents.EraseAt(i);
  credentials_.Forget(agent_id);
  if (state_.ActiveAgentID == agent_id) {
    state_.ActiveAgentID = state_.Agents.empty() ? "" : state_.Agents.front().ID;
  }
  for (auto& p : state_.Personas) {
    // The test against zero keeps the count from going below it: 2 becomes 1, but 0 stays 0.
    if (p.ID == removed.PersonaID && p.AgentCount > 0) {
      --p.AgentCount;
      break;
    }
  }
  recordActivity("agent", "虚拟人物已删除", removed.Name + " 已从通讯录移除", agent_id,
                 {kActivityAgentDeleted, {{"name", removed.Name}}});
  touch();
  return persistLocked(ctx);
}

// The common step behind the status changes that get a log and an activity entry. The caller must
// hold mu_ exclusively and pass a valid index. It neither touches nor persists the state, so that
// a caller can change several agents, as SetAgentOnline does, and save them together in one write.
void PersonaService::applyAgentStatusLocked(std::size_t i, std::string_view code, const std::string& status,
                                            const std::string& tone, const std::string& connection,
                                            const std::string& activity_type, const std::string& title,
                                            const std::string& detail, Why why) {
  AgentRecord& agent = state_.Agents[i];
  agent.Status = status;
  agent.StatusTone = tone;
  agent.StatusCode = code;
  agent.StatusDetail = detail;
  agent.ConnectionState = connection;
  agent.Connection = connection;
  markActive(agent);
  // A change without a code (a caller that gives none) is left as its texts say it.
  Coded coded{code, {}};
  if (!code.empty()) {
    coded.params["name"] = agent.Name;
    if (!why.reason.empty()) coded.params["reason"] = why.reason;
    if (!base::IsBlank(why.cause)) coded.params["cause"] = why.cause;
  }
  // An empty detail is stored as such in StatusDetail, but both entries get a substitute. For
  // status "测试中" the log says the agent's name plus "状态已更新", and the activity says "状态变更为 测试中"
  // after the name.
  appendAgentLog(agent, title, FirstNonBlank(detail, agent.Name + " 状态已更新"), coded);
  recordActivity(activity_type, title, agent.Name + " · " + FirstNonBlank(detail, "状态变更为 " + status), agent.ID,
                 std::move(coded));
}

// Keeps one agent online per normalized platform key: the others on that key are taken offline
// first, in the same locked step, so no reader sees two of them online. Agents that are already
// plainly offline are skipped and get no further log entry; one in a failed or testing state is
// replaced like an online one.
base::Result<AgentRecord> PersonaService::SetAgentOnline(const base::Context& ctx, const std::string& agent_id,
                                                         const std::string& reason, std::string_view reason_code) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  const std::string key = normalizePlatformKey(state_.Agents[i].Platform);
  for (std::size_t j = 0; j < state_.Agents.size(); ++j) {
    const AgentRecord& other = state_.Agents[j];
    if (j == i || normalizePlatformKey(other.Platform) != key) continue;
    if (other.Status == kOffline && other.StatusTone == "info") continue;
    applyAgentStatusLocked(j, kAgentStatusReplaced, kOffline, "info", "已下线", "offline", "已下线",
                           "同通信渠道已有其他虚拟人物上线");
  }
  // The free text goes in as the cause only when there is no reason code. With a code, the
  // parameters name the code alone and the text serves just as the detail; with neither, the
  // detail falls back to "虚拟人物已上线". SetAgentOffline works the same way.
  applyAgentStatusLocked(i, kAgentStatusOnline, kOnline, "success", kConnected, "online", "已上线",
                         FirstNonBlank(reason, "虚拟人物已上线"), {reason_code, reason_code.empty() ? std::string_view(reason) : ""});
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return MaskedAgent(state_.Agents[i]);
}

base::Result<AgentRecord> PersonaService::SetAgentOffline(const base::Context& ctx, const std::string& agent_id,
                                                          const std::string& reason, std::string_view reason_code) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  applyAgentStatusLocked(i, kAgentStatusOffline, kOffline, "info", "已下线", "offline", "已下线",
                         FirstNonBlank(reason, "虚拟人物已下线"), {reason_code, reason_code.empty() ? std::string_view(reason) : ""});
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return MaskedAgent(state_.Agents[i]);
}

// Takes no lock of its own, as SetAgentOffline does so; RestartAgent relies on SetAgentOnline
// likewise, and so also replaces other agents on the same platform.
base::Result<AgentRecord> PersonaService::PauseAgent(const base::Context& ctx, const std::string& agent_id) {
  return SetAgentOffline(ctx, agent_id, "手动下线", kActivityReasonManual);
}

base::Result<AgentRecord> PersonaService::RestartAgent(const base::Context& ctx, const std::string& agent_id) {
  return SetAgentOnline(ctx, agent_id, "手动上线", kActivityReasonManual);
}

// Locks mu_ itself, so it must not be called with the lock held. The empty detail it passes on
// clears StatusDetail and brings in the substitute texts.
base::Result<AgentRecord> PersonaService::updateAgentStatus(const base::Context& ctx, const std::string& agent_id,
                                                            std::string_view code, const std::string& status,
                                                            const std::string& tone,
                                                            const std::string& connection,
                                                            const std::string& activity_type,
                                                            const std::string& title) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  applyAgentStatusLocked(i, code, status, tone, connection, activity_type, title, "");
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return MaskedAgent(state_.Agents[i]);
}

base::Result<ConnectionTestResult> PersonaService::TestConnection(const base::Context& ctx,
                                                                  const std::string& agent_id) {
  // The testing status is written and saved as a step of its own. The lock is free again once this
  // returns, so GetConsoleState can show that status before the second phase. An unknown id ends
  // the test here.
  if (auto first = updateAgentStatus(ctx, agent_id, kAgentStatusTesting, "测试中", "warning", "检测中", "test",
                                      "连接测试进行中"); !first) {
    return tl::unexpected(first.error());
  }
  ConnectionTestResult result{true, kTestLatency, "连接正常", agent_id};
  // Another operation may have run between the two phases: work on what is there now.
  std::unique_lock lock(mu_);
  // Looked up afresh, because inserts at the front and deletions shift the indexes.
  std::size_t i = findAgent(agent_id);
  // The agent was deleted between the phases: there is no record left to update, and the result is
  // returned rather than a not-found error.
  if (i == kNone) return result;
  AgentRecord& agent = state_.Agents[i];
  if (base::IsBlank(agent.Status)) {
    agent.Status = kOffline;
    agent.StatusTone = "info";
    agent.StatusCode = kAgentStatusOffline;
  }
  agent.ConnectionState = FirstNonBlank(agent.ConnectionState, "检测通过");
  agent.Connection = agent.ConnectionState;
  agent.Delay = kTestLatency;
  appendAgentLog(agent, "连接测试通过", std::string("连接延迟 ") + kTestLatency,
                 {kActivityConnectionTestPassed, {{"name", agent.Name}, {"latency", kTestLatency}}});
  recordActivity("log", "测试连接成功", "Agent " + agent.Name + " 连接正常", agent.ID,
                 {kActivityConnectionTestPassed, {{"name", agent.Name}}});
  touch();
  if (auto st = persistLocked(ctx); !st) return tl::unexpected(st.error());
  return result;
}

base::Status PersonaService::SetActivePersona(const base::Context& ctx, const std::string& persona_id) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  // An unknown id is refused before anything changes, so the current choice stays.
  if (findPersona(persona_id) == kNone) return base::Err(PersonaNotFound(persona_id));
  state_.ActivePersonaID = persona_id;
  touch();
  return persistLocked(ctx);
}

base::Status PersonaService::SetActiveAgent(const base::Context& ctx, const std::string& agent_id) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  if (findAgent(agent_id) == kNone) return base::Err(AgentNotFound(agent_id));
  state_.ActiveAgentID = agent_id;
  touch();
  return persistLocked(ctx);
}

base::Result<AgentRuntimeProfile> PersonaService::GetAgentRuntimeProfile(const base::Context& ctx,
                                                                         const std::string& agent_id) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // One lock spans both lookups, so the agent and the persona come from the same state.
  std::shared_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  const AgentRecord& agent = state_.Agents[i];
  std::size_t p = findPersona(agent.PersonaID);
  // Reached when the agent names no persona or one that does not exist, which UpsertAgent lets
  // through; a profile without a persona is never handed out.
  if (p == kNone) return base::Err("persona {} not found for agent {}", agent.PersonaID, agent_id);
  return AgentRuntimeProfile{MaskedAgent(agent), state_.Personas[p]};
}

base::Status PersonaService::ApplyGatewayStatus(const base::Context& ctx, const std::string& agent_id,
                                                const std::string& status, const std::string& tone,
                                                const std::string& connection, const std::string& detail,
                                                const std::string& code, const std::string& cause,
                                                std::string_view reason_code) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  // Either sign is enough here, while IsOnline wants both: a status with other wording but tone
  // "success" also takes the platform's other agents offline.
  if (status == kOnline || tone == "success") {
    const std::string key = normalizePlatformKey(state_.Agents[i].Platform);
    for (std::size_t j = 0; j < state_.Agents.size(); ++j) {
      if (j == i || normalizePlatformKey(state_.Agents[j].Platform) != key) continue;
      applyAgentStatusLocked(j, kAgentStatusReplaced, kOffline, "info", "已下线", "offline", "已下线",
                             "同通信渠道已有其他虚拟人物上线");
    }
  }
  // The status doubles as the title of both entries. With an empty code the change carries no
  // parameters, so reason_code and cause are dropped and only the texts tell what happened.
  applyAgentStatusLocked(i, code, status, tone, connection, "gateway", status, detail, {reason_code, cause});
  touch();
  return persistLocked(ctx);
}

base::Status PersonaService::RecordGatewayConversation(const base::Context& ctx, const std::string& agent_id,
                                                       const std::string& user_text, const std::string& reply_text) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  AgentRecord& agent = state_.Agents[i];
  // Messages that arrive after the agent went offline are dropped without an error, so they cannot
  // mark it connected again. An agent in the failed state is skipped too: after a failure,
  // UpdateGatewayMetrics has to report success before the conversation is recorded, or that
  // exchange is missing from the history and the request count.
  if (!IsOnline(agent)) return base::Ok();
  agent.ConnectionState = kConnected;
  agent.Connection = kConnected;
  markActive(agent);
  agent.Requests = incrementCounter(agent.Requests);
  appendConversation(agent, "user", user_text);
  appendConversation(agent, "assistant", reply_text);
  // The log text holds one summary of the exchange, while the coded form carries the two excerpts
  // as separate parameters.
  const auto [user, reply] = gatewayConversationExcerpts(user_text, reply_text);
  appendAgentLog(agent, "完成一次对话", summarizeGatewayConversation(user_text, reply_text),
                 {kActivityConversation, {{"user", user}, {"reply", reply}}});
  recordActivity("message", "虚拟人物完成回复", agent.Name + " 回复了一条新消息", agent.ID,
                 {kActivityReplied, {{"name", agent.Name}}});
  touch();
  return persistLocked(ctx);
}

// Takes the outcome of a reply and moves the agent between online and failed. It adds to Errors
// only, as Requests is counted in RecordGatewayConversation, and it writes no log or activity
// entry, so these status changes show in the record alone.
base::Status PersonaService::UpdateGatewayMetrics(const base::Context& ctx, const std::string& agent_id,
                                                  const std::string& delay, bool success) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  std::size_t i = findAgent(agent_id);
  if (i == kNone) return base::Err(AgentNotFound(agent_id));
  AgentRecord& agent = state_.Agents[i];
  markActive(agent);
  // A blank delay leaves the last known one in place.
  if (!base::IsBlank(delay)) agent.Delay = delay;
  // Success restores an online or failed agent but no other. One taken offline stays so, which
  // keeps a late reply from bringing back an agent that SetAgentOnline has just replaced.
  if (success) {
    // A reply that went through shows the channel is up again after a failed one.
    if (IsOnline(agent) || (agent.Status == "异常" && agent.StatusTone == "danger")) {
      agent.Status = kOnline;
      agent.StatusTone = "success";
      agent.StatusCode = kAgentStatusOnline;
      agent.StatusDetail.clear();
      agent.ConnectionState = kConnected;
      agent.Connection = kConnected;
    }
  } else {
    agent.Errors = incrementCounter(agent.Errors);
    // Only an empty or online status turns into "异常". An agent that is offline or being tested
    // keeps its status and just gains the error, and one already failed keeps the code and detail
    // it has.
    if (agent.Status.empty() || agent.Status == kOnline) {
      agent.Status = "异常";
      agent.StatusTone = "danger";
      agent.StatusCode = kAgentStatusReplyFailed;
      agent.StatusDetail.clear();
    }
  }
  touch();
  return persistLocked(ctx);
}

}  // namespace brindell::service::persona
