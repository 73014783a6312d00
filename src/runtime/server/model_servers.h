// ModelServers: the table of a kind's started models, for the kinds that run
// engine servers as child processes. Each model has its record, the server
// child it owns (none for a model that runs in no child of its own or uses
// another model's server) and whatever else the kind keeps beside them
// (Entry). A child may run before its model has a record (its load under
// way or failed); such a model counts as not started. The table holds the
// one lock over all of it, so that the pids, the health fold, the catalogue
// overlay and the stop-all read one consistent state; the kinds keep their
// launches, probes and requests, and what else a kind guards with the table
// it touches only inside Read and Write. A kind may have the table watch
// its children, so that a server that dies is noticed at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "platform/process/process.h"
#include "runtime/contract/types.h"
#include "runtime/server/start_error.h"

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

// The failures of one health pass, folded into one RuntimeHealthError.
class HealthTally {
 public:
  void Fail(std::string model, std::string text) {
    models_.push_back(std::move(model));
    texts_.push_back(std::move(text));
  }
  bool Failed() const { return !models_.empty(); }
  // Ok without failures; else the error naming every failed model, its
  // cause the failures' texts one a line.
  base::Status ToStatus(std::string_view kind) const {
    if (models_.empty()) return base::Ok();
    RuntimeHealthError err{std::string(kind), models_, base::Error(base::Join(texts_, "\n"))};
    return base::Err(err.ToError());
  }

 private:
  std::vector<std::string> models_;
  std::vector<std::string> texts_;
};

template <typename Entry = std::monostate>
class ModelServers {
 public:
  struct Slot {
    std::shared_ptr<platform::Process> process;  // may be empty
    ModelRuntimeInfo info;
    Entry entry{};
    bool recorded = true;  // whether info is the model's record
  };
  using Map = std::map<std::string, Slot>;
  // Ends one child; a plain function, since the table may be destroyed
  // after other members of its kind.
  using EndFunc = void (*)(const std::shared_ptr<platform::Process>&);
  // The health of one model: nullopt when the model is not probed at all
  // (its record keeps its state), else ok or the failure's text.
  using ProbeFunc = std::function<std::optional<base::Status>(const std::string& name, const Slot& slot)>;
  // What the kind does after a watched child ended while its model was in
  // the table; the slot has left the table by then and the child is collected.
  using ExitFunc =
      std::function<void(const std::string& name, const Slot& gone, const platform::ExitStatus& status)>;

