// Runtime operations: the installs, updates, variant choices and removals of
// the runtimes. Its state is the table of the runtime installs under way,
// one per runtime, which cancels and the model launches consult; the model
// installs go through its observed install too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

class InferenceManager;
struct ManagerContext;

// The answer of an update check.
struct RuntimeUpdateCheck {
  bool required = false;
  std::string latest_version;
  std::string current_version;
};

struct RuntimeInstalls {
  struct InstallEntry {
    base::Context ctx;
    base::CancelFunc cancel;
    std::string variant;
    std::string source;
  };
  mutable std::mutex install_mu_;  // guards installs_
  std::map<runtime::Name, InstallEntry, std::less<>> installs_;
};

// Installs rt (with variant, that variant of it) under name in installs,
// refused during a storage migration, while another install of it runs, and
// (unless force) when it is installed and current; publishes the progress
// and the outcome, starts the runtime after a success and reloads its
// catalogue entry when no source was named. With background the install
// runs as a task of the manager and only the refusals come back.
base::Status installRuntimeObserved(InferenceManager& mgr, ManagerContext& shared, RuntimeInstalls& installs,
                                    const base::Context& ctx, const runtime::Name& name,
                                    const std::shared_ptr<runtime::Runtime>& rt, const std::string& source,
                                    bool background, bool force, const std::string& variant,
                                    runtime::InstallCallback observer);

}  // namespace brindell::manager
