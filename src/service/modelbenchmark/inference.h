// What the benchmark needs of the inference manager, as one small role so
// that the runner and the service can be driven by a stand-in in tests.
// NewManagerInference gives the real one over the InferenceManager.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::modelbenchmark {

class Inference {
 public:
  virtual ~Inference() = default;
  // The model's merged catalogue record; "can't find model [name]" when unknown.
  virtual base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) = 0;
  virtual base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const std::string& runtime_name) = 0;
  // Installs or updates one variant of a runtime and returns when it has
  // ended; observer (may be empty) hears how far the install is.
  virtual base::Status InstallRuntimeVariant(const base::Context& ctx, const std::string& runtime_name,
                                             const std::string& variant_id, runtime::InstallCallback observer) = 0;
  // Starts the model with exactly these options; a running instance is restarted with them.
  virtual base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                              runtime::ModelStartOptions& options) = 0;
  virtual base::Status StopModel(const std::string& name) = 0;
  // The model's instance while it runs (engine, variant and the options in
  // force); nullopt when it does not run.
  virtual std::optional<runtime::ModelRuntimeInfo> RunningInstance(const std::string& name) = 0;
  // Starts the model as instance ran it: the same engine, variant and
  // options, with no launch record and no saved launch settings.
  virtual base::Result<runtime::ModelRuntimeInfo> Relaunch(const base::Context& ctx, const std::string& name,
                                                           const runtime::ModelRuntimeInfo& instance) = 0;
  // The options of the model's saved launch settings when they are for
  // llama.cpp: what the person's next start of it runs with; null when
  // there are none.
  virtual base::Json KeptLaunchOptions(const std::string& name) = 0;
  // The llama.cpp runtime's log file; "" when there is none.
  virtual std::string LlamaCppLogPath() = 0;
  // The machine's GPU vendor as the runtimes see it ("cpu" here).
  virtual std::string DetectVendor() = 0;
};

std::shared_ptr<Inference> NewManagerInference(std::shared_ptr<manager::InferenceManager> manager);

}  // namespace brindell::service::modelbenchmark
