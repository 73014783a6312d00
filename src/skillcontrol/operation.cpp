/*
 * Tells active statuses from the rest and encodes records through their Fields templates.
 */
#include "skillcontrol/operation.h"

#include "base/text/record_json.h"

namespace brindell::skillcontrol {

// An empty or unknown status counts as not active.
bool IsActiveStatus(std::string_view status) {
  return status == kStatusQueued || status == kStatusRunning || status == kStatusCancelling;
}

base::OrderedJson OperationToJSON(const Operation& op) { return base::RecordToJSON(op); }

base::OrderedJson ArtifactContentToJSON(const OperationArtifactContent& content) {
  return base::RecordToJSON(content);
}

}  // namespace brindell::skillcontrol
