// The visual monitor's operations of the skill-control service:
// "monitor.start" (with the start checks of the decoded values),
// "monitor.stop", "monitor.status" and "monitor.context", each passing the
// monitor's records through in their JSON form.
#pragma once

#include "skillcontrol/service/media.h"

#include <string>
#include <utility>
#include <vector>

namespace brindell::skillcontrol {

// "visual monitor service is not ready" without the monitor, checked first.
// Capture is open to every caller.
std::vector<operationRow> monitorOperationRows();

}  // namespace brindell::skillcontrol
