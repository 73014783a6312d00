// The runtime kinds this program has, composed in this one place: the
// builder of every kind and the program's own services the runtimes are
// handed. The inference manager knows no kind itself; it registers what the
// builders of its options make. Start-up, the benchmarks and the tests that
// run real kinds take them from here. A kind of the fixed kind list without a
// builder is absent: the manager logs it once when it registers the runtimes
// and goes on without it.
#pragma once

#include "manager/contract/options.h"
#include "runtime/contract/deps.h"
#include "runtime/free_cloud/runtime.h"
#include "runtime/registry.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud);

// deps with what the runtime base leaves to the program filled in where
// empty: runtime loggers that also write the console and the log
// broadcaster, and the SSD cache vendor service set up by the program's own
// aicache command.
runtime::RuntimeDeps WithProgramServices(runtime::RuntimeDeps deps);

// options with the program's kinds: the builders of DefaultRuntimeBuilders
// (the free cloud kind's key read from the options' keyring when the manager
// registers its runtimes) and the program's services in runtime_deps.
ManagerOptions WithProgramKinds(ManagerOptions options);

}  // namespace brindell::manager
