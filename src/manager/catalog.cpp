/*
 * Fills the per-runtime entries and builds the merged catalogue from them. Background notices, the
 * warm-up and loading on demand all end in refreshEntry, which asks the runtime without holding
 * mu_ and locks just to store the answer, so readers go on during a slow listing. Missing and
 * disabled runtimes get an empty entry through setEmptyByRule. A changed entry drops merged_, and
 * the next collectMergedUnfiltered builds it anew.
 */
#include "manager/catalog.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/sync/task_group.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manifest/records.h"

namespace brindell::manager {

namespace {

using Clock = std::chrono::steady_clock;

std::string DurationText(Clock::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// A manifest with an empty name counts as none. The result is a reference into m or its manifest,
// so it must not outlive them.
const std::string& CanonicalModelName(const runtime::ModelInfo& m) {
  return m.Manifest && !m.Manifest->name.empty() ? m.Manifest->name : m.Name;
}

void NormalizeModelName(runtime::ModelInfo& m) {
  if (m.Manifest && !m.Manifest->name.empty()) {
    m.Name = m.Manifest->name;
    m.RuntimeInfo.Name = m.Manifest->name;
  }
}

// When neither record runs, the later one wins, so the order of calls decides. When the stored one
// runs and the new one does not, only the new one's engines are taken over.
void mergeRuntimeModelsIntoMap(std::map<std::string, runtime::ModelInfo, std::less<>>& merged,
                               const std::vector<runtime::ModelInfo>& list) {
  for (const auto& in : list) {
    const std::string& name = CanonicalModelName(in);
    auto it = merged.find(name);
    if (it == merged.end()) {
      runtime::ModelInfo m = in;
      NormalizeModelName(m);
      merged.emplace(name, std::move(m));
      continue;
    }
    // Copied out first, because the assignment below overwrites the whole record. Stored engines
    // keep their place: [a, b] with [b, c] gives [a, b, c].
    std::vector<std::string> engines = it->second.InferenceEngines;
    for (const auto& e : in.InferenceEngines) {
      if (std::find(engines.begin(), engines.end(), e) == engines.end()) engines.push_back(e);
    }
    const bool new_running = in.RuntimeInfo.RunStatus == runtime::kRunStatusRunning;
    const bool old_running = it->second.RuntimeInfo.RunStatus == runtime::kRunStatusRunning;
    if (new_running || !old_running) {
      it->second = in;
      NormalizeModelName(it->second);
    }
    it->second.InferenceEngines = std::move(engines);
  }
}

void RuntimeModelCatalog::announce(const runtime::Name& runtime_name, std::string_view reason) {
  if (auto bus = ctx_->EventBus()) bus->PublishModelCatalogChanged(runtime_name, reason);
}

// loaded without list_ok marks an empty answer that stands but was not delivered by the runtime.
// If a later listing fails, such an entry is erased and not kept.
void RuntimeModelCatalog::setEmptyByRule(const runtime::Name& runtime_name) {
  std::unique_lock lock(mu_);
  Entry& e = entries_[runtime_name];
  e.models.clear();
  e.list_ok = false;
  e.loaded = true;
  merged_.reset();
}

void RuntimeModelCatalog::refreshEntry(const base::Context& ctx, const runtime::Name& runtime_name, bool notify) {
  auto rt = ctx_->GetRuntime(runtime_name);
  if (!rt) {
    setEmptyByRule(runtime_name);
    if (notify) announce(runtime_name, kCatalogUnavailable);
    return;
  }
  if (!(*rt)->IsEnabled()) {
    setEmptyByRule(runtime_name);
    if (notify) announce(runtime_name, kCatalogRuntimeDisabled);
    return;
  }
  // Listing may import or remove manifests; the lookup index reads them again.
  ctx_->InvalidateModelManifests();
  const auto started = Clock::now();
  auto listed = (*rt)->ListModels(ctx, runtime::ModelFilter{});
  const auto took = Clock::now() - started;
  const auto& log = ctx_->log_;
  if (took > std::chrono::milliseconds(500) && log) {
    std::vector<logger::Attr> attrs{{"runtime", runtime_name}, {"duration", DurationText(took)}};
    if (listed) attrs.emplace_back("models", listed->size());
    log->Info("runtime model catalog refresh was slow", std::move(attrs));
  }
  if (!listed) {
    if (log) log->Error("runtime list model refresh failed", {{"runtime", runtime_name}, {"error", listed.error().message()}});
    std::unique_lock lock(mu_);
    Entry& e = entries_[runtime_name];
    // list_ok means the entry holds a delivered list; it stays, and merged_ still fits it.
    // Otherwise the entry goes, even one the lookup above has just created, so that ensureLoaded
    // asks again.
    if (e.list_ok) {
      e.loaded = true;
    } else {
      entries_.erase(runtime_name);
      merged_.reset();
    }
    return;
  }
  {
    std::unique_lock lock(mu_);
    Entry& e = entries_[runtime_name];
    e.models = std::move(*listed);
    e.loaded = true;
    e.list_ok = true;
    merged_.reset();
  }
  // mu_ is released by now, so a subscriber can read the catalogue on receiving the event.
  if (notify) announce(runtime_name, kCatalogRefreshed);
}

void RuntimeModelCatalog::OnRuntimeModelsChanged(const runtime::Name& runtime_name) {
  // The task outlives this call, so it takes the name by value and a context of its own. It also
  // uses this, which must live until the task is done.
  auto st = ctx_->tasks_.Spawn([this, runtime_name] { refreshEntry(base::Context(), runtime_name, true); });
  if (!st && ctx_->log_) {
    ctx_->log_->Error("runtime list model refresh failed",
                      {{"runtime", runtime_name}, {"error", st.error().message()}});
  }
}

void RuntimeModelCatalog::warmAsync(const base::Context& ctx) {
  const auto started = Clock::now();
  base::TaskGroup group;
  int count = 0;
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (!rt->IsEnabled()) continue;
    // A task may still run after the loop has moved on, so it gets its own copy of the name. ctx
    // can go by reference because Join comes before the return.
    runtime::Name n = name;
    if (group.Spawn([this, &ctx, n] { refreshEntry(ctx, n, true); })) {
      ++count;
    } else {
      // When no task can be started, the refresh runs here on the calling thread, so no enabled
      // runtime is skipped.
      refreshEntry(ctx, n, true);
      ++count;
    }
  }
  group.Join();
  if (const auto& log = ctx_->log_) {
    log->Info("model catalog warm-up finished", {{"runtimes", count}, {"duration", DurationText(Clock::now() - started)}});
  }
}

void RuntimeModelCatalog::ensureLoaded(const base::Context& ctx, const runtime::Name& runtime_name,
                                       const std::shared_ptr<runtime::Runtime>& rt) {
  if (rt && rt->IsEnabled()) {
    {
      // The shared lock ends with this block: refreshEntry takes mu_ exclusively and would
      // deadlock under it. Two readers arriving together may therefore both ask the runtime.
      std::shared_lock lock(mu_);
      auto it = entries_.find(runtime_name);
      if (it != entries_.end() && it->second.loaded) return;
    }
    refreshEntry(ctx, runtime_name, false);
    return;
  }
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(runtime_name);
    // Only an entry that is already empty by rule is left alone, which spares merged_. A list
    // delivered while the runtime was enabled is replaced by the empty one.
    if (it != entries_.end() && it->second.loaded && !it->second.list_ok && it->second.models.empty()) return;
  }
  setEmptyByRule(runtime_name);
}

std::vector<runtime::ModelInfo> RuntimeModelCatalog::cachedModels(const runtime::Name& runtime_name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(runtime_name);
  return it == entries_.end() ? std::vector<runtime::ModelInfo>{} : it->second.models;
}

void RuntimeModelCatalog::setCachedModels(const runtime::Name& runtime_name, std::vector<runtime::ModelInfo> models) {
  std::unique_lock lock(mu_);
  Entry& e = entries_[runtime_name];
  e.models = std::move(models);
  e.loaded = true;
  // Counts as delivered, so a later failed listing keeps this list.
  e.list_ok = true;
  merged_.reset();
}

std::vector<runtime::Name> RuntimeModelCatalog::cachedRuntimeNames() const {
  std::shared_lock lock(mu_);
  std::vector<runtime::Name> names;
  for (const auto& [name, e] : entries_) names.push_back(name);
  return names;
}

bool RuntimeModelCatalog::isLoaded(const runtime::Name& runtime_name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(runtime_name);
  return it != entries_.end() && it->second.loaded;
}

std::optional<runtime::ModelInfo> RuntimeModelCatalog::findModel(const runtime::Name& runtime_name,
                                                                 const std::string& model_name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(runtime_name);
  if (it == entries_.end()) return std::nullopt;
  for (const auto& m : it->second.models) {
    // Compares the canonical name alone: a record listed as "x" whose manifest says "y" is found
    // under "y", not "x".
    if (CanonicalModelName(m) != model_name) continue;
    runtime::ModelInfo out = m;
    NormalizeModelName(out);
    return out;
  }
  return std::nullopt;
}

std::shared_ptr<const std::vector<runtime::ModelInfo>> RuntimeModelCatalog::collectMergedUnfiltered(
    const base::Context& ctx) {
  std::vector<runtime::Name> enabled;
  // Holds disabled runtimes too, so that the second merge loop below does not take their entries
  // for those of unregistered ones.
  std::set<runtime::Name, std::less<>> registered;
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    registered.insert(name);
    if (!rt->IsEnabled()) continue;
    ensureLoaded(ctx, name, rt);
    enabled.push_back(name);
  }
  auto logged = [this](std::shared_ptr<const std::vector<runtime::ModelInfo>> list) {
    if (const auto& log = ctx_->log_) log->Info("collectMergedUnfiltered result", {{"total", list->size()}});
    return list;
  };
  {
    std::shared_lock lock(mu_);
    // Comparing the names catches a runtime switched on or off even when no entry has changed
    // since.
    if (merged_ && merged_enabled_ == enabled) return logged(merged_);
  }
  std::map<std::string, runtime::ModelInfo, std::less<>> merged;
  std::shared_ptr<const std::vector<runtime::ModelInfo>> out;
  {
    std::unique_lock lock(mu_);
    // Checked again, since another thread may have built the snapshot between the two locks.
    if (merged_ && merged_enabled_ == enabled) return logged(merged_);
    for (const auto& name : enabled) {
      auto it = entries_.find(name);
      if (it != entries_.end()) mergeRuntimeModelsIntoMap(merged, it->second.models);
    }
    for (const auto& [name, e] : entries_) {
      if (!registered.contains(name)) mergeRuntimeModelsIntoMap(merged, e.models);
    }
    auto list = std::make_shared<std::vector<runtime::ModelInfo>>();
    list->reserve(merged.size());
    for (auto& [name, m] : merged) list->push_back(std::move(m));  // the map keeps them sorted by name
    out = list;
    // Earlier callers keep the old list alive through their own pointer; it is replaced here,
    // never altered.
    merged_ = out;
    merged_enabled_ = std::move(enabled);
  }
  return logged(out);
}

}  // namespace brindell::manager
