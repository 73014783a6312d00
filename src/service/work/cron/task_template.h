// The template a job's task may use to speak of its run: "{{.Cron.Field}}"
// prints a field of the run context, "{{if X}}…{{else}}…{{end}}" chooses
// text, and eq ne lt le gt ge, and or not compare and combine. A small
// engine of our own for exactly that double-brace syntax; anything else is
// a parse error, and a task that does not parse or run is sent as written.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "service/work/cron/run.h"

namespace brindell::service::work::cron {

// Parses and executes the template; a reference to a field that does not
// exist is an execution error. Errors start "template: parse" or
// "template: exec" so a caller can tell them apart.
base::Result<std::string> executeTaskTemplate(std::string_view text, const CronRunContext& run);

// The trimmed task, rendered when it holds "{{"; a template that fails logs
// a warning and the trimmed task is used as it is.
std::string renderScheduledRunTask(std::string_view task, const CronRunContext& run);

}  // namespace brindell::service::work::cron
