/*
 * Connects the benchmark to the live InferenceManager, passing simple calls straight through to it
 * or to its runtimes. The work done here is around a running model: RunningInstance reports it
 * when status and record agree, Relaunch turns such a report back into start options, and
 * KeptLaunchOptions narrows saved settings to llama.cpp ones. A caller can take the instance
 * first, start the model with other options, and later hand that instance to Relaunch. The one
 * piece of state is the shared manager pointer.
 */
#include "service/modelbenchmark/inference.h"

#include "base/text/text.h"
#include "manager/launch.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/runtime_ops.h"
#include "runtime/base_runtime.h"

namespace brindell::service::modelbenchmark {

namespace {

class ManagerInference final : public Inference {
 public:
  explicit ManagerInference(std::shared_ptr<manager::InferenceManager> m) : m_(std::move(m)) {}

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override { return m_->GetModelInfo(name); }
  base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const std::string& runtime_name) override {
    return m_->Runtimes().GetRuntimeFullInfo(runtime_name);
  }
  base::Status InstallRuntimeVariant(const base::Context& ctx, const std::string& runtime_name,
                                     const std::string& variant_id, runtime::InstallCallback observer) override {
    return m_->Runtimes().InstallRuntimeVariantCtxWithProgress(ctx, runtime_name, variant_id, false,
                                                               std::move(observer));
  }
  // The options go on by address, so the manager works on the caller's own object and not on a
  // copy.
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                      runtime::ModelStartOptions& options) override {
    return m_->LaunchModel(ctx, name, &options);
  }
  base::Status StopModel(const std::string& name) override { return m_->StopModel(name); }
  std::optional<runtime::ModelRuntimeInfo> RunningInstance(const std::string& name) override {
    // The model may stop between the two calls, so the record's own RunStatus is tested again
    // before the record is handed out.
    if (m_->GetRunningModelStatus(name) != runtime::kRunStatusRunning) return std::nullopt;
    auto info = m_->GetModelRuntimeInfo(name);
    if (!info || info->RunStatus != runtime::kRunStatusRunning) return std::nullopt;
    return *info;
  }
  // Rebuilds typed options from the instance's table and the model's current record. A failed
  // lookup or conversion returns its error before anything is launched.
  base::Result<runtime::ModelRuntimeInfo> Relaunch(const base::Context& ctx, const std::string& name,
                                                   const runtime::ModelRuntimeInfo& instance) override {
    auto model = m_->GetModelInfo(name);
    if (!model) return tl::unexpected(model.error());
    // The table a runtime keeps holds the launch's own scratch keys too.
    base::Json table = base::Json::object();
    if (instance.Options.is_object()) {
      for (auto it = instance.Options.begin(); it != instance.Options.end(); ++it) {
        if (!base::HasPrefix(it.key(), "_")) table[it.key()] = it.value();
      }
    }
    const std::string engine(base::TrimSpace(instance.InferenceEngine));
    auto typed = manager::optionsFromMap(engine, table, *model);
    if (!typed) return tl::unexpected(typed.error());
    runtime::ModelStartOptions options;
    options.Options = *typed;
    options.InferenceEngine = engine;
    // The variant the start asked for, not the one it resolved to: a start
    // that named none is repeated naming none.
    options.LlamaCppVariant = manager::optionString(table, "llama_cpp_variant");
    options.ImageCapability = manager::optionString(table, "image_capability");
    options.SkipLaunchHistory = true;
    return m_->LaunchModel(ctx, name, &options);
  }
  base::Json KeptLaunchOptions(const std::string& name) override {
    auto cfg = m_->Launcher().launchConfigForModel(name);
    // Settings for another engine, or options that are no object, count as none. The nullptr
    // becomes a JSON null, which buildBenchmarkStartOptions tells apart with is_object().
    if (!cfg || base::TrimSpace(cfg->InferenceEngine) != runtime::kNameLlamaCpp || !cfg->Options.is_object()) {
      return nullptr;
    }
    return cfg->Options;
  }
  std::string LlamaCppLogPath() override {
    auto rt = m_->GetRuntime(std::string(runtime::kNameLlamaCpp));
    if (!rt) return "";
    // The log is reached through BaseRuntime, so a runtime of another kind gives "", just like one
    // that has no log or is not found.
    auto base_rt = std::dynamic_pointer_cast<runtime::BaseRuntime>(*rt);
    if (!base_rt || !base_rt->Log()) return "";
    return std::string(base::TrimSpace(base_rt->Log()->GetLogFilePath()));
  }
  std::string DetectVendor() override { return m_->DetectVendor(); }

 private:
  // Never null when made by NewManagerInference; the methods above use it without a check.
  std::shared_ptr<manager::InferenceManager> m_;
};

}  // namespace

std::shared_ptr<Inference> NewManagerInference(std::shared_ptr<manager::InferenceManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerInference>(std::move(manager));
}

}  // namespace brindell::service::modelbenchmark