  explicit ModelServers(EndFunc end) : end_(end) {}
  // Stops the watchers and ends every child still held.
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
    std::vector<std::jthread> ended;  // joined after the lock is released
    std::unique_lock lock(mu_);
    WatchGuard watch{this, &ended};
    return std::forward<F>(f)(map_);
  }

  // From now on every child in the table is watched: as soon as one ends
  // on its own (a crash, a kill from outside), every slot that holds it
  // leaves the table, the child is collected (it would otherwise stay a
  // zombie until its model is stopped) and on_exit runs for each slot on
  // the watcher's thread, outside the lock. Until then a slot whose child
  // has ended already counts as not started. A kind calls this once, before
  // it records its first child, and destroys the table (or calls EndAll)
  // before what on_exit reaches goes away.
  void WatchExits(ExitFunc on_exit) {
    std::vector<std::jthread> ended;
    std::unique_lock lock(mu_);
    on_exit_ = std::move(on_exit);
    WatchGuard watch{this, &ended};
  }

  // Whether the model is started (has its record).
  bool Has(const std::string& name) const { return Record(name).has_value(); }
  // A copy of the record of a started model.
  std::optional<ModelRuntimeInfo> Record(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end() || !StartedLocked(it->second)) return std::nullopt;
    return it->second.info;
  }
  // Every model in the table in name order, started or with a child only.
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

  enum class Unstarted { kStopped, kStoppedWhereUnset, kUntouched };
  // Gives every listed model its started record; any other the stopped
  // status (with kStoppedWhereUnset only where the catalogue set none, with
  // kUntouched never).
  void Overlay(std::vector<ModelInfo>& listed, Unstarted unstarted = Unstarted::kStopped) const {
    std::shared_lock lock(mu_);
    for (ModelInfo& m : listed) {
      auto it = map_.find(m.Name);
      if (it != map_.end() && StartedLocked(it->second)) {
        m.RuntimeInfo = it->second.info;
      } else if (unstarted == Unstarted::kStopped ||
                 (unstarted == Unstarted::kStoppedWhereUnset && m.RuntimeInfo.RunStatus.empty())) {
        m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
      }
    }
  }

  // Calls stop for every started model, outside the lock: the stop-all of
  // an uninstall.
  void StopAll(const std::function<void(const std::string&)>& stop) {
    for (const auto& name : Names()) stop(name);
  }
  // Forgets every model and hands its slot over.
  Map TakeAll() {
    Map gone;
    std::vector<std::jthread> ended;
    std::unique_lock lock(mu_);
    WatchGuard watch{this, &ended};
    gone.swap(map_);
    return gone;
  }
  // Forgets every model and ends its child.
  void EndAll() {
    for (auto& [name, slot] : TakeAll()) {
      if (slot.process) end_(slot.process);
    }
  }
  void End(const std::shared_ptr<platform::Process>& proc) const {
    if (proc) end_(proc);
  }

  // A copy of the whole table, for a pass that must not hold the lock.
  Map Snapshot() const {
    std::shared_lock lock(mu_);
    return map_;
  }
  // Runs f(Slot&) under the exclusive lock if the model is still there with
  // the same child (a stop or a restart meanwhile keeps its own state);
  // returns whether it ran.
  template <typename F>
  bool UpdateIfSame(const std::string& name, const std::shared_ptr<platform::Process>& process, F&& f) {
    std::unique_lock lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end() || it->second.process != process) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Probes every model outside the lock and writes each outcome into its
  // record, unless a stop or a restart meanwhile replaced the model's child.
  ServersHealth CheckHealth(std::string_view kind, const ProbeFunc& probe) {
    ServersHealth out;
    out.now = base::Time::Now();
    HealthTally tally;
    for (auto& [name, slot] : Snapshot()) {
      std::optional<base::Status> st = probe(name, slot);
      if (!st) continue;
      out.probed = true;
      const std::string error = *st ? std::string() : st->error().message();
      if (!*st) tally.Fail(name, error);
      UpdateIfSame(name, slot.process, [&](Slot& now) {
        now.info.RunStatus = std::string(*st ? kRunStatusRunning : kRunStatusError);
        now.info.LastHealthCheck = out.now;
        now.info.HealthError = error;
      });
    }
    out.status = tally.ToStatus(kind);
    return out;
  }

 private:
  struct Watcher {
    base::CancelFunc cancel;
    std::jthread thread;
  };
  // Brings the watchers in line with the table when it leaves scope, still
  // under the exclusive lock (declared after it).
  struct WatchGuard {
    ModelServers* self;
    std::vector<std::jthread>* ended;
    ~WatchGuard() { self->ReconcileWatchersLocked(*ended); }
  };

  // Started: recorded, and, where children are watched, with no child that
  // has ended already (the watcher may not have seen it yet).
  bool StartedLocked(const Slot& slot) const {
    if (!slot.recorded) return false;
    return !on_exit_ || !slot.process || slot.process->Running();
  }

  // Watches every child newly in the table and cancels the watchers of
  // children that left it; the cancelled ones, and those that ended by
  // themselves, go to ended to be joined once the lock is released.
  void ReconcileWatchersLocked(std::vector<std::jthread>& ended) {
    for (auto it = finished_.begin(); it != finished_.end();) {
      // A watcher's own exit handler may write to the table: it cannot join itself.
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = finished_.erase(it);
    }
    if (!on_exit_ && watchers_.empty()) return;
    std::map<const platform::Process*, std::shared_ptr<platform::Process>> held;
    for (const auto& [name, slot] : map_) {
      if (slot.process) held.emplace(slot.process.get(), slot.process);
    }
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (held.count(it->first)) {
        ++it;
        continue;
      }
      it->second.cancel();
      ended.push_back(std::move(it->second.thread));
      it = watchers_.erase(it);
    }
    if (!on_exit_) return;
    for (const auto& [raw, process] : held) {
      if (watchers_.count(raw)) continue;
      auto [ctx, cancel] = base::WithCancel(base::Context());
      Watcher& w = watchers_[raw];
      w.cancel = cancel;
      w.thread = std::jthread([this, process = process, ctx = ctx] {
        auto status = process->Wait(ctx);
        if (status) ChildEnded(process, *status);
      });
    }
  }

  // A watched child ended: its slots leave the table, the child is
  // collected and the kind hears of each slot.
  void ChildEnded(const std::shared_ptr<platform::Process>& process, const platform::ExitStatus& status) {
    std::vector<std::pair<std::string, Slot>> gone;
    ExitFunc on_exit;
    {
      std::unique_lock lock(mu_);
      on_exit = on_exit_;
      for (auto it = map_.begin(); it != map_.end();) {
        if (it->second.process != process) {
          ++it;
          continue;
        }
        gone.emplace_back(it->first, std::move(it->second));
        it = map_.erase(it);
      }
      if (auto w = watchers_.find(process.get()); w != watchers_.end()) {
        finished_.push_back(std::move(w->second.thread));
        watchers_.erase(w);
      }
    }
    // The job's close reaps the child (and kills what it left in its group);
    // nothing is signalled by pid, which may already belong to another process.
    process->CloseJob();
    for (const auto& [name, slot] : gone) {
      if (on_exit) on_exit(name, slot, status);
    }
  }

  mutable std::shared_mutex mu_;  // guards map_, on_exit_, watchers_ and finished_
  Map map_;
  EndFunc end_;
  ExitFunc on_exit_;
  std::map<const platform::Process*, Watcher> watchers_;
  std::vector<std::jthread> finished_;
};

}  // namespace brindell::runtime
