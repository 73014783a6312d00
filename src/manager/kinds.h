// The builders of the runtime kinds this program has, and the program's own
// services the runtimes are handed, wired in this one place. A kind of the
// fixed kind list without a builder here is absent: the manager logs it once
// when it registers the runtimes and goes on without it.
#pragma once

#include "runtime/deps.h"
#include "runtime/free_cloud/runtime.h"
#include "runtime/registry.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud);

// deps with what the runtime base leaves to the program filled in where
// empty: runtime loggers that also write the console and the log
// broadcaster, and the SSD cache vendor service set up by the program's own
// aicache command.
runtime::RuntimeDeps WithProgramServices(runtime::RuntimeDeps deps);

}  // namespace brindell::manager
