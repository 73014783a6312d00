// Shared between the files of the process layer only.
#pragma once

#include <sys/types.h>

namespace brindell::platform::internal {

// True iff pid is one of this program's live job keepers (forked copies of it
// that kill a job's group when the job closes or the program dies).
bool IsJobKeeper(pid_t pid);

}  // namespace brindell::platform::internal
