#include "service/persona/records.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::service::persona {

nlohmann::ordered_json ToJSON(const PersonaConsoleState& s) { return base::RecordToJSON(s); }
nlohmann::ordered_json ToJSON(const PersonaRecord& p) { return base::RecordToJSON(p); }
nlohmann::ordered_json ToJSON(const AgentRecord& a) { return base::RecordToJSON(a); }
nlohmann::ordered_json ToJSON(const AgentRuntimeProfile& p) { return base::RecordToJSON(p); }
nlohmann::ordered_json ToJSON(const ConnectionTestResult& r) { return base::RecordToJSON(r); }

std::string EncodeConsoleState(const PersonaConsoleState& s) {
  return base::EncodeJSONIndent(base::RecordToJSON(s));
}

namespace {

template <class T>
base::Result<T> DecodeRecord(const nlohmann::json& j) {
  T out;
  if (auto st = base::ReadJSONStrict(j, out, base::KeyMatch::kIgnoreCase); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<PersonaConsoleState> DecodeConsoleState(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  return DecodeRecord<PersonaConsoleState>(*j);
}

base::Result<PersonaRecord> DecodePersonaRecord(const nlohmann::json& j) { return DecodeRecord<PersonaRecord>(j); }
base::Result<AgentRecord> DecodeAgentRecord(const nlohmann::json& j) { return DecodeRecord<AgentRecord>(j); }

base::Result<AgentSettingsUpdate> DecodeAgentSettingsUpdate(const nlohmann::json& j) {
  if (!j.is_object()) return base::Err("agent settings must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "sync_memory" && it.key() != "keep_history") {
      return base::Err("{} is not an agent setting: send only the switches that change", base::Quote(it.key()));
    }
  }
  AgentSettingsUpdate out;
  if (auto st = base::ReadJSONStrict(j, out); !st) return tl::unexpected(st.error());
  if (!out.SyncMemory && !out.KeepHistory) return base::Err("no agent setting given");
  return out;
}

}  // namespace brindell::service::persona
