// The persona console's records: the personas, the messaging agents that
// present them, the activity feed, the memory policy and the capability
// modules, as the console file "persona-os/state.json" holds them and as the
// service hands them out. Fields are declared once (base/text/fields.h) in the
// file's key order; lists remember whether they were ever given a value, so a
// list read as null is written back as null and one read as [] as [].
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::persona {

// A list that is null until it is given a value (read from a file, set by
// normalisation, or given an element), the way the file keeps it.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;

  // True iff the list holds nothing and was never given a value.
  bool IsNull() const { return !present_ && this->empty(); }
  // Marks the list as given a value, so that an empty one is written as [].
  void MarkPresent(bool present = true) { present_ = present; }

  // Puts item first and keeps at most cap entries (0: no cap).
  void PushFront(T item, std::size_t cap = 0) {
    present_ = true;
    this->insert(this->begin(), std::move(item));
    if (cap > 0 && this->size() > cap) this->resize(cap);
  }
  // Removes the entry at i; the list stays a list when it empties.
  void EraseAt(std::size_t i) {
    present_ = true;
    this->erase(this->begin() + static_cast<std::ptrdiff_t>(i));
  }

 private:
  bool present_ = false;
};

struct PersonaRules {
  bool SuggestFirst = false;
  bool UseEmoji = false;
  bool AllowSmallTalk = false;
};

struct PersonaRecord {
  std::string ID;
  std::string Name;
  std::string ArchetypeLabel;
  std::string Summary;
  std::string Gender;
  std::string Temperament;
  std::string Relationship;
  std::string Worldview;
  List<std::string> Tags;
  std::string Version;
  std::string Accent;
  std::string Avatar;
  std::string Description;
  std::int64_t Rationality = 0;
  std::int64_t Proactivity = 0;
  std::int64_t Seriousness = 0;
  PersonaRules Rules;
  std::string SystemPrompt;
  std::string FewShot;
  std::int64_t UsageCount = 0;
  std::int64_t AgentCount = 0;
};

struct AgentModelSelection {
  std::string Text;
  std::string Image;
  std::string Voice;
};

// An entry of the console's activity feed or of an agent's log. Title and
// Detail are the console's texts; Code says what happened, for the panel to
// word in its language with the values of Params: "name" (the persona's or
// agent's), "reason" (the code of a fixed reason, kActivityReason* or the
// gateway's), "cause" (what a caller or an engine said, kept as it came),
// and the few values of a single code. An entry written before the codes
// has neither.
struct ActivityRecord {
  std::string ID;
  std::string Type;
  std::string Time;  // local "HH:MM"
  std::string Title;
  std::string Detail;
  std::string TargetID;  // left out of the file when empty
  std::string Code;      // left out of the file when empty
  std::map<std::string, std::string> Params;  // left out of the file when empty
};

// The codes of the entries that are no change of an agent's state; a state
// change is coded by the state's code (kAgentStatus* or the gateway's).
inline constexpr std::string_view kActivityPersonaDeleted = "persona_deleted";
inline constexpr std::string_view kActivityAgentDeleted = "agent_deleted";
inline constexpr std::string_view kActivityConnectionTestPassed = "connection_test_passed";  // params: "latency" in a log
inline constexpr std::string_view kActivityReplied = "agent_replied";
inline constexpr std::string_view kActivityConversation = "conversation_recorded";  // a log's; params: "user", "reply"
// The fixed reason the console gives a change of state itself.
inline constexpr std::string_view kActivityReasonManual = "manual";

struct ConversationMessage {
  std::string ID;
  std::string Role;  // "user" or "assistant"
  std::string Time;  // local "HH:MM"
  std::string Content;
};

// The codes of an agent's states, beside the console's texts of them
// (status, status_tone, connection), which the panel words; the gateway
// marks its own (a broken channel, an expired login) with codes of its own.
inline constexpr std::string_view kAgentStatusOnline = "agent_online";
inline constexpr std::string_view kAgentStatusOffline = "agent_offline";
// Taken offline because another agent of its messaging channel came online.
inline constexpr std::string_view kAgentStatusReplaced = "agent_replaced";
inline constexpr std::string_view kAgentStatusTesting = "agent_testing";
inline constexpr std::string_view kAgentStatusReplyFailed = "reply_failed";

