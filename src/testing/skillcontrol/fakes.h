// Fakes of the skill-control service's collaborators and a fixture that
// builds the service over a temporary data folder and a real bus, for the
// service's tests and the desktop's panel test; link it only into test binaries.
#pragma once

#include "event/event.h"
#include "skillcontrol/protocol.h"
#include "skillcontrol/service/contract/collaborators.h"
#include "skillcontrol/service/service.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::testkit {

// A model record in the model service's JSON form, with the keys the
// operations read.
inline base::OrderedJson ModelRecordJSON(const std::string& name, const std::string& status = "not_installed",
                                     std::vector<std::string> engines = {"llama.cpp"}) {
  // install_path is filled in whatever the status, so a record for "m" says "/models/m" even while
  // it is "not_installed". A test that needs other values edits the returned object.
  return base::OrderedJson{{"name", name},
                           {"version", "1"},
                           {"inference_engines", engines},
                           {"type", "text-generation"},
                           {"display_name", base::OrderedJson::object()},
                           {"description", base::OrderedJson::object()},
                           {"status", status},
                           {"install_path", "/models/" + name},
                           {"file_size", 0},
                           {"runtime_info", {{"name", name}, {"inference_engine", ""}, {"run_status", ""}}},
                           {"parameter_count", 0},
                           {"is_moe", false},
                           {"active_parameters", 0}};
}

// The model service: serves records, counts what it is asked, and fails
// where a test says. A start waits while held, until released or cancelled.
class FakeModels : public skillcontrol::modelController {
 public:
  base::Status CancelInstallModel(const base::Context&, const std::string& model) override {
    std::lock_guard lock(mu_);
    // The call is logged before the scripted error is returned, so a test sees the attempt even
    // when it fails. Installs and stops follow the same order.
    cancelled_installs.push_back(model);
    if (cancel_install_error) return tl::unexpected(*cancel_install_error);
    return base::Ok();
  }
  base::Result<std::string> GetModelStatus(const base::Context&, const std::string& model) override {
    std::lock_guard lock(mu_);
    auto it = run_status.find(model);
    // A model without an entry counts as stopped; an unknown name is not an error here.
    if (it == run_status.end()) return std::string("stopped");
    return it->second;
  }
  base::Status InstallModel(const base::Context&, const std::string& model) override {
    std::lock_guard lock(mu_);
    installs.push_back(model);
    if (install_error) return tl::unexpected(*install_error);
    return base::Ok();
  }
  base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context&, const std::string& filter) override {
    std::lock_guard lock(mu_);
    // The filter is only logged, never applied: every call returns all the records, so a test that
    // expects a filtered list must set records to match.
    filters.push_back(filter);
    return records;
  }
  base::Result<base::OrderedJson> StartModel(const base::Context&, const std::string&) override {
    // Starts are expected through StartModelWithPolicy; a caller that takes this path gets an
    // error and leaves no entry in starts.
    return base::Err("not called by skill control");
  }
  base::Result<base::OrderedJson> StartModelWithPolicy(const base::Context& ctx, const std::string& body,
                                                       const skillcontrol::StartModelPolicy& policy) override {
    // Logs the start, reports progress once, waits while held, then settles the outcome. The log
    // entry is there before the wait, so a test can poll starts to learn that a held start has
    // arrived.
    std::unique_lock lock(mu_);
    starts.push_back(body);
    auto_update.push_back(policy.AutoUpdateRuntime);
    if (policy.Progress) {
      // The callback runs unlocked because it may come back into this fake, for instance through
      // Get, and the mutex is not recursive. hold_start is looked at only after relocking, so a
      // Hold or Release made during the callback still counts.
      lock.unlock();
      policy.Progress(skillcontrol::ModelStartProgress{.Stage = "starting_model", .Progress = 50});
      lock.lock();
    }
    while (hold_start && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    // Cancellation does not signal cv_, hence the 5 ms waits above: a cancelled start notices
    // within about one such step. The context is checked before start_error, so a cancelled start
    // reports the context's error even if a test scripted another, and even if it was never held.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    if (start_error) return tl::unexpected(*start_error);
    return base::OrderedJson{{"run_status", "running"}};
  }
  base::Status StopModel(const base::Context& ctx, const std::string& model) override {
    std::lock_guard lock(mu_);
    stopped.push_back(model);
    // Describes the latest stop only; each call overwrites it.
    stop_had_deadline = ctx.Deadline().has_value();
    if (stop_error) return tl::unexpected(*stop_error);
    return base::Ok();
  }
  base::Status UninstallModel(const base::Context&, const std::string& model) override {
    std::lock_guard lock(mu_);
    uninstalled.push_back(model);
    return base::Ok();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    // Applies to starts that have not yet passed their wait, so call it before the start that
    // should block.
    hold_start = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag stays cleared, so later starts pass straight through until the next Hold. Several
    // starts may be waiting, hence notify_all.
    hold_start = false;
    cv_.notify_all();
  }
  // A copy of a field read under the lock.
  template <class T>
  T Get(const T& field) {
    // Pass the member itself, as in models.Get(models.starts): the reference is read only once the
    // lock is held, whereas an argument that copies the field would read it too early.
    std::lock_guard lock(mu_);
    return field;
  }

  // Set before the service runs, or read through Get while it does.
  std::vector<base::OrderedJson> records;
  // Keyed by model name. Starting or stopping a model does not change it, so a test that needs the
  // status to follow must update it itself.
  std::map<std::string, std::string> run_status;
  // A set error is not used up: every matching call fails until the test resets it.
  std::optional<base::Error> install_error, cancel_install_error, start_error, stop_error;
  // starts holds the raw request bodies; the other lists hold plain names or filters.
  std::vector<std::string> filters, installs, cancelled_installs, starts, stopped, uninstalled;
  // Runs parallel to starts: entry i is the policy flag of starts[i], as both are appended under
  // one lock.
  std::vector<bool> auto_update;
  bool stop_had_deadline = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_start = false;
};

