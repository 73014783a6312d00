/*
 * Converts one media record to and from JSON under six fixed keys, written in the order they are
 * assigned.
 */
#include "skillcontrol/media_artifact.h"

#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {

void to_json(base::OrderedJson& j, const SkillMediaArtifact& v) {
  j = base::OrderedJson::object();
  j["path"] = v.Path;
  j["mime_type"] = v.MIMEType;
  j["bytes"] = v.Bytes;
  j["sha256"] = v.SHA256;
  j["request_id"] = v.RequestID;
  j["model"] = v.Model;
}

void from_json(const base::Json& j, SkillMediaArtifact& v) {
  // An absent key takes the default, but a key present as null or as another type throws.
  v.Path = j.value("path", "");
  v.MIMEType = j.value("mime_type", "");
  v.Bytes = j.value("bytes", std::int64_t{0});
  v.SHA256 = j.value("sha256", "");
  v.RequestID = j.value("request_id", "");
  v.Model = j.value("model", "");
}

}  // namespace brindell::skillcontrol
