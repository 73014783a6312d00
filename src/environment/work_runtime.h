// The work agent's portable toolchains (uv, git, node, pnpm, ffmpeg) as the
// environment repair sees them. The work service offers them through
// WorkRuntimeProvider; the environment front-end service installs a missing
// toolchain through it, and skill control lists them as check items.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <string>
#include <vector>

namespace brindell::environment {

struct WorkRuntimeStatus {
  std::string Kind;
  std::string Version;
  bool Installed = false;
  std::string Missing;  // left out of the JSON when empty
};
void to_json(base::OrderedJson& j, const WorkRuntimeStatus& s);

class WorkRuntimeProvider {
 public:
  virtual ~WorkRuntimeProvider() = default;
  // Installs the toolchain of kind ("uv", "git", "node", "pnpm", "ffmpeg"); an
  // empty version means the kind's default. Fails with "work service is
  // disabled" when the work agent is off.
  virtual base::Result<WorkRuntimeStatus> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                               const std::string& version) = 0;
  // Every work toolchain's status; empty when the work agent is off.
  virtual base::Result<std::vector<WorkRuntimeStatus>> ListWorkToolchains(const base::Context& ctx) = 0;
};

}  // namespace brindell::environment
