// Runtime operations: the installs, updates, variant choices and removals of
// the runtimes. Its state is the table of the runtime installs under way,
// one per runtime, which cancels and the model launches consult.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "runtime/types.h"

namespace brindell::manager {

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

}  // namespace brindell::manager
