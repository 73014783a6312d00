// ServiceRuntime: the supervision the document kinds share ("mineru" and
// "paddleocr"): one local HTTP service child per started model, starts of
// one model merged into one launch, stops that also end starts still waiting
// for readiness, a health pass over every registered model and the listing
// with the live run records. Each kind supplies its checks and its launch;
// everything else of the Runtime contract is the base's.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"
#include "runtime/server/model_servers.h"
#include "runtime/server/start_flights.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::mineru {

// A service child that answered readiness.
struct ServiceLaunch {
  std::shared_ptr<platform::Process> cmd;
  // The address that answered; the health pass asks the same one, so a
  // service that only knows its fallback route is not failed for lacking
  // the other.
  std::string health_url;
};

class ServiceRuntime : public BaseRuntime, public RuntimePlatformVendorProvider {
 public:
  // exited_text: the health error of a model whose child has ended.
  ServiceRuntime(BaseRuntimeArgs args, std::string exited_text);
  // Ends every child still registered.
  ~ServiceRuntime() override;

  // The machine's vendor from the framework's detector.
  std::string CurrentPlatformVendor() override;
  // Does nothing: the kind has no process of its own.
  base::Status Start(const base::Context& ctx) override;
  // Stops every model.
  base::Status Stop(const base::Context& ctx) override;
  // Ends the model's child (every model's when the name is empty) and any
  // start of it still waiting for readiness; always succeeds.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Stops every model, then uninstalls the package through the base.
  base::Status Uninstall(const base::Context& ctx) override;
  // Probes every registered model: an ended child fails at once, otherwise
  // one GET of the address that answered its readiness (3 s). Failed models
  // stay registered with run status "error".
  base::Status CheckHealth() override;
  // The base's listing with the live run records laid over it.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;

  // A copy of a registered model's run record.
  std::optional<ModelRuntimeInfo> RunningModel(const std::string& name);
  void SetHealthProbeTimeout(std::chrono::milliseconds timeout);

 protected:
  using LaunchFunc = std::function<base::Result<ServiceLaunch>(const base::Context& ctx)>;
  // Runs launch for the model, or joins a start of it already under way
  // and returns that start's very result (or the waiter's own context
  // error); succeeds at once when the model runs. A model in "error" has its
  // old child ended before the new launch. The launch's context ends with
  // the caller's and with a stop of the model. On success the model is
  // registered with a ready record and the base's status is "running".
  base::Status startService(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                            const LaunchFunc& launch);

 private:
  // The start of startService that no other start of the model is joined to.
  base::Status leadStart(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                         const LaunchFunc& launch);
  // launch, then the model registered unless its launch context ended first.
  base::Status launchAndRegister(const base::Context& launch_ctx, const ModelInfo& model, int port,
                                 const base::Json& options, const LaunchFunc& launch);
  // Takes the names (every one when empty) out of the tables and returns
  // their children; waiting starts of them are cancelled.
  std::vector<std::shared_ptr<platform::Process>> takeLocked(ModelServers<std::string>::Map& map,
                                                             const std::string& name);

  const std::string exited_text_;

  StartFlights starting_;
  // Only under servers_' lock: what ends the launch context of each start under way.
  std::map<std::string, base::CancelFunc> launch_cancels_;
  std::chrono::milliseconds probe_timeout_{3000};
  // Each registered model with the address that answered its readiness;
  // its child is also in its record's cmd. Last, so that its children end
  // first.
  ModelServers<std::string> servers_;
};

// Ends a child: its process tree, then the process itself, then its job.
// Failures are ignored.
void killServiceCmd(const std::shared_ptr<platform::Process>& cmd);

// A required file or folder that is certainly absent: the "stat" error.
std::optional<base::Error> missingPath(const std::string& path);

// GetMustEnvs with "PATH" = dir, the separator and this program's own PATH
// as its only PATH entry.
std::vector<std::string> serviceEnv(const std::string& dir);

// The execution provider of a document model: "cpu" for a model of vendor
// "cpu" (any case), else its trimmed, lower-cased "execution_provider"
// parameter, "cpu" when that is empty. The caller judges the value.
std::string executionProvider(const ModelInfo& model);

// text cut to its last 8000 bytes, starting at a whole character.
std::string logTail(std::string_view text);

}  // namespace brindell::runtime::mineru
