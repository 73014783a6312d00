// Stand-ins for the benchmark's tests: an Inference whose launches "start"
// a model on a loopback fake llama-server (a testkit FakeServer) and that
// records every call, and a temporary folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "service/modelbenchmark/inference.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

namespace brindell::service::modelbenchmark::testutil {

namespace fs = std::filesystem;

using TempDir = ::brindell::testkit::TempDir;

// An installed llama.cpp chat model.
inline runtime::ModelInfo Model(const std::string& name, std::vector<std::string> variants = {}) {
  runtime::ModelInfo m;
  m.Name = name;
  m.Type = "text-generation";
  m.Status = "installed";
  m.InferenceEngines = {"llama.cpp"};
  // Empty by default, so a test names variants only where it needs them.
  m.LlamaCppVariants = std::move(variants);
  return m;
}

// One streamed answer of llama-server: two text chunks, then usage and timings.
inline std::vector<std::string> ChatStream(double prompt_ms = 40, int prompt_n = 12) {
  // Only prompt_n and prompt_ms follow the arguments; the other figures are fixed. With the
  // defaults 12 tokens in 40 ms do give 300 per second, but with prompt_ms 80 the reported rate is
  // still 300.
  base::Json timings = {{"prompt_n", prompt_n},     {"prompt_ms", prompt_ms},      {"prompt_per_second", 300.0},
                        {"predicted_n", 5},         {"predicted_ms", 50.0},        {"predicted_per_second", 100.0},
                        {"cache_n", 0},             {"prompt_per_token_ms", 3.25}, {"predicted_per_token_ms", 10.0}};
  // The two deltas join to "Hello". The last event has an empty choices list, so a reader must not
  // expect a delta in every event; its total is 12 + 5 = 17 tokens by default.
  return {R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
          base::Json{{"choices", base::Json::array()},
                     {"usage", {{"prompt_tokens", prompt_n}, {"completion_tokens", 5}, {"total_tokens", prompt_n + 5}}},
                     {"timings", timings}}
              .dump()};
}

// Keeps a small model of what is running: a launch, a relaunch or SetRunning adds an entry, a stop
// removes it, and RunningInstance reads it. Tests set the public fields directly, without the
// lock, so they should do so before a run's task starts to read them.
class FakeInference : public Inference {
 public:
  // Keeps a reference only, so the server must outlive this object.
  explicit FakeInference(testkit::FakeServer& server) : server_(server) {}

  std::map<std::string, runtime::ModelInfo> models;
  base::Json meta = base::Json::object();
  std::string log_path;
  // When set, a launch fails with this error.
  std::optional<base::Error> launch_error;
  // Runs at every launch, before it answers (a test's chance to write the log).
  std::function<void()> on_launch;
  // The percentages every install reports, in order.
  std::vector<int> install_progress;
  // The saved launch settings of each model.
  std::map<std::string, base::Json> kept;
  // When set, putting a model back fails with this error.
  std::optional<base::Error> relaunch_error;

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = models.find(name);
    if (it == models.end()) return base::Err("can't find model [{}]", name);
    return it->second;
  }
  // Succeeds for any name and gives each the same meta, so a test cannot tell runtimes apart
  // through it.
  base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const std::string& name) override {
    runtime::RuntimeInfo info;
    info.Name = name;
    info.Meta = meta;
    return info;
  }
  base::Status InstallRuntimeVariant(const base::Context&, const std::string&, const std::string& variant,
                                     runtime::InstallCallback observer) override {
    // Notes the variant but not the runtime's name.
    Record("install " + variant);
    if (observer) {
      // The observer is called on the caller's own thread, and all reports are in before the
      // install returns.
      for (int percent : install_progress) {
        runtime::InstallState st;
        st.Progress = percent;
        observer(st);
      }
    }
    return base::Ok();
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string& name,
                                                      runtime::ModelStartOptions& options) override {
    // Recorded before anything can fail, so Calls() also lists launches that end in an error.
    Record("launch " + name);
    {
      std::lock_guard lock(mu_);
      // A launch without options adds a null entry, which keeps the list in step with the
      // launches.
      launched_options_.push_back(options.Options ? options.Options->ToMap() : base::Json());
    }
    // Called with mu_ released, so the hook may use methods such as Calls() that take the lock.
    if (on_launch) on_launch();
    // A failed launch leaves its options recorded but does not mark the model as running.
    if (launch_error) return tl::unexpected(*launch_error);
    runtime::ModelRuntimeInfo info;
    info.Name = name;
    info.InferenceEngine = "llama.cpp";
    info.RunStatus = "running";
    // Points the runner at the fake server, which answers the chat requests in place of a real
    // model.
    info.Port = server_.port();
    info.RuntimeInstallPath = "/runtimes/llama.cpp/linux/amd64/cpu/b100/";
    info.Options = options.Options ? options.Options->ToMap() : base::Json();
    info.LlamaCppVariant = options.LlamaCppVariant;
    std::lock_guard lock(mu_);
    running_[name] = info;
    return info;
  }
  base::Status StopModel(const std::string& name) override {
    Record("stop " + name);
    std::lock_guard lock(mu_);
    // Erasing a name that is not there does nothing, so stopping a stopped model also succeeds.
    running_.erase(name);
    return base::Ok();
  }
  std::optional<runtime::ModelRuntimeInfo> RunningInstance(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    if (it == running_.end()) return std::nullopt;
    return it->second;
  }
  base::Result<runtime::ModelRuntimeInfo> Relaunch(const base::Context&, const std::string& name,
                                                   const runtime::ModelRuntimeInfo& instance) override {
    Record("relaunch " + name);
    // On failure the call is recorded but running_ stays as it was.
    if (relaunch_error) return tl::unexpected(*relaunch_error);
    std::lock_guard lock(mu_);
    // The instance is stored exactly as handed in, so a test can check that the earlier options
    // came back.
    running_[name] = instance;
    return instance;
  }
  // Marks the model as running with these options, as a person's start would.
  void SetRunning(const std::string& name, base::Json options) {
    // Nothing is recorded here, so Calls() shows only what the code under test did. The port is
    // left unset, as this instance stands for one found running and is not linked to the fake
    // server.
    runtime::ModelRuntimeInfo info;
    info.Name = name;
    info.InferenceEngine = "llama.cpp";
    info.RunStatus = "running";
    info.Options = std::move(options);
    std::lock_guard lock(mu_);
    running_[name] = info;
  }
  base::Json KeptLaunchOptions(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = kept.find(name);
    // A null value means that no settings were saved for the model, which differs from a saved
    // empty object.
    return it == kept.end() ? base::Json() : it->second;
  }
  std::string LlamaCppLogPath() override { return log_path; }
  std::string DetectVendor() override { return "cpu"; }

  // Returns a copy made under the lock, so a test can look at the calls while a run is still
  // adding to them.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<base::Json> LaunchedOptions() const {
    std::lock_guard lock(mu_);
    return launched_options_;
  }

 private:
  // Takes mu_ itself, so callers must not hold it: the mutex is not recursive. That is why the
  // methods above record first and lock afterwards.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  testkit::FakeServer& server_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<base::Json> launched_options_;
  std::map<std::string, runtime::ModelRuntimeInfo> running_;
};

}  // namespace brindell::service::modelbenchmark::testutil
