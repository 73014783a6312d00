#include "environment/work_runtime.h"

namespace brindell::environment {

void to_json(base::OrderedJson& j, const WorkRuntimeStatus& s) {
  j = base::OrderedJson::object();
  j["kind"] = s.Kind;
  j["version"] = s.Version;
  j["installed"] = s.Installed;
  if (!s.Missing.empty()) j["missing"] = s.Missing;
}

}  // namespace brindell::environment