struct AgentRecord {
  std::string ID;
  std::string Name;
  std::string PersonaID;
  std::string Persona;
  std::string Platform;
  std::string Status;
  std::string StatusTone;
  std::string StatusCode;    // the code of Status (kAgentStatus* or the gateway's); left out of the file when empty
  std::string StatusDetail;  // what was said of the change to Status; left out of the file when empty
  std::string ConnectionState;
  std::string Connection;
  std::string LastActive;
  // When LastActive was last set, as "updated_at" is written; left out of the file when empty.
  std::string LastActiveAt;
  std::string Accent;
  std::string Avatar;
  std::string Delay;
  std::string Requests;
  std::string Errors;
  // Credentials: held here in memory only; the file has them empty and the
  // credential store holds them, copies handed out carry kCredentialMask.
  std::string Webhook;
  std::string Token;
  List<std::string> Capabilities;
  std::string ModelStrategy;
  AgentModelSelection ModelSelection;
  std::string CustomModel;  // left out of the file when empty
  bool SyncMemory = false;
  bool KeepHistory = false;
  List<ActivityRecord> Logs;
  List<ConversationMessage> Conversations;
};

struct MemoryPolicy {
  bool LongTermEnabled = false;
  bool CrossPlatformShared = false;
  std::string StorageLocation;
  std::string StorageLocationLabel;
};

struct CapabilityModule {
  std::string Key;
  std::string Label;
  std::string Description;
  bool Enabled = false;
  bool Locked = false;
};

struct PersonaConsoleState {
  std::string ActivePersonaID;
  std::string ActiveAgentID;
  List<PersonaRecord> Personas;
  List<AgentRecord> Agents;
  List<ActivityRecord> RecentActivities;
  MemoryPolicy Memory;
  List<CapabilityModule> Capabilities;
  std::string UpdatedAt;  // RFC 3339, local time, whole seconds
};

// What the IM gateway reads to build a persona's instructions.
struct AgentRuntimeProfile {
  AgentRecord Agent;
  PersonaRecord Persona;
};

struct ConnectionTestResult {
  bool OK = false;
  std::string Latency;
  std::string Message;
  std::string AgentID;
};

// The switches of an agent that the panel sets one at a time: a given one
// replaces the stored value, an absent one leaves it. The panel never sends
// a whole agent back for them, so what the gateway wrote meanwhile (status,
// counters, conversations) stays.
struct AgentSettingsUpdate {
  std::optional<bool> SyncMemory;
  std::optional<bool> KeepHistory;
};

template <class V>
void Fields(V& v, PersonaRules& r) {
  v("suggest_first", r.SuggestFirst);
  v("use_emoji", r.UseEmoji);
  v("allow_small_talk", r.AllowSmallTalk);
}

template <class V>
void Fields(V& v, PersonaRecord& p) {
  v("id", p.ID);
  v("name", p.Name);
  v("archetype_label", p.ArchetypeLabel);
  v("summary", p.Summary);
  v("gender", p.Gender);
  v("temperament", p.Temperament);
  v("relationship", p.Relationship);
  v("worldview", p.Worldview);
  v("tags", p.Tags);
  v("version", p.Version);
  v("accent", p.Accent);
  v("avatar", p.Avatar);
  v("description", p.Description);
  v("rationality", p.Rationality);
  v("proactivity", p.Proactivity);
  v("seriousness", p.Seriousness);
  v("rules", p.Rules);
  v("system_prompt", p.SystemPrompt);
  v("few_shot", p.FewShot);
  v("usage_count", p.UsageCount);
  v("agent_count", p.AgentCount);
}

template <class V>
void Fields(V& v, AgentModelSelection& m) {
  v("text", m.Text);
  v("image", m.Image);
  v("voice", m.Voice);
}

