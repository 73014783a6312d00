// The configuration as JSON towards the web panel, written and read from the
// field lists in config.h. Every field is written but the feedback robot's
// URL, which carries its key; reading is strict about types and takes only
// the keys that are present, so a panel may send a whole section or a part
// of one.
#include "config/config.h"

#include "base/text/record_json.h"

#include <nlohmann/json.hpp>

namespace brindell::config {

namespace {

using nlohmann::json;

template <class T>
void Write(json& j, const T& v) {
  j = base::JsonWriter<json>::Record(v);
}

// nlohmann's from_json contract reports failures by throwing.
template <class T>
void Read(const json& j, T& v) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  if (base::Status st = base::ReadJSONStrict(j, v); !st) throw json::type_error::create(302, st.error().message(), &j);
}

}  // namespace

void to_json(json& j, const GeneralConfig& v) { Write(j, v); }
void from_json(const json& j, GeneralConfig& v) { Read(j, v); }
void to_json(json& j, const DownloadSettings& v) { Write(j, v); }
void from_json(const json& j, DownloadSettings& v) { Read(j, v); }
void to_json(json& j, const StorageConfig& v) { Write(j, v); }
void from_json(const json& j, StorageConfig& v) { Read(j, v); }
void to_json(json& j, const APISettings& v) { Write(j, v); }
void from_json(const json& j, APISettings& v) { Read(j, v); }
void to_json(json& j, const LogConfig& v) { Write(j, v); }
void from_json(const json& j, LogConfig& v) { Read(j, v); }
void to_json(json& j, const WindowConfig& v) { Write(j, v); }
void from_json(const json& j, WindowConfig& v) { Read(j, v); }
void to_json(json& j, const WorkExecCommandConfig& v) { Write(j, v); }
void from_json(const json& j, WorkExecCommandConfig& v) { Read(j, v); }
void to_json(json& j, const WorkToolsConfig& v) { Write(j, v); }
void from_json(const json& j, WorkToolsConfig& v) { Read(j, v); }
void to_json(json& j, const WorkMemoryConfig& v) { Write(j, v); }
void from_json(const json& j, WorkMemoryConfig& v) { Read(j, v); }
void to_json(json& j, const WorkSkillsConfig& v) { Write(j, v); }
void from_json(const json& j, WorkSkillsConfig& v) { Read(j, v); }
void to_json(json& j, const WorkModelSchedulingConfig& v) { Write(j, v); }
void from_json(const json& j, WorkModelSchedulingConfig& v) { Read(j, v); }
void to_json(json& j, const WorkConfig& v) { Write(j, v); }
void from_json(const json& j, WorkConfig& v) { Read(j, v); }
void to_json(json& j, const FeedbackConfig& v) { Write(j, v); }
void from_json(const json& j, FeedbackConfig& v) { Read(j, v); }
void to_json(json& j, const GatewayConfig& v) { Write(j, v); }
void from_json(const json& j, GatewayConfig& v) { Read(j, v); }
void to_json(json& j, const ServersConfig& v) { Write(j, v); }
void from_json(const json& j, ServersConfig& v) { Read(j, v); }
void to_json(json& j, const WebSearchConfig& v) { Write(j, v); }
void from_json(const json& j, WebSearchConfig& v) { Read(j, v); }
void to_json(json& j, const Config& v) {
  Write(j, v);
  j.erase("feedback");
}
void from_json(const json& j, Config& v) { Read(j, v); }

}  // namespace brindell::config
