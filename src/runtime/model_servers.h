// ModelServers: the table of a kind's started models, for the kinds that run
// engine servers as child processes. Each model has its record, the server
// child it owns (none for a model that runs in no child of its own or uses
// another model's server) and whatever else the kind keeps beside them
// (Entry). The table holds the one lock over all of it, so that the pids, the
// health fold, the catalogue overlay and the stop-all read one consistent
// state; the kinds keep their launches, probes and requests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/process.h"
#include "runtime/start_error.h"
#include "runtime/types.h"

namespace brindell::runtime {

// How one health check of the whole table came out; the kind applies it to
// its own status (the status setters belong to the runtime).
struct ServersHealth {
  base::Time now;
  // False when no model was probed: the runtime's status then stays as it is.
  bool probed = false;
  // Ok, or a RuntimeHealthError naming the failing models in table order.
  base::Status status;
};

template <typename Entry = std::monostate>
class ModelServers {
 public:
  struct Slot {
    std::shared_ptr<platform::Process> process;  // may be empty
    ModelRuntimeInfo info;
    Entry entry{};
  };
  using Map = std::map<std::string, Slot>;
  // Ends one child; a plain function, since the table may outlive the rest
  // of its kind's members.
  using EndFunc = void (*)(const std::shared_ptr<platform::Process>&);
  // The health of one model: nullopt when the model is not probed at all
  // (its record keeps its state), else ok or the failure's text.
  using ProbeFunc = std::function<std::optional<base::Status>(const std::string& name, const Slot& slot)>;

  explicit ModelServers(EndFunc end) : end_(end) {}
  // Ends every child still held.
  ~ModelServers() { EndAll(); }

  ModelServers(const ModelServers&) = delete;
  ModelServers& operator=(const ModelServers&) = delete;

  // Runs f(const Map&) under the shared lock and returns what it returns.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(map_));
  }
  // Runs f(Map&) under the exclusive lock and returns what it returns.
  template <typename F>
  decltype(auto) Write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(map_);
  }

  bool Has(const std::string& name) const {
    std::shared_lock lock(mu_);
    return map_.count(name) > 0;
  }
  // A copy of the record of a started model.
  std::optional<ModelRuntimeInfo> Record(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second.info;
  }
  // The started models in name order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, slot] : map_) names.push_back(name);
    return names;
  }
  // The pid of every child held, in model order.
  std::vector<int> Pids() const {
    std::shared_lock lock(mu_);
    return PidsOf(map_);
  }
  static std::vector<int> PidsOf(const Map& map) {
    std::vector<int> pids;
    for (const auto& [name, slot] : map) {
      if (slot.process) pids.push_back(slot.process->pid());
    }
    return pids;
  }

  enum class Unstarted { kStopped, kStoppedWhereUnset };
  // Gives every listed model its started record; any other the stopped
  // status (with kStoppedWhereUnset only where the catalogue set none).
  void Overlay(std::vector<ModelInfo>& listed, Unstarted unstarted = Unstarted::kStopped) const {
    std::shared_lock lock(mu_);
    for (ModelInfo& m : listed) {
      auto it = map_.find(m.Name);
      if (it != map_.end()) {
        m.RuntimeInfo = it->second.info;
      } else if (unstarted == Unstarted::kStopped || m.RuntimeInfo.RunStatus.empty()) {
        m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
      }
    }
  }

  // Calls stop for every started model, outside the lock: the stop-all of
  // an uninstall.
  void StopAll(const std::function<void(const std::string&)>& stop) {
    for (const auto& name : Names()) stop(name);
  }
  // Forgets every model and ends its child.
  void EndAll() {
    Map gone;
    {
      std::unique_lock lock(mu_);
      gone.swap(map_);
    }
    for (auto& [name, slot] : gone) {
      if (slot.process) end_(slot.process);
    }
  }
  void End(const std::shared_ptr<platform::Process>& proc) const {
    if (proc) end_(proc);
  }

  // Probes every model outside the lock and writes each outcome into its
  // record, unless a stop or a restart meanwhile replaced the model's child.
  ServersHealth CheckHealth(std::string_view kind, const ProbeFunc& probe) {
    Map snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot = map_;
    }
    ServersHealth out;
    out.now = base::Time::Now();
    std::vector<std::string> failed;
    std::vector<std::string> texts;
    for (auto& [name, slot] : snapshot) {
      std::optional<base::Status> st = probe(name, slot);
      if (!st) continue;
      out.probed = true;
      ModelRuntimeInfo& rec = slot.info;
      rec.LastHealthCheck = out.now;
      if (*st) {
        rec.RunStatus = std::string(kRunStatusRunning);
        rec.HealthError.clear();
      } else {
        rec.RunStatus = std::string(kRunStatusError);
        rec.HealthError = st->error().message();
        failed.push_back(name);
        texts.push_back(st->error().message());
      }
      std::unique_lock lock(mu_);
      auto it = map_.find(name);
      if (it != map_.end() && it->second.process == slot.process) {
        it->second.info.RunStatus = rec.RunStatus;
        it->second.info.LastHealthCheck = rec.LastHealthCheck;
        it->second.info.HealthError = rec.HealthError;
      }
    }
    if (!failed.empty()) {
      RuntimeHealthError err{std::string(kind), std::move(failed), base::Error(base::Join(texts, "\n"))};
      out.status = base::Err(err.ToError());
    }
    return out;
  }

 private:
  mutable std::shared_mutex mu_;  // guards map_
  Map map_;
  EndFunc end_;
};

}  // namespace brindell::runtime