template <class V>
void Fields(V& v, ActivityRecord& a) {
  v("id", a.ID);
  v("type", a.Type);
  v("time", a.Time);
  v("title", a.Title);
  v("detail", a.Detail);
  v("target_id", a.TargetID, base::kOmitEmpty);
  v("code", a.Code, base::kOmitEmpty);
  v("params", a.Params, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ConversationMessage& m) {
  v("id", m.ID);
  v("role", m.Role);
  v("time", m.Time);
  v("content", m.Content);
}

template <class V>
void Fields(V& v, AgentRecord& a) {
  v("id", a.ID);
  v("name", a.Name);
  v("persona_id", a.PersonaID);
  v("persona", a.Persona);
  v("platform", a.Platform);
  v("status", a.Status);
  v("status_tone", a.StatusTone);
  v("status_code", a.StatusCode, base::kOmitEmpty);
  v("status_detail", a.StatusDetail, base::kOmitEmpty);
  v("connection_state", a.ConnectionState);
  v("connection", a.Connection);
  v("last_active", a.LastActive);
  v("last_active_at", a.LastActiveAt, base::kOmitEmpty);
  v("accent", a.Accent);
  v("avatar", a.Avatar);
  v("delay", a.Delay);
  v("requests", a.Requests);
  v("errors", a.Errors);
  v("webhook", a.Webhook);
  v("token", a.Token);
  v("capabilities", a.Capabilities);
  v("model_strategy", a.ModelStrategy);
  v("model_selection", a.ModelSelection);
  v("custom_model", a.CustomModel, base::kOmitEmpty);
  v("sync_memory", a.SyncMemory);
  v("keep_history", a.KeepHistory);
  v("logs", a.Logs);
  v("conversations", a.Conversations);
}

template <class V>
void Fields(V& v, MemoryPolicy& m) {
  v("long_term_enabled", m.LongTermEnabled);
  v("cross_platform_shared", m.CrossPlatformShared);
  v("storage_location", m.StorageLocation);
  v("storage_location_label", m.StorageLocationLabel);
}

template <class V>
void Fields(V& v, CapabilityModule& c) {
  v("key", c.Key);
  v("label", c.Label);
  v("description", c.Description);
  v("enabled", c.Enabled);
  v("locked", c.Locked);
}

template <class V>
void Fields(V& v, PersonaConsoleState& s) {
  v("active_persona_id", s.ActivePersonaID);
  v("active_agent_id", s.ActiveAgentID);
  v("personas", s.Personas);
  v("agents", s.Agents);
  v("recent_activities", s.RecentActivities);
  v("memory", s.Memory);
  v("capabilities", s.Capabilities);
  v("updated_at", s.UpdatedAt);
}

template <class V>
void Fields(V& v, AgentRuntimeProfile& p) {
  v("agent", p.Agent);
  v("persona", p.Persona);
}

template <class V>
void Fields(V& v, ConnectionTestResult& r) {
  v("ok", r.OK);
  v("latency", r.Latency);
  v("message", r.Message);
  v("agent_id", r.AgentID);
}

template <class V>
void Fields(V& v, AgentSettingsUpdate& u) {
  v("sync_memory", u.SyncMemory, base::kOmitEmpty);
  v("keep_history", u.KeepHistory, base::kOmitEmpty);
}

// The records as JSON objects in their key order (the file's form and the
// panel's).
nlohmann::ordered_json ToJSON(const PersonaConsoleState& s);
nlohmann::ordered_json ToJSON(const PersonaRecord& p);
nlohmann::ordered_json ToJSON(const AgentRecord& a);
nlohmann::ordered_json ToJSON(const AgentRuntimeProfile& p);
nlohmann::ordered_json ToJSON(const ConnectionTestResult& r);

// The console file's bytes: two-space JSON, keys in order, "<", ">" and "&"
// escaped, no final line feed. Credentials are written as they stand in s.
std::string EncodeConsoleState(const PersonaConsoleState& s);
// Decodes a console file: keys matched as the decoder of the stored files
// does (exact first, else ignoring case), unknown keys ignored, absent keys
// left at their zero value (lists null). A value of the wrong type fails.
base::Result<PersonaConsoleState> DecodeConsoleState(std::string_view text);

// Strict decoders of records the panel sends.
base::Result<PersonaRecord> DecodePersonaRecord(const nlohmann::json& j);
base::Result<AgentRecord> DecodeAgentRecord(const nlohmann::json& j);
// Refuses a key that names no switch (a whole agent sent by mistake) and an
// update that sets nothing.
base::Result<AgentSettingsUpdate> DecodeAgentSettingsUpdate(const nlohmann::json& j);

}  // namespace brindell::service::persona
