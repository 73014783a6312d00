// The OpenVINO Qwen omni service kind ("ov-qwen-omni"): the first model start
// launches an ov-qwen25-omni service process, and every model is loaded into
// a running service by HTTP and unloaded from it again. Its runtime manifest
// ships disabled, so the registry finds no manifest for it and never builds
// it; the kind stands ready for the day the manifest is enabled. It offers no
// media capability.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::ov_qwen_omni {

inline constexpr std::string_view kOVQwenOmniExecutable = "ov-qwen25-omni";

// Time limits; the defaults are the production ones, tests shorten them.
struct OVQwenOmniTimings {
  std::chrono::milliseconds startup_limit{300000};  // waiting for a readiness line
  std::chrono::milliseconds port_probe{2000};       // then the port gets this long
  std::chrono::milliseconds port_step{500};
  std::chrono::milliseconds load_timeout{120000};
  std::chrono::milliseconds unload_timeout{30000};
  std::chrono::milliseconds health_timeout{3000};
};

// Output lines longer than this end the readiness watch.
inline constexpr std::size_t kMaxReadinessLine = 64 * 1024;

// Whether a line of the service's output says it is ready.
bool IsReadinessLine(std::string_view line);

class OVQwenOmniRuntime : public BaseRuntime {
 public:
  // Starts nothing and reads nothing: a new record holds no model.
  explicit OVQwenOmniRuntime(BaseRuntimeArgs args);
  // Ends every service this runtime still holds.
  ~OVQwenOmniRuntime() override;

  // Do nothing: services end only through StopModel and Uninstall.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  // Loads the model into a running service when there is one, else
  // launches a service on port, waits for it and loads the model there.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // The owner of a service: unloads its models, ends the service and
  // forgets every model it held. A model loaded into another's service:
  // unloaded and forgotten. Never fails.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes every service; fails naming the models whose service is down.
  base::Status CheckHealth() override;
  // The base's list with each loaded model's record laid over it.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // <install folder>/ov-qwen25-omni, absolute and cleaned.
  std::string executableAbs();

  // Models with a service process, a run record or a loaded id.
  std::size_t TrackedModels() const;
  std::optional<ModelRuntimeInfo> LoadedModel(const std::string& name) const;
  std::string LoadedModelID(const std::string& name) const;
  // The model whose start launched the service holding name ("" when none).
  std::string ServiceOwner(const std::string& name) const;
  void SetTimings(OVQwenOmniTimings timings);

 private:
  // Beside each model's record; an owner's slot holds its service's child,
  // which may run while the owner has no record (its load failed).
  struct Hosted {
    int service_port = 0;           // the port of the service this model owns
    std::optional<std::string> id;  // the service's id of the loaded model
    std::string host;               // the model whose service holds it (itself for an owner)
  };
  using Servers = ModelServers<Hosted>;
  base::Status startModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options);
  // The service's executable, once the runtime is installed where its record says.
  base::Result<std::string> executableToStart();
  // The start's outcome when a running service takes the model; nullopt when none runs.
  std::optional<base::Status> loadOntoRunningService(const base::Context& ctx, const ModelInfo& model,
                                                     const std::string& model_type, const std::string& device,
                                                     const std::string& speaker);
  // A service of its own started to readiness on port.
  base::Result<std::shared_ptr<platform::Process>> launchService(const base::Context& ctx, const std::string& exe,
                                                                 int port, const std::string& device);
  base::Result<std::string> loadModelToService(const base::Context& ctx, int port, const std::string& model_path,
                                               const std::string& model_type, const std::string& device,
                                               const std::string& speaker);
  void unloadModelFromService(const base::Context& ctx, int port, const std::string& model_id);
  ModelRuntimeInfo recordFor(const std::string& name, int port) const;
  OVQwenOmniTimings timings() const;

  std::mutex start_mu_;  // one start at a time: a second one sees the first one's service

  mutable std::mutex timings_mu_;  // guards timings_
  OVQwenOmniTimings timings_;

  // A child's handle is also its kill-on-close job: dropping it ends the
  // group. Last, so that its children end first.
  Servers servers_;
};

RuntimeBuilder OVQwenOmniRuntimeBuilder();

}  // namespace brindell::runtime::ov_qwen_omni
