// RuntimeModelCatalog: the inference manager's in-memory copy of every
// runtime's model list. Listings and lookups read it instead of asking the
// runtimes, which may scan folders or query child servers; it is filled by a
// parallel warm-up at start, refreshed when a runtime says its models changed
// or an operation changed them, and announces each change on the event bus
// as "model_catalog_changed".
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/context.h"
#include "runtime/contract/runtime.h"

namespace brindell::manager {

struct ManagerContext;

// Reasons of a "model_catalog_changed" event.
inline constexpr std::string_view kCatalogRefreshed = "catalog_refreshed";
inline constexpr std::string_view kCatalogUnavailable = "catalog_unavailable";
inline constexpr std::string_view kCatalogRuntimeDisabled = "runtime_disabled";

class RuntimeModelCatalog {
 public:
  explicit RuntimeModelCatalog(ManagerContext& ctx) : ctx_(&ctx) {}

  // Schedules a background refresh of that runtime with notice and returns at once.
  void OnRuntimeModelsChanged(const runtime::Name& runtime_name);
  // Refreshes every enabled runtime in parallel, with notice; returns when all are done.
  void warmAsync(const base::Context& ctx);
  // Asks the runtime for its list and stores it. A missing runtime gets an
  // empty entry ("catalog_unavailable"), a disabled one too
  // ("runtime_disabled"); a failed listing keeps a list delivered before, and
  // otherwise leaves the entry to be loaded again on the next read. Only a
  // success or an empty-by-rule entry is announced, and only with notify.
  void refreshEntry(const base::Context& ctx, const runtime::Name& runtime_name, bool notify);
  // Loads the entry of an enabled runtime that is not loaded yet (no notice);
  // a missing or disabled runtime gets an empty entry.
  void ensureLoaded(const base::Context& ctx, const runtime::Name& runtime_name,
                    const std::shared_ptr<runtime::Runtime>& rt);
  // A copy of the runtime's cached list; empty when none.
  std::vector<runtime::ModelInfo> cachedModels(const runtime::Name& runtime_name) const;
  // Stores the list as delivered, without notice.
  void setCachedModels(const runtime::Name& runtime_name, std::vector<runtime::ModelInfo> models);
  // Names with an entry, ascending.
  std::vector<runtime::Name> cachedRuntimeNames() const;
  // The cached model whose canonical name (its manifest's name when it has
  // one) is exactly model_name, renamed to it; nullopt when none.
  std::optional<runtime::ModelInfo> findModel(const runtime::Name& runtime_name, const std::string& model_name) const;
  // Every enabled runtime's models and those of runtimes no longer
  // registered, merged by canonical name (engines united, a running record
  // preferred) and sorted by name. The result is shared and never changes;
  // it is rebuilt only after an entry changed.
  std::shared_ptr<const std::vector<runtime::ModelInfo>> collectMergedUnfiltered(const base::Context& ctx);

  // True iff the entry holds an answer that needs no reload (tests).
  bool isLoaded(const runtime::Name& runtime_name) const;

 private:
  struct Entry {
    std::vector<runtime::ModelInfo> models;
    bool loaded = false;
    bool list_ok = false;
  };
  // Sets the empty-by-rule entry and drops the merged snapshot.
  void setEmptyByRule(const runtime::Name& runtime_name);
  void announce(const runtime::Name& runtime_name, std::string_view reason);

  ManagerContext* ctx_;
  mutable std::shared_mutex mu_;  // guards entries_ and merged_
  std::map<runtime::Name, Entry, std::less<>> entries_;
  // The last merged catalogue and the enabled registered runtimes it was
  // built from; dropped by every entry change.
  std::shared_ptr<const std::vector<runtime::ModelInfo>> merged_;
  std::vector<runtime::Name> merged_enabled_;
};

// Merges list into merged by canonical model name: engines are united, and
// a running record replaces a stored one, while a stored running record stays.
void mergeRuntimeModelsIntoMap(std::map<std::string, runtime::ModelInfo, std::less<>>& merged,
                               const std::vector<runtime::ModelInfo>& list);

// The model's name as the catalogue keys it: the manifest's name when set.
const std::string& CanonicalModelName(const runtime::ModelInfo& m);
// m with Name and RuntimeInfo.Name set to its canonical name.
void NormalizeModelName(runtime::ModelInfo& m);

}  // namespace brindell::manager
