/*
 * Converts a publish request to and from JSON; each artifact in the list goes through its own
 * to_json and from_json.
 */
#include "skillcontrol/media_publisher.h"

#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {

void to_json(base::OrderedJson& j, const MediaArtifactPublishRequest& v) {
  j = base::OrderedJson::object();
  if (!v.WorkThreadID.empty()) j["work_thread_id"] = v.WorkThreadID;
  if (!v.OperationID.empty()) j["operation_id"] = v.OperationID;
  if (!v.Kind.empty()) j["kind"] = v.Kind;
  if (!v.Artifacts.empty()) j["artifacts"] = v.Artifacts;
}

void from_json(const base::Json& j, MediaArtifactPublishRequest& v) {
  // A reused target loses its old artifacts even when the key is absent.
  v = {};
  v.WorkThreadID = j.value("work_thread_id", "");
  v.OperationID = j.value("operation_id", "");
  v.Kind = j.value("kind", "");
  // Null counts as absent here.
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    v.Artifacts = it->get<std::vector<SkillMediaArtifact>>();
  }
}

}  // namespace brindell::skillcontrol