// A runtime object: its enabled flag, health and model records.
class FakeSkillRuntime : public skillcontrol::Runtime {
 public:
  // This class has no mutex, so its fields should be set before other threads use the object.
  bool IsEnabled() override { return enabled; }
  base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context&, const std::string&) override {
    if (list_error) return tl::unexpected(*list_error);
    return models;
  }
  bool enabled = true;
  // health_error is returned by FakeRuntimes::CheckRuntimeHealth, not by a method of this class.
  std::optional<base::Error> health_error, list_error;
  std::vector<base::OrderedJson> models;
};

// A runtime record in the inference manager's JSON form.
inline base::OrderedJson RuntimeRecordJSON(const std::string& type, const std::string& install_status,
                                           std::vector<int> pids = {}, const std::string& vendor = "cpu") {
  // The type doubles as the key that GetRuntimeFullInfo searches for; the name is derived from it,
  // so "sd-cpp" becomes "sd-cpp runtime".
  return base::OrderedJson{{"name", type + " runtime"},
                           {"version", ""},
                           {"type", type},
                           {"pids", pids},
                           {"install_status", install_status},
                           {"vendor", vendor},
                           {"installed_versions", base::OrderedJson::array()},
                           {"latest_version", ""},
                           {"current_version", ""},
                           {"installable", true},
                           {"meta", nullptr}};
}

// The inference manager's runtimes: records and runtime objects by type,
// the calls it was asked, and failures where a test says.
class FakeRuntimes : public skillcontrol::runtimeController {
 public:
  base::Status CancelInstallRuntime(const std::string& runtime) override {
    std::lock_guard lock(mu_);
    cancelled.push_back(runtime);
    if (cancel_error) return tl::unexpected(*cancel_error);
    return base::Ok();
  }
  base::Status CheckRuntimeHealth(skillcontrol::Runtime& rt) override {
    // The reference cast throws std::bad_cast for a runtime that is not a FakeSkillRuntime, so
    // only objects of that type may be passed in.
    auto& fake = dynamic_cast<FakeSkillRuntime&>(rt);
    if (fake.health_error) return tl::unexpected(*fake.health_error);
    return base::Ok();
  }
  base::Result<skillcontrol::RuntimeUpdateAnswer> CheckRuntimeUpdateRequired(const std::string& runtime) override {
    std::lock_guard lock(mu_);
    auto it = updates.find(runtime);
    // A runtime without an entry is an error, not an answer that no update is needed.
    if (it == updates.end()) return base::Err("runtime not found");
    return it->second;
  }
  // Null until the test sets config.
  std::shared_ptr<const config::ConfigInterface> GetConfig() override { return config; }
  base::Result<std::shared_ptr<skillcontrol::Runtime>> GetRuntime(const std::string& runtime) override {
    std::lock_guard lock(mu_);
    // Looks in objects, while GetRuntimeFullInfo and ListAllRuntimes read records. The two are
    // independent, so a runtime that should appear in both needs an entry in each.
    auto it = objects.find(runtime);
    if (it == objects.end()) return base::Err("runtime not found");
    return std::shared_ptr<skillcontrol::Runtime>(it->second);
  }
  base::Result<base::OrderedJson> GetRuntimeFullInfo(const std::string& runtime) override {
    std::lock_guard lock(mu_);
    // The first record with the type wins if there are duplicates.
    for (const auto& r : records) {
      if (r.value("type", "") == runtime) return r;
    }
    return base::Err("runtime not found");
  }
  base::Status InstallRuntimeCtx(const base::Context&, const std::string& runtime, const std::string& source,
                                 bool background) override {
    std::lock_guard lock(mu_);
    // One string per call, for easy comparison: runtime "sd-cpp" with an empty source in the
    // background gives "sd-cpp||background".
    installs.push_back(runtime + "|" + source + "|" + (background ? "background" : "wait"));
    if (install_error) return tl::unexpected(*install_error);
    return base::Ok();
  }
  base::Status InstallRuntimeVariantCtx(const base::Context&, const std::string& runtime, const std::string& variant,
                                        bool background) override {
    std::lock_guard lock(mu_);
    // Shares the list with InstallRuntimeCtx, which keeps the order across both kinds of install;
    // the word "variant" tells them apart, as in "sd-cpp|variant cpu|wait". install_error fails
    // both.
    installs.push_back(runtime + "|variant " + variant + "|" + (background ? "background" : "wait"));
    if (install_error) return tl::unexpected(*install_error);
    return base::Ok();
  }
  base::Result<std::vector<base::OrderedJson>> ListAllRuntimes() override {
    std::lock_guard lock(mu_);
    if (list_error) return tl::unexpected(*list_error);
    return records;
  }
  base::Status UninstallRuntime(const std::string& runtime) override {
    std::lock_guard lock(mu_);
    uninstalled.push_back(runtime);
    return base::Ok();
  }

