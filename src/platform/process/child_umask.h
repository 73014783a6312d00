// The file mode mask the programs we start begin with. A program may keep a
// stricter mask for its own files; its children get the user's back.
#pragma once

#include <sys/types.h>

namespace brindell::platform {

// Every child started afterwards runs with mask; until it is called, children
// inherit ours.
void SetChildUmask(mode_t mask);

}  // namespace brindell::platform
