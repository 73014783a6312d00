// The builders of the runtime kinds this program has, wired in this one
// place. A kind of the fixed kind list without a builder here is absent: the
// manager logs it once when it registers the runtimes and goes on without it.
#pragma once

#include "runtime/free_cloud/runtime.h"
#include "runtime/registry.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud);

}  // namespace brindell::manager