  std::vector<std::string> Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled;
  }
  template <class T>
  T Get(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  // Set before the service runs, or read through Get while it does.
  std::vector<base::OrderedJson> records;
  std::map<std::string, std::shared_ptr<FakeSkillRuntime>> objects;
  std::map<std::string, skillcontrol::RuntimeUpdateAnswer> updates;
  std::shared_ptr<const config::ConfigInterface> config;
  std::optional<base::Error> cancel_error, install_error, list_error;
  std::vector<std::string> installs, uninstalled;

 private:
  std::mutex mu_;
  std::vector<std::string> cancelled;
};

// The environment diagnoser: a fixed report, and how often it was asked.
class FakeDiagnoser : public skillcontrol::environmentDiagnoser {
 public:
  environment::EnvironmentReport Diagnose(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Locked so that the count stays right when several threads ask at once.
    ++calls;
    return report;
  }
  environment::EnvironmentReport report;
  int calls = 0;

 private:
  std::mutex mu_;
};

// The work agent's toolchains: statuses to list, and the installs asked for.
class FakeWorkRuntime : public skillcontrol::WorkRuntimeProvider {
 public:
  base::Result<base::OrderedJson> InstallWorkToolchain(const base::Context&, const std::string& kind,
                                                       const std::string& version) override {
    std::lock_guard lock(mu_);
    // Logs the version as asked but always answers version "1": kind "node" with version "20" is
    // logged as "node@20". An empty version leaves "node@". The statuses list is not touched.
    installs.push_back(kind + "@" + version);
    if (install_error) return tl::unexpected(*install_error);
    return base::OrderedJson{{"kind", kind}, {"version", "1"}, {"installed", true}};
  }
  base::Result<std::vector<base::OrderedJson>> ListWorkToolchains(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (list_error) return tl::unexpected(*list_error);
    return statuses;
  }
  std::vector<std::string> Installs() {
    std::lock_guard lock(mu_);
    return installs;
  }

  std::vector<base::OrderedJson> statuses;
  std::optional<base::Error> install_error, list_error;

 private:
  std::mutex mu_;
  std::vector<std::string> installs;
};

// The service over a fresh data folder, the fakes and a bus.
class SkillServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is not built here, which leaves the test free to script the fakes and fill
    // extra_options_ first.
    bus_ = event::NewEventManager();
    models_ = std::make_shared<FakeModels>();
    runtimes_ = std::make_shared<FakeRuntimes>();
  }
  void TearDown() override {
    // A start still held is let go before the fixture drops its service, so it need not wait for a
    // cancellation.
    if (models_) models_->Release();
    service_.reset();
  }
  // Builds the service once the fakes are set up.
  skillcontrol::Service& Svc() {
    // Built on first use and then kept. Call and Stored come through here too, so extra_options_
    // added after the first of them have no effect.
    if (!service_) {
      std::vector<skillcontrol::ServiceOption> options = {skillcontrol::WithRuntimeController(runtimes_)};
      options.insert(options.end(), extra_options_.begin(), extra_options_.end());
      service_ = skillcontrol::NewService(models_, nullptr, dir_.path(), bus_, options);
    }
    return *service_;
  }
  // Sends one request; input absent when nullopt.
  skillcontrol::Response Call(const std::string& operation, std::optional<base::OrderedJson> input = base::OrderedJson::object()) {
    // Each request carries the same id, "req-1"; a test that needs distinct ids builds its own
    // Request and sends it through Svc().
    skillcontrol::Request req{.Version = 1, .RequestID = "req-1", .Operation = operation, .Input = std::move(input)};
    return Svc().HandleSkillControl(base::Context(), req);
  }
  // The stored operation of id; empty when the store has none.
  skillcontrol::Operation Stored(const std::string& id) {
    auto ops = Svc().operations()->list({id});
    // Anything but exactly one match yields a default Operation, so check a field such as the id
    // before relying on the rest.
    return ops.size() == 1 ? ops.front() : skillcontrol::Operation{};
  }

  // Declared first and so destroyed last: the data folder outlives the service and the bus.
  testkit::TempDir dir_;
  std::shared_ptr<event::EventManager> bus_;
  std::shared_ptr<FakeModels> models_;
  std::shared_ptr<FakeRuntimes> runtimes_;
  std::shared_ptr<skillcontrol::Service> service_;
  // Applied after the runtime controller when the service is built.
  std::vector<skillcontrol::ServiceOption> extra_options_;
};

}  // namespace brindell::testkit
